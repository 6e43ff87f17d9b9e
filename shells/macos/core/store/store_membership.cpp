// Membership state around the discovery pass: the explicit roots sent with every discovery, the
// lists the pages read with the user's overrides applied, the known IDE ids, the retirement of
// per-IDE settings of projects that left, and the validated project roots given to Spotlight.

#include "ide_config/startup_presentation.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "spotlight/spotlight_indexing_controller.hpp"
#include "store/app_store.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
// Roots are compared in this normalized form, so two spellings of one path that normalize alike
// count as one project.
std::string keyOf(std::string_view root) { return OverviewProcessGrouping::normalizedProjectPath(root); }
}  // namespace

// The root identifies an entry when there is one. Without it the trimmed, lowercased id stands in:
// " Studio-1 " gives "studio-1".
std::string AppStore::ideKey(const IdeDiscoveryEntry& entry) {
  auto key = keyOf(entry.projectRoot());
  if (!key.empty()) return key;
  return unicode::lowercased(text::trim(entry.id()));
}

// The zero character cannot occur in a path, so it keeps the two parts apart: without it, "a" with
// "bc" and "ab" with "c" would give the same key. It is built by count because the literal "\0"
// would append nothing.
std::string AppStore::configurationScopeKey(const IdeDiscoveryEntry& entry) {
  return std::string(text::trim(entry.id())) + std::string(1, '\0') +
         OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

// The order of the sources is the order of the result, and a repeated root keeps its first place.
// Configured /a, pending /b and /a, and accepted /a and /c give /a, /b, /c.
std::vector<std::string> AppStore::membershipExplicitProjectRoots(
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

std::vector<IdeDiscoveryEntry> AppStore::withUserOverrides(std::vector<IdeDiscoveryEntry> entries) const {
  std::vector<IdeDiscoveryEntry> result;
  result.reserve(entries.size());
  for (const auto& entry : entries) {
    // The lookups ask the discovered `entry`, not `adjusted`, so one replaced name cannot
    // influence how the next is found.
    auto adjusted =
        entry.withApplicationName(entry.preferredApplicationName(idePreferences_->selectedApplicationOverride(entry)));
    adjusted = adjusted.withDisplayName(
        AccountDeviceSnapshotBuilder::instanceTitle(entry, idePreferences_->customIDEDisplayNames()));
    // A company name set by the user wins; the engine's name is used only when the user has none
    // for this id.
    const auto company = idePreferences_->customIDECompanyNames().find(entry.id());
    adjusted = adjusted.withCompanyName(company != idePreferences_->customIDECompanyNames().end()
                                            ? std::optional(company->second)
                                            : idePreferences_->engineCompanyName(entry));
    result.push_back(std::move(adjusted));
  }
  return result;
}

std::vector<IdeDiscoveryEntry> AppStore::overviewIDEs() const { return withUserOverrides(ideDiscoveryEntries()); }

std::vector<IdeDiscoveryEntry> AppStore::overviewPresentationIDEs() const {
  // The authority counts only if it was gained in the current membership generation. One that is
  // unset or from an earlier generation is passed to the merge as false.
  const bool authority = completeLocalMembershipAuthorityGeneration_ &&
                         *completeLocalMembershipAuthorityGeneration_ == ideMembershipGeneration_;
  return withUserOverrides(
      IDEStartupPresentation::mergedEntries(rememberedIDEDiscoveryEntries(), ideDiscoveryEntries(), authority));
}

std::vector<IdeDiscoveryEntry> AppStore::projectsIDEs() const {
  auto entries = IDEProjectPresentationPolicy::visibleEntries(ideDiscoveryEntries());
  std::set<std::string> keys;
  for (const auto& entry : entries) keys.insert(ideKey(entry));
  // A project being deleted stays in the list through its snapshot even when discovery no longer
  // shows it. The insert fails for a key already present, so a project still visible is not listed
  // twice.
  for (const auto& [key, snapshot] : projectDelete_->activeProjectDeleteSnapshots())
    if (keys.insert(key).second) entries.push_back(snapshot);
  // A null pointer means that no delete has fixed an order, and the canonical order applies.
  const auto* deleteOrder = projectDelete_->currentProjectDeletePresentationOrder();
  entries = deleteOrder ? IDEProjectPresentationPolicy::ordered(entries, *deleteOrder)
                        : IdeDiscoveryCanonicalOrdering::sorted(entries);
  return withUserOverrides(std::move(entries));
}

std::optional<IdeDiscoveryEntry> AppStore::exactIDEEntry(const std::string& projectRoot) const {
  const auto key = keyOf(projectRoot);
  if (key.empty()) return std::nullopt;
  std::optional<IdeDiscoveryEntry> found;
  for (const auto& entry : ideDiscoveryEntries()) {
    if (keyOf(entry.projectRoot()) != key) continue;
    // Two entries with the same root are ambiguous, so the answer is none rather than the first
    // match.
    if (found) return std::nullopt;
    found = entry;
  }
  return found;
}

// Entries are compared position by position, so the same entries in another order count as a
// change. The size check also keeps the index within `b`.
bool AppStore::ideEntriesHaveSameVisibleState(const std::vector<IdeDiscoveryEntry>& a,
                                              const std::vector<IdeDiscoveryEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].hasSameVisibleState(b[i])) return false;
  return true;
}

