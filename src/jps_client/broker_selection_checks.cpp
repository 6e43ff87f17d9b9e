/*
 * Decides whether a running broker may serve a selection by comparing its reported status, its
 * durable fence and its live processes with what the caller selected. The general path checks the
 * launch identity first, then accepts either the status or the fence as proof. The fast path
 * demands that a READY status, the fence and the process table agree. Steps run in a fixed order
 * because later ones dereference optionals that earlier ones proved present. The class methods
 * mostly forward to the free functions of the same names, so tests can replace them.
 */
#include "jps_client/broker_selection_checks.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "jps_state/fence_file.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/process_settlement.hpp"
#include "jps_launch/selected_ide.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

VelmoraError refuse(std::string_view text) { return VelmoraError::message(std::string(text)); }

// A check of shape only: upper and lower case digits both pass, and a text of 63 or 65 characters
// fails on its length before a character is looked at.
bool hex64(const std::string& text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The last term ties two fields together: an event ordinal must be present exactly when no rescan
// is needed. A status with both an ordinal and a rescan flag, or with neither, is refused.
// coherent_ordinals depends on this when it dereferences the ordinal.
bool coherent_fast_path_snapshot(const HeadlessJpsStatus& status, const fs::path& project_root) {
  return status.schema_version == kStatusSchema && same_path_components(status.project_root, project_root) &&
         status.phase == HeadlessJpsPhase::Ready && status.ready && status.healthy && !status.fallback &&
         !status.request_delivered && status.fs_event_ordinal.has_value() == !status.fs_needs_rescan;
}

// Call only after coherent_fast_path_snapshot has passed, since without a rescan the ordinal is
// dereferenced unchecked. With a rescan pending there is no ordinal to compare, so the answer is
// true.
bool coherent_ordinals(const HeadlessJpsStatus& status) {
  if (status.fs_needs_rescan) return true;
  const std::uint64_t ordinal = *status.fs_event_ordinal;
  // At the largest 64-bit value ordinal + 1 would wrap to 0, so here the next ordinal must be
  // absent. In the ordinary case 41 requires 42, and an absent next ordinal compares unequal and
  // fails.
  if (ordinal == std::numeric_limits<std::uint64_t>::max()) return !status.next_fs_event_ordinal;
  return status.next_fs_event_ordinal == ordinal + 1;
}

// The scope and request fields are only required to be present, because the fast path is given no
// scope to compare them with; fence_matches_status then holds their values against the fence. Both
// child pids are mandatory here, while the general path accepts a status without a builder.
bool fast_path_identity(const HeadlessJpsIdentity& identity, std::string_view application, const fs::path& ide_home) {
  return identity.capability_id == kTerminalCapability && identity.application_name == application &&
         same_path_components(identity.ide_home, ide_home) && identity.request_kind &&
         identity.scope_parameter_fingerprint && identity.request_fingerprint && identity.controller_pid &&
         identity.builder_pid && identity.session_id && looks_like_uuid(*identity.session_id);
}

// Absence has to match as well: a recorded child with pid 310 needs a reported 310, and a missing
// pid on one side alone is a mismatch.
bool same_child(const std::optional<DurableProcessIdentity>& recorded, const std::optional<std::uint32_t>& pid) {
  return recorded ? pid == recorded->pid : !pid;
}

// Needs status.identity to be set, as it is dereferenced at once. A fence that shows a request
// write already attempted fails even when its other fields agree.
bool fence_matches_status(const DurableBrokerFence& fence, const HeadlessJpsStatus& status,
                          std::string_view application) {
  // The event ordinals are compared only when no rescan is pending, since a rescan status carries
  // none; the rescan flags themselves must be equal either way.
  const HeadlessJpsIdentity& identity = *status.identity;
  return fence.phase == DurableBrokerPhase::Ready && fence.request_write_state == JpsRequestWriteState::NotAttempted &&
         fence.application_name == application && fence.product_build == identity.product_build &&
         fence.capability_id == identity.capability_id && fence.jdk_version == identity.jdk_version &&
         fence.generation_fingerprint == identity.generation_fingerprint &&
         fence.request_kind == identity.request_kind &&
         fence.scope_parameter_fingerprint == identity.scope_parameter_fingerprint &&
         fence.request_fingerprint == identity.request_fingerprint &&
         same_path_components(fence.ide_home, identity.ide_home) &&
         same_path_components(fence.java_executable, identity.java_executable) &&
         same_path_components(fence.compile_server.path, identity.compile_server_root) &&
         same_child(fence.controller, identity.controller_pid) && same_child(fence.builder, identity.builder_pid) &&
         fence.session_id == identity.session_id && fence.fs_needs_rescan == status.fs_needs_rescan &&
         (status.fs_needs_rescan || status.fs_event_ordinal == fence.fs_event_ordinal);
}

}  // namespace

