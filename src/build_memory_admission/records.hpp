#pragma once
// The records of the per-user build-memory reservation registry ("reservations.v1.json",
// schema "build_memory_admission.v1") and their strict JSON forms; the compiler target of the
// broker's resident-memory probe is named here too.
//
// Reading (a registry document, or a probe target) checks shape and types only: every
// record refuses keys it does not list, a repeated key and a missing required key; an
// optional key may be left out or null; integers must fit their type (no fraction, no
// sign for the unsigned ones); nothing is defaulted or trimmed. Values are judged later by
// the registry's validation. Reader errors are Json errors whose text ends in
// " at line L column C".
//
// Writing is pretty-printed (two-space indentation), keys in declaration order, optional
// keys without a value left out, followed by one newline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "build_memory_admission/bindings.hpp"
#include "build_memory_admission/managed_families.hpp"
#include "error/result.hpp"
#include "jps_memory/active_compiler_memory_target.hpp"

namespace velmora::json {
class Value;
}  // namespace velmora::json

namespace velmora::build_memory_admission {

inline constexpr std::string_view kAdmissionSchemaVersion = "build_memory_admission.v1";

enum class ReservationPhase : std::uint8_t {
  Prepared,  // no compiler bound yet
  Bound,     // a compiler process is bound
};
std::string_view reservation_phase_name(ReservationPhase phase) noexcept;  // "prepared", "bound"

struct ReservationRecord {
  std::string id;  // lowercase hyphenated UUID
  std::uint64_t target_mebibytes = 0;
  std::uint64_t admission_budget_mebibytes = 0;
  std::optional<std::uint64_t> heap_target_mebibytes;
  std::optional<std::uint64_t> predicted_physical_claim_mebibytes;
  std::optional<std::uint64_t> operating_physical_claim_mebibytes;
  std::optional<std::uint64_t> predicted_windows_commit_claim_mebibytes;
  std::string profile_digest;
  std::string project_root;  // canonical, absolute
  ProcessBinding owner;
  std::optional<ProcessBinding> preparation_owner;
  std::optional<std::uint64_t> preparation_fallback_target_mebibytes;
  std::optional<ReservationClaimSnapshot> preparation_fallback_claim;
  std::optional<SupervisedProcessGroupBinding> supervised_process_group;
  std::optional<managed_families::Families> managed_families;
  ReservationPhase phase = ReservationPhase::Prepared;
  std::optional<ProcessBinding> compiler;
  std::uint64_t created_at_unix_ms = 0;

  friend bool operator==(const ReservationRecord&, const ReservationRecord&) = default;

  // A legacy record has none of the four claim fields.
  bool is_legacy() const noexcept;
  // The full claim: predicted physical claim, else the target.
  std::uint64_t full_claim_mebibytes() const noexcept;
};

struct AdmissionState {
  std::string schema_version{kAdmissionSchemaVersion};
  std::vector<ReservationRecord> records;
  friend bool operator==(const AdmissionState&, const AdmissionState&) = default;
};

// The probe target lives with the broker's memory probe; its names stay usable here.
using ActiveCompilerMemoryTarget = headless_jps::ActiveCompilerMemoryTarget;
using headless_jps::active_compiler_memory_target_json;
using headless_jps::read_active_compiler_memory_target;

// The whole document: one AdmissionState, only white space after it.
Result<AdmissionState> read_admission_state(std::string_view text);
// The pretty-printed document with its final newline. Cannot fail.
std::string encode_admission_state(const AdmissionState& state);

}  // namespace velmora::build_memory_admission
