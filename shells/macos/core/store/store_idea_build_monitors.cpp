// The one engine process that follows the Builds users start inside Studio: its request from the
// projects the store enriches, their Applications and titles, and the notification configuration.

#include "remote_control/device_snapshot_presentation.hpp"
#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {

void AppStore::reconcileIdeaBuildMonitors() {
  const std::string configPath(velmora::text::trim(telegramBinding().configPath));
  if (!monitoringDesiredActive_ || !isProcessMonitoringActive() || isPreparingForApplicationTermination_ ||
      configPath.empty()) {
    ideaBuildMonitorCohort_->reconcile(std::nullopt);
    return;
  }
  std::vector<IdeaBuildMonitorTarget> targets;
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(ideDiscoveryEntries())) {
    std::string root(velmora::text::trim(entry.projectRoot()));
    std::string application(velmora::text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
    if (root.empty() || application.empty()) continue;
    targets.push_back({std::move(root), std::move(application),
                       AccountDeviceSnapshotBuilder::instanceTitle(entry, customIDEDisplayNames())});
  }
  ideaBuildMonitorCohort_->reconcile(IdeaBuildMonitorCohortRequest(std::move(targets), configPath));
}

}  // namespace velmora::mac