Status validate_live_scope_identity(const HeadlessJpsIdentity& identity, const SelectedScopeIdentity& scope) {
  // Presence is settled first because the next condition dereferences all three optionals.
  if (!identity.request_kind || !identity.scope_parameter_fingerprint || !identity.request_fingerprint) {
    return refuse("live JPS broker has no exact frozen Application scope identity; recovery is required");
  }
  if (*identity.request_kind != scope.kind || *identity.scope_parameter_fingerprint != scope.parameter_fingerprint ||
      !hex64(*identity.request_fingerprint)) {
    return refuse(
        "live JPS broker frozen Application scope does not match the selected configuration; recovery is "
        "required");
  }
  return ok();
}

Result<std::optional<std::uint32_t>> validate_ready_selection_identity(const HeadlessJpsStatus& status,
                                                                       const LaunchStatusInputs& launch,
                                                                       std::string_view application,
                                                                       const SelectedScopeIdentity& scope) {
  // The launch identity is checked before the Application and the scope, so a broker of another
  // launch is refused for that reason even if its Application name happens to match.
  TRY(validate_status_launch_identity(status, launch));
  if (!status.identity) return refuse("live JPS broker status has no launch identity");
  const HeadlessJpsIdentity& identity = *status.identity;
  if (identity.application_name != application) {
    return refuse("live JPS broker belongs to a different selected Application");
  }
  TRY(validate_live_scope_identity(identity, scope));
  // A missing pid is still a success: the Result holds an empty optional, so callers must test the
  // Result and the optional separately.
  return identity.builder_pid;
}

Result<std::optional<std::uint32_t>> validate_live_or_durable_selection(const HeadlessJpsStatus& status,
                                                                        const BrokerPaths& paths,
                                                                        const LaunchStatusInputs& launch,
                                                                        std::string_view application,
                                                                        const SelectedScopeIdentity& scope) {
  TRY(validate_status_launch_identity(status, launch));
  // Once the status names the Application, its verdict is final. A scope mismatch found there is
  // returned as a refusal and does not fall through to the fence.
  if (status.identity && status.identity->application_name == application) {
    return validate_ready_selection_identity(status, launch, application, scope);
  }
  // A status without the Application (or with another) cannot prove the selection: the fence can.
  const auto snapshot = TRY(read_durable_broker_fence_snapshot(paths.fence_path, launch.project_root));
  // A fence that cannot be read has already returned its own error through TRY; this refusal
  // covers a read that succeeded and found no fence.
  if (!snapshot) return refuse("live JPS broker has no durable exact-selection fence");
  return validate_durable_selection_identity(snapshot->fence, launch, application, scope);
}

