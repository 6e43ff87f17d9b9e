#pragma once
// Exact process bindings of the build-memory reservation registry: a process named by its
// pid together with its process instance id (never by pid alone), and the private session
// and process group of a directly supervised workload.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velmora::build_memory_admission {

// The largest pid the native process interfaces take.
inline constexpr std::uint32_t kNativePidMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

struct ProcessBinding {
  std::uint32_t pid = 0;            // non-zero
  std::string process_instance_id;  // 64 lowercase hexadecimal characters
  friend bool operator==(const ProcessBinding&, const ProcessBinding&) = default;
};

// A valid binding has session_id == process_group_id == leader.pid <= 2147483647.
struct SupervisedProcessGroupBinding {
  ProcessBinding leader;
  std::int32_t session_id = 0;
  std::int32_t process_group_id = 0;
  friend bool operator==(const SupervisedProcessGroupBinding&, const SupervisedProcessGroupBinding&) = default;
};

// A complete claim kept to fall back to while a replacement compiler is prepared.
struct ReservationClaimSnapshot {
  std::uint64_t admission_budget_mebibytes = 0;
  std::optional<std::uint64_t> heap_target_mebibytes;
  std::optional<std::uint64_t> predicted_physical_claim_mebibytes;
  std::optional<std::uint64_t> operating_physical_claim_mebibytes;
  std::optional<std::uint64_t> predicted_windows_commit_claim_mebibytes;
  friend bool operator==(const ReservationClaimSnapshot&, const ReservationClaimSnapshot&) = default;
};

}  // namespace velmora::build_memory_admission
