#include "ide_config/lifecycle_membership_continuity.hpp"

#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

namespace {
std::string keyOf(std::string_view root) { return OverviewProcessGrouping::normalizedProjectPath(root); }
}  // namespace

std::vector<IdeDiscoveryEntry> IDEServerLifecycleMembershipContinuity::retainedEntries() const {
  std::vector<IdeDiscoveryEntry> entries;
  for (const auto& [key, entry] : retained_) entries.push_back(entry);
  return IdeDiscoveryCanonicalOrdering::sorted(entries);
}

void IDEServerLifecycleMembershipContinuity::beginOwnerRefresh(const std::vector<IdeDiscoveryEntry>& entries) {
  for (const auto& entry : entries)
    if (auto key = keyOf(entry.projectRoot()); !key.empty()) retained_.insert_or_assign(std::move(key), entry);
}

void IDEServerLifecycleMembershipContinuity::retire(const std::set<std::string>& rootKeys) {
  for (const auto& key : rootKeys) retained_.erase(keyOf(key));
}

std::vector<IdeDiscoveryEntry> IDEServerLifecycleMembershipContinuity::merging(
    const std::vector<IdeDiscoveryEntry>& currentAuthoritativeEntries) const {
  auto merged = retained_;
  for (const auto& entry : currentAuthoritativeEntries)
    if (auto key = keyOf(entry.projectRoot()); !key.empty()) merged.insert_or_assign(std::move(key), entry);
  std::vector<IdeDiscoveryEntry> entries;
  for (const auto& [key, entry] : merged) entries.push_back(entry);
  return IdeDiscoveryCanonicalOrdering::sorted(entries);
}

bool IDEServerLifecycleMembershipContinuity::permitsLifecycleActions(const IdeDiscoveryEntry& entry,
                                                                     bool isCurrentlyActionable, bool hasLiveServer,
                                                                     bool processTopologyAuthoritative) const {
  if (isCurrentlyActionable) return true;
  if (!hasLiveServer || !processTopologyAuthoritative) return false;
  const auto key = keyOf(entry.projectRoot());
  return !key.empty() && retained_.contains(key);
}

void IDEPostCloneDiscoveryPolicy::record(AttemptOutcome outcome) {
  if (!membershipIsPending) return;
  switch (outcome) {
    case AttemptOutcome::busy:
      return;
    case AttemptOutcome::failed:
      if (failures < maximumFailures) ++failures;
      return;
    case AttemptOutcome::succeeded:
      failures = 0;
      membershipIsPending = false;
      return;
  }
}

}  // namespace velmora::mac