Status validate_fast_ready_broker_selection(const HeadlessJpsStatus& status, const BrokerPaths& paths,
                                            const fs::path& project_root, std::string_view application,
                                            const fs::path& ide_home) {
  // The cheap comparisons on the status come first, so an unsuitable snapshot is refused before
  // the IDE's files or the fence are read.
  if (!coherent_fast_path_snapshot(status, project_root)) {
    return refuse("ready broker status is not a coherent fast-path snapshot");
  }
  if (!coherent_ordinals(status)) return refuse("ready broker filesystem ordinal is incoherent");
  if (!status.identity) return refuse("ready broker status has no exact identity");
  // The product is taken from the selected IDE home and not from the status, so a broker reporting
  // a different product build than the selected home gives is refused.
  const std::string product = TRY(validate_supported_product(ide_home));
  if (product != status.identity->product_build || !fast_path_identity(*status.identity, application, ide_home)) {
    return refuse("ready broker identity does not match the selected fast path");
  }

  // The fence is read only after the status has passed, and the comparison below then shows
  // whether the fence still describes the broker that gave that status.
  const auto read = TRY(read_durable_broker_fence(paths.fence_path, project_root));
  if (!read) return refuse("ready broker has no durable ownership fence");
  const DurableBrokerFence& fence = read->fence;
  if (!fence_matches_status(fence, status, application)) {
    return refuse("ready broker durable identity changed before fast-path delivery");
  }
  // Equal pids in status and fence prove only that two records agree. This asks whether the
  // recorded process is still the current one, and any other observation counts as a refusal.
  const auto current = [](const DurableProcessIdentity& process) {
    return observe_durable_process(process) == DurableProcessObservation::Current;
  };
  if (!current(fence.broker) || (fence.controller && !current(*fence.controller)) ||
      (fence.builder && !current(*fence.builder))) {
    return refuse("ready broker process identity is no longer current");
  }
  return verify_durable_fence_ownership(fence);
}

Status validate_clean_maintenance_runtime(std::string_view java_version) {
  // The text is cut at the first separator and compared whole: "1.8.0" gives "1" and is refused,
  // and so is "110". Without a separator the search returns npos and the entire text is kept; an
  // empty version stays empty and is refused.
  const std::string_view major = java_version.substr(0, java_version.find_first_of("+-."));
  if (major != "11") return refuse("clean-maintenance preservation requires the validated JDK 11 runtime");
  return ok();
}

Status BrokerSelectionChecks::validate_fast_ready_broker_selection(const HeadlessJpsStatus& status,
                                                                   const fs::path& project_root,
                                                                   std::string_view application,
                                                                   const fs::path& ide_contents) {
  const BrokerPaths paths = TRY(broker_paths_without_state_directory_creation(project_root, account_home_));
  // The namespace qualifier is needed: inside the class, name lookup would stop at the member of
  // the same name and never reach the free function.
  return headless_jps::validate_fast_ready_broker_selection(status, paths, project_root, application, ide_contents);
}

Status BrokerSelectionChecks::validate_live_or_durable_selection(const BrokerPaths& paths,
                                                                 const LaunchStatusInputs& launch,
                                                                 std::string_view application,
                                                                 const SelectedScopeIdentity& scope,
                                                                 const HeadlessJpsStatus& status) {
  // The builder's pid from the check is dropped here, as this interface reports only acceptance; a
  // caller that needs the pid asks validate_ready_selection_identity afterwards.
  TRY(headless_jps::validate_live_or_durable_selection(status, paths, launch, application, scope));
  return ok();
}

Status BrokerSelectionChecks::validate_live_scope_identity(const HeadlessJpsIdentity& identity,
                                                           const ResolvedBuildScope& scope) {
  return headless_jps::validate_live_scope_identity(identity, {scope.request_kind, scope.scope_parameter_fingerprint});
}

// Unlike the free function of this name, it compares neither launch, Application nor scope. Called
// on a status that has not been accepted before, it would hand out an unproven pid.
Result<std::optional<std::uint32_t>> BrokerSelectionChecks::validate_ready_selection_identity(
    const HeadlessJpsStatus& status) {
  if (!status.identity) return refuse("live JPS broker status has no launch identity");
  return status.identity->builder_pid;
}

BrokerSelectionChecks& engine_broker_selection_checks() {
  // Built on the first call and shared by reference from then on; C++ makes this initialisation
  // safe when several threads arrive together.
  static BrokerSelectionChecks checks;
  return checks;
}

}  // namespace velmora::headless_jps
