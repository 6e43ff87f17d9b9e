// Membership (discovery_controller.hpp): the explicit roots sent with every discovery, the exact row
// of a root, the known IDE ids, the retirement of what the app remembers of projects that left, and
// the validated project roots.

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
std::string keyOf(std::string_view root) { return OverviewProcessGrouping::normalizedProjectPath(root); }
}  // namespace

// The first occurrence of a root decides its place: configured root, pending explicit roots,
// additional roots, then accepted ones. Example: configured A, pending B, additional A and
// accepted B, C give A, B, C. Candidates that normalise to an empty path are dropped.
std::vector<std::string> DiscoveryController::membershipExplicitProjectRoots(
    const std::string& configuredProjectRoot, const std::vector<std::string>& additionalRoots) const {
  std::vector<std::string> candidates{configuredProjectRoot};
  const auto& pending = ideMembershipCoordinator_.pendingExplicitRootsInOrder();
  candidates.insert(candidates.end(), pending.begin(), pending.end());
  candidates.insert(candidates.end(), additionalRoots.begin(), additionalRoots.end());
  const auto& accepted = ideMembershipCoordinator_.acceptedRootKeys();  // ascending
  candidates.insert(candidates.end(), accepted.begin(), accepted.end());
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    auto key = keyOf(candidate);
    if (!key.empty() && seen.insert(key).second) roots.push_back(std::move(key));
  }
  return roots;
}

// The flag tells the merge whether a complete local membership was established for the current
// generation; one from an earlier generation does not count.
std::vector<IdeDiscoveryEntry> DiscoveryController::overviewPresentationEntries() const {
  const bool authority = completeLocalMembershipAuthorityGeneration_ &&
                         *completeLocalMembershipAuthorityGeneration_ == ideMembershipGeneration_;
  return IDEStartupPresentation::mergedEntries(published_.rememberedIDEDiscoveryEntries(),
                                               neighbours_.ideDiscoveryEntries(), authority);
}

std::optional<IdeDiscoveryEntry> DiscoveryController::exactIDEEntry(const std::string& projectRoot) const {
  const auto key = keyOf(projectRoot);
  if (key.empty()) return std::nullopt;
  std::optional<IdeDiscoveryEntry> found;
  for (const auto& entry : neighbours_.ideDiscoveryEntries()) {
    if (keyOf(entry.projectRoot()) != key) continue;
    // A second row with the same key makes the answer ambiguous, so the caller gets nothing
    // instead of an arbitrary row.
    if (found) return std::nullopt;
    found = entry;
  }
  return found;
}

// Compares position by position, so the same rows in another order count as a visible change.
bool DiscoveryController::ideEntriesHaveSameVisibleState(const std::vector<IdeDiscoveryEntry>& a,
                                                         const std::vector<IdeDiscoveryEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].hasSameVisibleState(b[i])) return false;
  return true;
}

// Either proof suffices: a fresh discovery completed under this signature, or authority recorded
// for the current generation. An empty signature rules out both.
bool DiscoveryController::hasCompleteLocalMembershipAuthority() const {
  if (ideDiscoverySignature_.empty()) return false;
  if (completedFreshIDEDiscoverySignatures_.contains(ideDiscoverySignature_)) return true;
  return completeLocalMembershipAuthorityGeneration_ &&
         *completeLocalMembershipAuthorityGeneration_ == ideMembershipGeneration_;
}

// True only the first time a signature is recorded. False therefore means either that the
// preconditions failed or that the authority was already there.
bool DiscoveryController::recordFreshIDEDiscoveryAuthority() {
  if (!published_.isProcessMonitoringActive() || ideDiscoverySignature_.empty() ||
      !ideMembershipCoordinator_.cacheHintBootstrapCompleted())
    return false;
  return completedFreshIDEDiscoverySignatures_.insert(ideDiscoverySignature_).second;
}

