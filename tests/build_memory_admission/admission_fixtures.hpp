#pragma once
// Records and registries for the build-memory admission tests, and a temporary HOME whose
// registry directory the tests own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "build_memory_admission/records.hpp"
#include "build_memory_admission/request.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_admission::testing {

// The permission bits of a path itself (not of a link's target).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// 64 lowercase hexadecimal characters derived from `n`.
inline std::string digest(std::uint64_t n) { return fmt::format("{:064x}", n); }
// A well-formed reservation id derived from `n`.
inline std::string uuid(std::uint64_t n) {
  const std::string hex = fmt::format("{:032x}", n);
  return fmt::format("{}-{}-4{}-8{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3), hex.substr(17, 3),
                     hex.substr(20, 12));
}
inline ProcessBinding binding(std::uint32_t pid, std::uint64_t instance) { return {pid, digest(instance)}; }

// A valid prepared legacy record number `n` of its own project root.
inline ReservationRecord legacy_record(std::uint64_t n) {
  ReservationRecord r;
  r.id = uuid(n);
  r.target_mebibytes = 1024;
  r.admission_budget_mebibytes = 8192;
  r.profile_digest = digest(n);
  r.project_root = fmt::format("/projects/p{}", n);
  r.owner = binding(static_cast<std::uint32_t>(1000 + n), n);
  r.phase = ReservationPhase::Prepared;
  r.created_at_unix_ms = 1700000000000;
  return r;
}

// A valid claim-aware prepared record.
inline ReservationRecord claim_record(std::uint64_t n, std::uint64_t heap = 2048, std::uint64_t predicted = 3072) {
  ReservationRecord r = legacy_record(n);
  r.target_mebibytes = heap;
  r.heap_target_mebibytes = heap;
  r.predicted_physical_claim_mebibytes = predicted;
  r.preparation_owner = r.owner;
  return r;
}

// The request of a managed preparation that grows `current`'s claim to `target`'s, under its
// owner, on a 32 GiB host with an 8 GiB admission budget.
inline ReservationRequest preparation_growth_request(const ReservationRecord& current,
                                                     const ReservationRecord& target) {
  ReservationRequest r;
  r.id = uuid(77);
  r.project_root = current.project_root;
  r.profile_digest = current.profile_digest;
  r.owner = current.owner;
  r.preparation_owner = current.owner;
  r.heap_target_mebibytes = 2048;
  r.predicted_physical_claim_mebibytes = target.full_claim_mebibytes();
  r.host_total_epoch_mebibytes = 32768;
  r.target_mebibytes = 2048;
  r.admission_budget_mebibytes = 8192;
  return r;
}

// A temporary HOME for one test; the registry directory is made by opening the store.
class TemporaryHome {
 public:
  TemporaryHome() : env_("HOME", dir_.path().c_str()) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path registry_directory() const {
    return std::filesystem::canonical(dir_.path()) / "Library" / "Application Support" / "Velmora" /
           "build-memory-admission";
  }

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::ScopedEnv env_;
};

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A host reading of `total` MiB with `available` MiB available, no swap, Normal pressure.
inline HostMemorySnapshot host_reading(std::uint64_t total, std::uint64_t available,
                                       HostMemoryPressure pressure = HostMemoryPressure::Normal) {
  HostMemorySnapshot s;
  s.total_physical_bytes = total * kMiB;
  s.available_physical_bytes = available * kMiB;
  s.swap = host_memory::HostSwapUsage{0, 0, 0};
  s.pressure = pressure;
  return s;
}

// Telemetry that answers scripted host readings (the last one repeats) and fixed process
// memory per pid (group snapshots by leader pid); probes answer `probe_answer`.
struct ScriptedTelemetry final : MemoryTelemetryObserver {
  std::vector<Result<HostMemorySnapshot>> readings{host_reading(32768, 24000)};
  std::map<std::uint32_t, AdmissionProcessMemory> processes;
  std::optional<std::uint64_t> probe_answer;
  mutable std::size_t host_calls = 0;
  mutable std::size_t probe_calls = 0;

  Result<HostMemorySnapshot> host_snapshot() const override {
    const std::size_t at = std::min(host_calls++, readings.size() - 1);
    return readings[at];
  }
  Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding& binding) const override {
    const auto found = processes.find(binding.pid);
    if (found == processes.end()) return std::optional<AdmissionProcessMemory>();
    return std::optional<AdmissionProcessMemory>(found->second);
  }
  std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget&,
                                                              rt::Clock::time_point) const override {
    ++probe_calls;
    return probe_answer;
  }
  Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding& group) const override {
    return exact_process_snapshot(group.leader);
  }
};

// Telemetry that runs a hook before a host reading (its first one, or every one) and
// otherwise answers as `inner`: to change the registry, stop or wait mid-observation.
struct HookTelemetry final : MemoryTelemetryObserver {
  const MemoryTelemetryObserver& inner;
  std::function<void()> hook;
  bool every_reading = false;
  mutable bool ran = false;
  HookTelemetry(const MemoryTelemetryObserver& i, std::function<void()> h, bool every = false)
      : inner(i), hook(std::move(h)), every_reading(every) {}
  Result<HostMemorySnapshot> host_snapshot() const override {
    if (every_reading || !ran) {
      ran = true;
      hook();
    }
    return inner.host_snapshot();
  }
  Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding& b) const override {
    return inner.exact_process_snapshot(b);
  }
  std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget& t,
                                                              rt::Clock::time_point d) const override {
    return inner.active_compiler_resident_bytes(t, d);
  }
  Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding& g) const override {
    return inner.supervised_process_group_snapshot(g);
  }
};

// Identity answers per pid (Absent for every other pid); group answers per leader pid.
struct ScriptedIdentity final : ProcessIdentityObserver {
  std::map<std::uint32_t, ProcessIdentityState> states;
  std::map<std::uint32_t, bool> groups_absent;
  ProcessIdentityState state(std::uint32_t pid) const override {
    const auto found = states.find(pid);
    return found == states.end() ? ProcessIdentityState::absent() : found->second;
  }
  Result<bool> group_is_proved_absent(const SupervisedProcessGroupBinding& group) const override {
    const auto found = groups_absent.find(group.leader.pid);
    return found == groups_absent.end() ? true : found->second;
  }
  void live(const ProcessBinding& b) { states[b.pid] = ProcessIdentityState::live(b.process_instance_id); }
};

}  // namespace velmora::build_memory_admission::testing