// Removes the traces of projects that left: continuity, remembered entries, known ids, names,
// Applications and power save modes. Apart from the continuity, each is written back only if
// something was removed from it.
void AppStore::retireRemovedIDEMembershipPresentationHints(const std::set<std::string>& rootKeys) {
  if (rootKeys.empty()) return;
  serverLifecycleMembershipContinuity_.retire(rootKeys);
  std::set<std::string> keys;
  for (const auto& key : rootKeys) keys.insert(keyOf(key));
  auto remembered = rememberedIDEDiscoveryEntries();
  if (std::erase_if(remembered,
                    [&](const IdeDiscoveryEntry& entry) { return keys.contains(keyOf(entry.projectRoot())); }) > 0)
    rememberedIDEDiscoveryEntries.set(std::move(remembered));
  const auto knownBefore = knownIDEEntryIDs_.size();
  // The id itself is normalized like a path, so it matches only if it reads as one of the removed
  // roots. The maps below are filtered by the same test on their keys.
  std::erase_if(knownIDEEntryIDs_, [&](const std::string& id) { return keys.contains(keyOf(id)); });
  if (knownIDEEntryIDs_.size() != knownBefore) persistKnownIDEEntryIDs();
  // Returns a filtered copy; comparing it with the current map decides whether to publish and
  // save.
  auto without = [&](const std::map<std::string, std::string>& map) {
    std::map<std::string, std::string> kept;
    for (const auto& [id, value] : map)
      if (!keys.contains(keyOf(id))) kept.emplace(id, value);
    return kept;
  };
  if (auto names = without(idePreferences_->customIDEDisplayNames());
      names != idePreferences_->customIDEDisplayNames()) {
    idePreferences_->customIDEDisplayNames.set(std::move(names));
    idePreferences_->persistCustomIDEDisplayNames();
  }
  if (auto applications = without(idePreferences_->selectedIDEApplications());
      applications != idePreferences_->selectedIDEApplications()) {
    idePreferences_->selectedIDEApplications.set(std::move(applications));
    idePreferences_->persistSelectedIDEApplications();
  }
  if (auto modes = without(idePreferences_->idePowerSaveModes()); modes != idePreferences_->idePowerSaveModes()) {
    idePreferences_->idePowerSaveModes.set(std::move(modes));
    idePreferences_->persistIDEPowerSaveModes();
  }
}

// Only adds ids; retireRemovedIDEMembershipPresentationHints takes them out. Blank ids are
// skipped, and the set is saved once at the end, if it grew.
void AppStore::rememberKnownIDEs(const std::vector<IdeDiscoveryEntry>& entries) {
  bool changed = false;
  for (const auto& entry : entries) {
    const auto id = text::trim(entry.id());
    if (!id.empty() && knownIDEEntryIDs_.insert(std::string(id)).second) changed = true;
  }
  if (changed) persistKnownIDEEntryIDs();
}

void AppStore::persistKnownIDEEntryIDs() {
  userDefaults_->set("knownIDEEntryIDs", std::vector<std::string>(knownIDEEntryIDs_.begin(), knownIDEEntryIDs_.end()));
}

std::set<std::string> AppStore::validatedProjectRootKeys(const std::vector<IdeDiscoveryEntry>& entries) const {
  std::set<std::string> keys;
  for (const auto& entry : entries)
    if (auto key = keyOf(entry.projectRoot()); !key.empty()) keys.insert(std::move(key));
  return keys;
}

// A complete pass replaces the published roots, while any other pass can only add, since a project
// it did not list may still exist. With /a and /b published and only /b found, a complete pass
// leaves /b and a partial one keeps both.
void AppStore::reconcileValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries,
                                              IdeDiscoveryCoverage coverage) {
  const auto keys = validatedProjectRootKeys(ideMembershipCoordinator_.publishableEntries(entries));
  std::set<std::string> roots;
  if (coverage == IdeDiscoveryCoverage::complete) {
    roots = keys;
  } else {
    // A partial pass without roots says nothing, so a set never published stays unset. A complete
    // pass without roots does publish an empty set.
    if (keys.empty()) return;
    roots = validatedProjectRoots().value_or(std::set<std::string>());
    roots.insert(keys.begin(), keys.end());
  }
  // The root of a project with an active delete snapshot stays published, even when a complete
  // pass no longer lists it.
  const auto deleting = projectDelete_->activeProjectDeleteSnapshotRootKeys();
  roots.insert(deleting.begin(), deleting.end());
  publishValidatedProjectRoots(std::move(roots));
}

// Takes the entries as given, without the publishable filter that reconcileValidatedProjectRoots
// applies, and keeps what is already published.
void AppStore::addValidatedProjectRoots(const std::vector<IdeDiscoveryEntry>& entries) {
  const auto keys = validatedProjectRootKeys(entries);
  if (keys.empty()) return;
  auto roots = validatedProjectRoots().value_or(std::set<std::string>());
  roots.insert(keys.begin(), keys.end());
  const auto deleting = projectDelete_->activeProjectDeleteSnapshotRootKeys();
  roots.insert(deleting.begin(), deleting.end());
  publishValidatedProjectRoots(std::move(roots));
}

// Does not add the roots of active deletes back, unlike the two methods above, so the root of a
// project still being deleted can be taken out here. Before a first publication there is nothing
// to remove.
void AppStore::removeValidatedProjectRoot(const std::string& projectRoot) {
  const auto key = keyOf(projectRoot);
  if (key.empty() || !validatedProjectRoots()) return;
  auto roots = *validatedProjectRoots();
  roots.erase(key);
  publishValidatedProjectRoots(std::move(roots));
}

// An unchanged set stops here and does not reach Spotlight again. An unset value is not equal to
// an empty set, so a first empty set is still published.
void AppStore::publishValidatedProjectRoots(std::set<std::string> roots) {
  if (validatedProjectRoots() && *validatedProjectRoots() == roots) return;
  validatedProjectRoots.set(roots);
  // The handler is held weakly; once the controller is gone, only the store's own value is
  // updated.
  if (auto controller = spotlightProjectDeletionLifecycleHandler.lock()) controller->setProjectRoots(roots);
}

}  // namespace velmora::mac