// Rows, known ids and preferences are matched by normalised key. The remembered rows and the
// stored ids are written back only if something was removed.
void DiscoveryController::retireRemovedIDEMembershipPresentationHints(const std::set<std::string>& rootKeys) {
  if (rootKeys.empty()) return;
  serverLifecycleMembershipContinuity_.retire(rootKeys);
  std::set<std::string> keys;
  for (const auto& key : rootKeys) keys.insert(keyOf(key));
  auto remembered = published_.rememberedIDEDiscoveryEntries();
  if (std::erase_if(remembered,
                    [&](const IdeDiscoveryEntry& entry) { return keys.contains(keyOf(entry.projectRoot())); }) > 0)
    published_.rememberedIDEDiscoveryEntries.set(std::move(remembered));
  const auto knownBefore = knownIDEEntryIDs_.size();
  // Ids are normalised like paths here, so an id matches when its path form equals a retired root.
  std::erase_if(knownIDEEntryIDs_, [&](const std::string& id) { return keys.contains(keyOf(id)); });
  if (knownIDEEntryIDs_.size() != knownBefore) persistKnownIDEEntryIDs();
  neighbours_.forgetIDEPreferencesOfRoots(keys);
}

// Ids are stored trimmed, and the set is persisted once after the loop, only if it grew.
void DiscoveryController::rememberKnownIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  bool changed = false;
  for (const auto& entry : entries) {
    const auto id = text::trim(entry.id());
    if (!id.empty() && knownIDEEntryIDs_.insert(std::string(id)).second) changed = true;
  }
  if (changed) persistKnownIDEEntryIDs();
}

// Writes the whole set in place of the stored list, so removals persist as well as additions.
void DiscoveryController::persistKnownIDEEntryIDs() {
  context_.userDefaults().set("knownIDEEntryIDs",
                              std::vector<std::string>(knownIDEEntryIDs_.begin(), knownIDEEntryIDs_.end()));
}

// Trimmed as in rememberKnownIDEs; otherwise an id with surrounding blanks would not be found.
void DiscoveryController::forgetKnownIDEEntryID(const std::string& ideID) {
  if (knownIDEEntryIDs_.erase(std::string(text::trim(ideID))) > 0) persistKnownIDEEntryIDs();
}

namespace {
std::set<std::string> validatedProjectRootKeys(const std::vector<IdeDiscoveryEntry>& entries) {
  std::set<std::string> keys;
  for (const auto& entry : entries)
    if (auto key = keyOf(entry.projectRoot()); !key.empty()) keys.insert(std::move(key));
  return keys;
}
}  // namespace

// Complete coverage replaces the published set, even with an empty one; any other coverage can
// only add. Example: with A, B published and only B, C found, complete gives B, C and partial
// gives A, B, C.
void DiscoveryController::reconcileValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries,
                                                         IdeDiscoveryCoverage coverage) {
  const auto keys = validatedProjectRootKeys(ideMembershipCoordinator_.publishableEntries(entries));
  std::set<std::string> roots;
  if (coverage == IdeDiscoveryCoverage::complete) {
    roots = keys;
  } else {
    if (keys.empty()) return;
    roots = published_.validatedProjectRoots().value_or(std::set<std::string>());
    roots.insert(keys.begin(), keys.end());
  }
  // Projects being deleted are added back, so a complete discovery that no longer lists them does
  // not drop their roots while the deletion runs.
  const auto deleting = neighbours_.deletingProjectRootKeys();
  roots.insert(deleting.begin(), deleting.end());
  neighbours_.publishValidatedProjectRoots(std::move(roots));
}

// Adds only, and takes the entries as given, without the publishable filter that
// reconcileValidatedProjectRoots applies.
void DiscoveryController::addValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries) {
  const auto keys = validatedProjectRootKeys(entries);
  if (keys.empty()) return;
  auto roots = published_.validatedProjectRoots().value_or(std::set<std::string>());
  roots.insert(keys.begin(), keys.end());
  const auto deleting = neighbours_.deletingProjectRootKeys();
  roots.insert(deleting.begin(), deleting.end());
  neighbours_.publishValidatedProjectRoots(std::move(roots));
}

void DiscoveryController::removeValidatedProjectRoot(const std::string& projectRoot) {
  const auto key = keyOf(projectRoot);
  // If no set was ever published it stays absent; publishing an empty one would turn "not known
  // yet" into "none".
  if (key.empty() || !published_.validatedProjectRoots()) return;
  // Works on a copy and, unlike the two methods above, does not add the roots being deleted, so
  // the given root really leaves the set.
  auto roots = *published_.validatedProjectRoots();
  roots.erase(key);
  neighbours_.publishValidatedProjectRoots(std::move(roots));
}

}  // namespace velmora::mac
