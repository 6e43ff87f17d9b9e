// The one engine process that follows the Builds users start inside Studio: its request from the
// projects the store enriches, their Applications and titles, and the notification configuration.

#include <filesystem>

#include "remote_control/device_snapshot_presentation.hpp"
#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {

void AppStore::reconcileIdeaBuildMonitors() {
  const std::string configPath(velmora::text::trim(telegramBinding().configPath));
  // The binding names its generated configuration always, and writes the file only while a
  // notification channel is on: without the file the engine's batch monitor can only fail (it
  // needs that configuration), at every launch. Its next change reconciles again.
  std::error_code missing;
  const bool configured = !configPath.empty() && std::filesystem::is_regular_file(configPath, missing);
  if (!monitoringDesiredActive_ || !isProcessMonitoringActive() || isPreparingForApplicationTermination_ ||
      !configured) {
    ideaBuildMonitorCohort_->reconcile(std::nullopt);
    return;
  }
  std::vector<IdeaBuildMonitorTarget> targets;
  for (const auto& entry : discovery_->ideMembershipCoordinator().enrichmentEntries(ideDiscoveryEntries())) {
    std::string root(velmora::text::trim(entry.projectRoot()));
    std::string application(
        velmora::text::trim(entry.preferredApplicationName(idePreferences_->selectedApplicationOverride(entry))));
    if (root.empty() || application.empty()) continue;
    targets.push_back({std::move(root), std::move(application),
                       AccountDeviceSnapshotBuilder::instanceTitle(entry, idePreferences_->customIDEDisplayNames())});
  }
  ideaBuildMonitorCohort_->reconcile(IdeaBuildMonitorCohortRequest(std::move(targets), configPath));
}

}  // namespace velmora::mac
