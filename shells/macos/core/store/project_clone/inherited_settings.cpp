// The settings a clone's new row inherits from its source row, queued under the new root until
// discovery has produced the row.

#include <functional>

#include "overview/overview_process_grouping.hpp"
#include "store/project_clone/project_clone_controller.hpp"

namespace velmora::mac {

// ---- Settings inherited by clones --------------------------------------------------------------------

namespace {
// Carries a clone's choices from the moment its target folder is known to the discovery row that
// later stands for it. Queueing and applying work as a pair: each setting is filed under the
// normalized root and tried at once against the current entries, and what finds no row stays for a
// later pass. The three boolean settings share one helper that takes the value out of its map
// before calling the setter, and they are saved when a setter reported a change. APD access is
// kept as a set of roots, since only an enabled source queues it.
template <class Map>
void queueUnderRoot(Map& pending, const std::string& root, bool value) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(root);
  // An empty key is not queued, because it would match a row whose own path also normalizes to
  // nothing. Queueing the same root again replaces the older value.
  if (!key.empty()) pending.insert_or_assign(key, value);
}
}  // namespace

void ProjectCloneController::queueInheritedSettings(const InheritedSettings& settings, const std::string& targetRoot) {
  queueUnderRoot(pendingPowerSaveModes_, targetRoot, settings.powerSaveMode);
  applyPendingPowerSaveModes(neighbours_.ideDiscoveryEntries());
  queueUnderRoot(pendingDetailedMessages_, targetRoot, settings.detailedMessages);
  applyPendingDetailedMessages(neighbours_.ideDiscoveryEntries());
  queueUnderRoot(pendingNotificationDelivery_, targetRoot, settings.notificationDelivery);
  applyPendingNotificationDelivery(neighbours_.ideDiscoveryEntries());
  // Nothing is queued for a source without access, whereas the three settings above are queued for
  // false as well as true.
  if (!settings.apdAccess) return;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(targetRoot);
  if (key.empty()) return;
  pendingAPDAccessProjectKeys_.insert(key);
  applyPendingAPDAccess(neighbours_.ideDiscoveryEntries());
}

void ProjectCloneController::applyPendingInheritedSettings(const std::vector<IdeDiscoveryEntry>& entries) {
  applyPendingPowerSaveModes(entries);
  applyPendingDetailedMessages(entries);
  applyPendingNotificationDelivery(entries);
  applyPendingAPDAccess(entries);
}

// The root must already be normalized: the keys were stored in that form and this method erases by
// exact match.
void ProjectCloneController::forgetPendingInheritedSettings(const std::string& normalizedRoot) {
  pendingPowerSaveModes_.erase(normalizedRoot);
  pendingDetailedMessages_.erase(normalizedRoot);
  pendingNotificationDelivery_.erase(normalizedRoot);
  pendingAPDAccessProjectKeys_.erase(normalizedRoot);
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
    // Spent before the setter runs, so a second entry with the same root finds nothing, and the
    // value is gone even when the setter reports no change.
    pending.erase(found);
    // The setter stands left of the ||, so it still runs once changed is true. Swapped, a second
    // root in the same pass would lose its erased value without being set.
    changed = set(value, entry) || changed;
  }
  return changed;
}
}  // namespace

void ProjectCloneController::applyPendingPowerSaveModes(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingPowerSaveModes_.empty()) return;
  if (applyPending(pendingPowerSaveModes_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return neighbours_.setPowerSaveModePreference(value, entry);
      }))
    neighbours_.persistPowerSaveModes();
}

void ProjectCloneController::applyPendingDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingDetailedMessages_.empty()) return;
  if (applyPending(pendingDetailedMessages_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return neighbours_.setDetailedMessagesPreference(value, entry);
      }))
    neighbours_.persistDetailedMessages(entries);
}

void ProjectCloneController::applyPendingNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingNotificationDelivery_.empty()) return;
  if (applyPending(pendingNotificationDelivery_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return neighbours_.setNotificationDeliveryPreference(value, entry);
      }))
    neighbours_.persistNotificationDelivery(entries);
}

void ProjectCloneController::applyPendingAPDAccess(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingAPDAccessProjectKeys_.empty()) return;
  // A working copy, extended in the loop and handed over whole in one call, so several rows cost
  // one publication.
  auto enabled = neighbours_.apdAccessEnabledIDEIDs();
  std::vector<IdeDiscoveryEntry> newlyEnabled;
  for (const auto& entry : entries) {
    const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    if (!pendingAPDAccessProjectKeys_.contains(key)) continue;
    const auto& apd = entry.fields().apd;
    // A row without manual-key APD metadata leaves the root pending for a later pass.
    if (!apd || !apd->isAPD || !apd->manualAccessKeyURLRequired) continue;
    pendingAPDAccessProjectKeys_.erase(key);
    // A row that already had access still uses up its root but is not listed as newly enabled.
    if (enabled.insert(entry.id()).second) newlyEnabled.push_back(entry);
  }
  if (newlyEnabled.empty()) return;
  neighbours_.enableAPDAccess(std::move(enabled), newlyEnabled);
}

}  // namespace velmora::mac
