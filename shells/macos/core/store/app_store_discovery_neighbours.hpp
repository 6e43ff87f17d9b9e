/*
 * Declares the adapter through which the discovery controller reads and drives the store without
 * holding its own link to the store's other parts. The const methods answer questions about
 * monitoring, entries, keys and pending deletions, while the non-const ones publish scan results
 * or schedule follow-up work. The one data member is a reference to the store, so the adapter
 * keeps no copy of anything it reports, and an answer may differ from one call to the next.
 */
#pragma once
// The store's side of the neighbours of discovery: the discovered projects, their enrichment, the
// toolchain inventory and the admissions. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// A nested class has the access rights of a member, so its methods may use private parts of
// AppStore. AppStore itself has to declare the name before this definition compiles.
class AppStore::DiscoveryNeighbours final : public DiscoveryController::Neighbours {
 public:
  explicit DiscoveryNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  ProcessPollingDemand processPollingDemand() const override;
  std::optional<ProcessScanSnapshot> presentedProcessSnapshot() const override;
  void publishProcessScan(const ProcessScanSnapshot& snapshot, const std::optional<ProcessScanSnapshot>& previous,
                          bool recovered) override;
  void failClosedAfterProcessScanFailures() override;
  void scheduleServerReadinessRefreshes(const ProcessScanSnapshot& snapshot,
                                        const DiscoveryController::PollingContext& polled) override;
  void scheduleTelegramRemoteControlSync(bool monitoringActive) override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  std::vector<IdeDiscoveryEntry> withUserOverrides(std::vector<IdeDiscoveryEntry> entries) const override;
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  std::vector<std::pair<std::string, IdeDiscoveryEntry>> activeProjectDeleteSnapshots() const override;
  // A pointer instead of a reference leaves room for null, so callers have to test it before
  // reading the order.
  const std::vector<std::string>* currentProjectDeletePresentationOrder() const override;
  void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) override;
  void publishChangedIDEDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries,
                                         const std::optional<DiscoveryController::PollingContext>& readiness) override;
  void handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries) override;
  void applyFreshlyEnrichedEntries(const std::vector<IdeDiscoveryEntry>& entries) override;
  void scheduleProjectInspections(const std::vector<IdeDiscoveryEntry>& entries, std::uint64_t generation,
                                  std::uint64_t revision, const std::string& signature,
                                  std::uint64_t completePassSerial) override;
  void scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force) override;
  void retryHeldBackMinimalUIThemeReconciliations() override;
  void retryHeldBackApplicationAgentsGuidanceSyncs() override;
  void reconcileIdeaBuildMonitors() override;
  void forgetIDEPreferencesOfRoots(const std::set<std::string>& rootKeys) override;
  std::set<std::string> deletingProjectRootKeys() const override;
  void publishValidatedProjectRoots(std::set<std::string> roots) override;
  void cancelServerReadinessRefresh(const std::string& projectRoot, const std::string& applicationName) override;
  void restartProcessPresentation() override;
  AbsenceMarkers recordExactRootAccountDeviceAbsenceMarkers(const std::set<std::string>& rootKeys) override;
  void handOffMembershipToDeviceSnapshot(bool establishedAuthority) override;
  void publishDeviceSnapshotNow() override;
  // The delay is in nanoseconds: a value of 350'000'000 would mean 0.35 seconds.
  void scheduleDeviceSnapshotPublish(std::uint64_t delayNanoseconds) override;

 private:
  // Not owned. The store has to outlive this object, and a reference member also rules out
  // assigning one adapter to another.
  AppStore& store_;
};

}  // namespace velmora::mac
