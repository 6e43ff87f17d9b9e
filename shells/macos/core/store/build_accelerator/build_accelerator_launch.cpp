// What an Open IDE run says about the project's Build Accelerator: the engine applies the project's
// state around the Studio launch and attaches the lifecycle it verified to its `open_ide.v1`
// report. A dry-run launch never changes the accelerator's state here; every other unconfirmed
// outcome ends as the project's message with its effective value removed.

#include "engine_client/process_scanner_client.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/store_workspace_support.hpp"

namespace velmora::mac {

void BuildAcceleratorController::recordBuildAcceleratorLaunchResult(const EngineCommandResult& result,
                                                                    const std::string& projectRoot,
                                                                    const std::string& projectKey, bool enabled,
                                                                    bool dryRun) {
  if (projectKey.empty()) return;
  const auto unconfirmed = [&](std::string message) {
    buildAcceleratorEffectiveValues_.erase(projectKey);
    setBuildAcceleratorMessage(projectKey, std::move(message));
  };
  const auto report = ProcessScannerClient::decodeOpenIDEReport(result.stdout);
  if (!report) {
    if (!dryRun)
      unconfirmed(BuildAcceleratorWarningPresentation::message(
          enabled, "The IDE launch completed without a supported Build Accelerator verification report."));
    return;
  }
  if (report->launchKind == "activate_existing_ide") {
    // Studio was only brought to the front: it keeps the project's builds.
    if (dryRun || !enabled) return;
    unconfirmed(BuildAcceleratorWarningPresentation::message(
        true, "Studio is running for this project; the standalone JPS/Gosu broker is not active."));
    return;
  }
  if (dryRun) return;
  if (!report->buildAccelerator) {
    unconfirmed(BuildAcceleratorWarningPresentation::message(
        enabled, "Engine did not confirm the Build Accelerator lifecycle state for this Studio launch."));
    return;
  }
  const auto& lifecycle = *report->buildAccelerator;
  if (lifecycle.confirmsUpdate(enabled, false, projectRoot)) {
    buildAcceleratorAttemptedValues_[projectKey] = enabled;
    buildAcceleratorAppliedValues_[projectKey] = enabled;
    unconfirmed(lifecycle.lifecycleWarningMessage(enabled).value_or(BuildAcceleratorWarningPresentation::message(
        enabled,
        "The desired plan is confirmed, but the effective Build Accelerator runtime is waiting to be verified.")));
    reconcileBuildAcceleratorConfirmationMessage(projectKey, enabled);
    return;
  }
  unconfirmed(lifecycle.lifecycleWarningMessage(enabled).value_or(lifecycle.unconfirmedUpdateMessage()));
}

void BuildAcceleratorController::recordBuildAcceleratorLaunchFailure(const std::string& projectKey,
                                                                     const EngineCallError& error, bool enabled) {
  buildAcceleratorEffectiveValues_.erase(projectKey);
  setBuildAcceleratorMessage(projectKey, buildAcceleratorWarningMessage(error, enabled));
}

}  // namespace velmora::mac
