/*
 * Finds the status of a resolved launch by asking three sources in turn: the live broker, the
 * durable records, then the launch itself. Each source is asked only when the one before had
 * nothing to say. The build scope is worked out first, because both the live proof and the fence
 * check compare against it.
 */
#include "jps_client/selection_status.hpp"

#include <fmt/format.h>

#include <utility>

#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/private_files.hpp"
#include "jps_client/status_observation/bound_status.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Gives a fence's phase in the terms `observed_scope` takes. Recovery-pending has no counterpart
// of its own here and counts as stopping, like any value outside the list.
HeadlessJpsPhase status_phase(DurableBrokerPhase phase) {
  switch (phase) {
    case DurableBrokerPhase::Preloading:
      return HeadlessJpsPhase::Preloading;
    case DurableBrokerPhase::Ready:
      return HeadlessJpsPhase::Ready;
    case DurableBrokerPhase::Building:
      return HeadlessJpsPhase::Building;
    case DurableBrokerPhase::ReplacementPreloading:
      return HeadlessJpsPhase::ReplacementPreloading;
    case DurableBrokerPhase::Stopping:
    case DurableBrokerPhase::RecoveryPending:
      break;
  }
  return HeadlessJpsPhase::Stopping;
}

// The paths are derived before the directory is ensured, so a root that yields no paths returns
// its error without touching the directory.
Result<BrokerPaths> private_broker_paths(const fs::path& root, const std::optional<fs::path>& account_home) {
  BrokerPaths paths = TRY(broker_paths_without_state_directory_creation(root, account_home));
  TRY(ensure_private_directory(paths.state_directory));
  return paths;
}

}  // namespace

Result<HeadlessJpsStatus> inspect_selection_for_launch(const std::shared_ptr<const ValidatedBuildMainLaunch>& launch,
                                                       std::string_view application,
                                                       const SelectionStatusServices& services) {
  // Has to come first, as the scope below reads through the policy.
  if (!launch->make_policy) return VelmoraError::message("selected Application Make policy was not resolved");
  const ResolvedBuildScope scope =
      TRY(resolve_build_scope(*launch, application, launch->make_policy->scope, launch->make_policy->no_error_check));
  const LaunchStatusInputs inputs = launch_status_inputs(launch);
  const fs::path& root = launch->project_root;
  const status_observation::LiveSelection selection{inputs, application, scope, launch->compile_tests};

  // A broker that cannot be reached is no error: the durable records speak instead.
  if (auto bound = status_observation::read_bound_status(root, services.account_home)) {
    const BrokerPaths paths = TRY(private_broker_paths(root, services.account_home));
    // Once a broker has answered, this result is final: a failed proof goes to the caller and does
    // not fall back to the durable records.
    return status_observation::inspect_live_selection(std::move(*bound), paths, selection, services.live);
  }
  const BrokerPaths paths = TRY(private_broker_paths(root, services.account_home));
  // The scope to compare with depends on the fence's own request kind and phase, so it is worked
  // out per fence before the identities are matched.
  const auto check_fence = [&](const DurableBrokerFence& fence) -> Status {
    const ResolvedBuildScope observed = TRY(status_observation::observed_scope(
        fence.request_kind, status_phase(fence.phase), scope, launch->compile_tests));
    TRY(validate_durable_selection_identity(
        fence, inputs, application,
        SelectedScopeIdentity{observed.request_kind, observed.scope_parameter_fingerprint}));
    return ok();
  };
  // An error from the fence check ends the inspection here, so a fence of another selection is not
  // passed over in favour of a cold status.
  if (auto durable = TRY(durable_records_status(paths, root, check_fence))) return std::move(*durable);

  TRY(services.live.launch_model.validate_selected_application_and_ownership(inputs, application, std::nullopt));
  // The launch supplies the base identity; the Application and the scope's kind and fingerprints
  // are then written over it, before the identity is moved into the status.
  HeadlessJpsIdentity identity = launch_identity(*launch);
  identity.application_name = std::string(application);
  identity.request_kind = scope.request_kind;
  identity.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
  identity.request_fingerprint = scope.request_fingerprint;
  return status_for_launch(inputs, std::move(identity),
                           {fmt::format("compatible app-owned JPS runtime {} was derived for Application `{}`, but its "
                                        "broker is not preloaded yet",
                                        launch->product_build, application)});
}

}  // namespace velmora::headless_jps
