// The publication of one exactly rediscovered row (an Application port save's and an admission's).

#include "store/app_store.hpp"

namespace velmora::mac {

// Merges one freshly found entry into the discovery list by upsert, then brings what depends on
// that list up to date. The membership coordinator hears of the entry first; the merged list is
// handed off and stored next; the selections, build monitors and other refreshes come after the
// new list is in place.
void AppStore::publishExactIDEEntry(const IdeDiscoveryEntry& entry,
                                    const std::optional<std::string>& readinessApplication) {
  (void)ideMembershipCoordinator_.acceptExactPresentEntries({entry}, {entry.projectRoot()});
  auto entries = IDEMembershipReconciler::upsertingExactEntry(ideDiscoveryEntries(), entry);
  // The hand-off needs the list intact, so it comes before the move on the next line.
  handOffReconciledEntries(entries);
  setIdeDiscoveryEntries(std::move(entries));
  idePreferences_->reconcileIDEApplicationSelections();
  idePreferences_->reconcileIDEEnvironmentSelections();
  reconcileOverviewServerLifecycleState(false);
  projectBuilds_->reconcileIdeaBuildMonitors();
  sql_->scheduleFullSQLApplyStatusRefresh();
  notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
  apdAccess_->scheduleAPDAccessRefreshes();
  addValidatedProjectRoots({entry});
  ideMembershipCacheReplacementRequired_ = true;
  if (readinessApplication) serverLifecycle_->cancelServerReadinessRefresh(entry.projectRoot(), *readinessApplication);
  restartProcessPresentation();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
}

}  // namespace velmora::mac
