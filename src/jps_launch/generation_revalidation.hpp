#pragma once
// Read-only proofs that a prepared compiler generation may still serve: a fresh discovery with the
// prepared launch as its frozen capability must yield the same generation, and a request must ask
// for the scope the compiler was frozen with. They read files and the process table only, never
// touch the prepared compiler, and stop at the broker's retire flag.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kReadonlyValidationRetired = "broker read-only validation was retired";

struct OwnBuildMainIdentity {
  std::uint32_t pid = 0;
  std::string instance_id;
};

// Whether only the broker's own BuildMain owns the project's JPS: nothing, or a note to report.
// jps_ownership, above this module, answers it.
using ReadyJpsOwnershipInspection = std::function<Result<std::optional<std::string>>(
    const std::filesystem::path& project_root, const OwnBuildMainIdentity& own_builder)>;

Status rediscover_matching_generation(const ValidatedBuildMainLaunch& prepared, const std::string& application_name);

Result<std::optional<std::string>> validate_broker_generation_readonly(
    const ValidatedBuildMainLaunch& prepared, const std::string& application_name,
    const OwnBuildMainIdentity& own_builder, const ReadyJpsOwnershipInspection& inspect_ownership,
    const std::atomic<bool>& retire);

struct ReadonlyBuildValidation {
  enum class Kind : std::uint8_t { Validated, ForeignRequest, OwnershipNote, Refused };
  Kind kind = Kind::Refused;
  std::optional<ResolvedBuildScope> scope;                           // validated
  std::optional<fs_state_ordinal::FsStateOrdinal> fs_state_ordinal;  // validated dry run
  std::string message;                                               // foreign, note, refused
};

// `server_activity` decides a project rebuild's scope (see resolve_build_scope_for_selection).
ReadonlyBuildValidation validate_broker_build_readonly(
    const ValidatedBuildMainLaunch& prepared, const std::string& application_name,
    const OwnBuildMainIdentity& own_builder, const HeadlessJpsBuildRequest& request,
    const ResolvedBuildScope& frozen_scope, const ReadyJpsOwnershipInspection& inspect_ownership,
    const ServerActivityCheck& server_activity, const std::atomic<bool>& retire);

}  // namespace velmora::headless_jps
