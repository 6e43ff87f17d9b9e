// The settings a clone's new row inherits from its source row, queued under the new root until
// discovery has produced the row.

#include <functional>

#include "overview/overview_process_grouping.hpp"
#include "server_ops/apd_access.hpp"
#include "store/app_store.hpp"

namespace velmora::mac {

// ---- Settings inherited by clones --------------------------------------------------------------------

namespace {
// Normalises the root before using it as the key, because the apply passes look rows up by the
// same normalised form. A root that normalises to nothing is dropped. A second call for the same
// root overwrites the value still waiting, so the last queued value wins.
template <class Map>
void queueUnderRoot(Map& pending, const std::string& root, bool value) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(root);
  if (!key.empty()) pending.insert_or_assign(key, value);
}
}  // namespace

// Tries the rows already discovered straight away, so a clone whose row exists by now gets its
// value at once. Otherwise the value stays in the map until a later pass brings a matching row.
void AppStore::queueClonedProjectPowerSaveMode(bool value, const std::string& targetRoot) {
  queueUnderRoot(pendingClonedProjectPowerSaveModes_, targetRoot, value);
  applyPendingClonedProjectPowerSaveModes(ideDiscoveryEntries());
}

void AppStore::queueClonedProjectDetailedMessages(bool value, const std::string& targetRoot) {
  queueUnderRoot(pendingClonedProjectDetailedMessages_, targetRoot, value);
  applyPendingClonedProjectDetailedMessages(ideDiscoveryEntries());
}

void AppStore::queueClonedProjectNotificationDelivery(bool value, const std::string& targetRoot) {
  queueUnderRoot(pendingClonedProjectNotificationDelivery_, targetRoot, value);
  applyPendingClonedProjectNotificationDelivery(ideDiscoveryEntries());
}

// Only granted access is inherited: false returns before anything is queued and does not withdraw
// a root queued earlier. A set of keys is therefore enough here, where the other settings need a
// map of values.
void AppStore::queueClonedProjectAPDAccess(bool enabled, const std::string& targetRoot) {
  if (!enabled) return;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(targetRoot);
  if (key.empty()) return;
  pendingClonedProjectAPDAccessProjectKeys_.insert(key);
  applyPendingClonedProjectAPDAccess(ideDiscoveryEntries());
}

namespace {
// One pending value per root: the first entry of the root consumes it; true when a setter changed
// something.
bool applyPending(std::map<std::string, bool>& pending, const std::vector<IdeDiscoveryEntry>& entries,
                  const std::function<bool(bool, const IdeDiscoveryEntry&)>& set) {
  bool changed = false;
  for (const auto& entry : entries) {
    if (pending.empty()) break;
    const auto found = pending.find(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
    if (found == pending.end()) continue;
    const bool value = found->second;
    // The value is copied out first, because the erase invalidates the iterator. With /a waiting
    // as true and two rows for /a, the first row gets true and the second finds nothing.
    pending.erase(found);
    // The setter stands to the left of the ||, so it runs even when changed is already true. In
    // the other order the short circuit would skip it and lose a value that has just been erased
    // from the map.
    changed = set(value, entry) || changed;
  }
  return changed;
}
}  // namespace

// Saves once after the whole pass, and only if a setter reported a change. Values whose setter
// returned false are still consumed, but cause no write.
void AppStore::applyPendingClonedProjectPowerSaveModes(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectPowerSaveModes_.empty()) return;
  if (applyPending(pendingClonedProjectPowerSaveModes_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return idePreferences_->setPowerSaveModePreference(value, entry);
      }))
    idePreferences_->persistIDEPowerSaveModes();
}

void AppStore::applyPendingClonedProjectDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectDetailedMessages_.empty()) return;
  if (applyPending(pendingClonedProjectDetailedMessages_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return idePreferences_->setDetailedMessagesPreference(value, entry);
      })) {
    idePreferences_->persistIDEDetailedMessages();
    // The sync receives the full entry list, not just the rows that consumed a value, and runs
    // after the new preferences have been saved.
    idePreferences_->syncMonitoringDetailedMessageOverrides(entries);
  }
}

void AppStore::applyPendingClonedProjectNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectNotificationDelivery_.empty()) return;
  if (applyPending(pendingClonedProjectNotificationDelivery_, entries,
                   [this](bool value, const IdeDiscoveryEntry& entry) {
                     return idePreferences_->setNotificationDeliveryPreference(value, entry);
                   })) {
    idePreferences_->persistIDENotificationDelivery();
    idePreferences_->syncMonitoringNotificationDeliveryOverrides(entries);
  }
}

void AppStore::applyPendingClonedProjectAPDAccess(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectAPDAccessProjectKeys_.empty()) return;
  // A working copy, so that the loop can add several ids and the set is published and saved once
  // at the end.
  auto enabled = apdAccess_->apdAccessEnabledIDEIDs();
  std::vector<IdeDiscoveryEntry> newlyEnabled;
  for (const auto& entry : entries) {
    const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    if (!pendingClonedProjectAPDAccessProjectKeys_.contains(key)) continue;
    const auto& apd = entry.fields().apd;
    // A row without manual-key APD metadata leaves the root pending for a later pass.
    if (!apd || !apd->isAPD || !apd->manualAccessKeyURLRequired) continue;
    // The root is consumed even if its id was already enabled. In that case the insert below
    // reports false, and the row is neither saved again nor refreshed.
    pendingClonedProjectAPDAccessProjectKeys_.erase(key);
    if (enabled.insert(entry.id()).second) newlyEnabled.push_back(entry);
  }
  if (newlyEnabled.empty()) return;
  apdAccess_->apdAccessEnabledIDEIDs.set(enabled);
  APDAccessPreference::persistEnabledIDEIDs(enabled, *userDefaults_);
  // Refreshes are scheduled only for the rows enabled in this pass, after the new set has been
  // published and saved.
  for (const auto& entry : newlyEnabled) apdAccess_->scheduleAPDAccessRefresh(entry, true);
}

}  // namespace velmora::mac
