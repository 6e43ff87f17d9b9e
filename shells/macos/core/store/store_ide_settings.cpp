// The Application settings the user chooses per IDE entry: the remembered environment (the IDE
// engine settings controller writes a new choice into the run configuration) and the
// reconciliation of the remembered Application and environment choices after every discovery.

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "store/app_store.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// The match is exact: a remembered Application that differs from the offered one only in letter
// case counts as not offered. Environments go through offeredSpelling instead, which ignores case.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first option equal to `name` ignoring case, in the option's own spelling.
std::optional<std::string> offeredSpelling(const std::vector<std::string>& options, std::string_view name) {
  for (const auto& option : options)
    if (unicode::caseInsensitiveEqual(option, name)) return option;
  return std::nullopt;
}

}  // namespace

// ---- Environment ----------------------------------------------------------------------------------

std::optional<std::string> AppStore::selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const {
  // The key includes the Application in effect, so changing the Application looks up a different
  // remembered environment instead of carrying the old one over.
  const auto key = IDEEnvironmentPreference::key(entry.id(), entry.projectRoot(),
                                                 entry.preferredApplicationName(selectedApplicationOverride(entry)));
  if (!key) return std::nullopt;
  const auto found = selectedIDEEnvironments().find(*key);
  if (found == selectedIDEEnvironments().end()) return std::nullopt;
  // A remembered value that is no longer offered reads as no choice, but stays stored until
  // reconcileIDEEnvironmentSelections removes it.
  return offeredSpelling(entry.environmentOptions(), found->second);
}

void AppStore::persistSelectedIDEEnvironments() { persistMap("selectedIDEEnvironments", selectedIDEEnvironments()); }

void AppStore::clearLegacyEnvironmentPreference(const IdeDiscoveryEntry& entry) {
  auto environments = IDEEnvironmentPreference::removingLegacySelection(selectedIDEEnvironments(), entry.id());
  if (environments == selectedIDEEnvironments()) return;
  selectedIDEEnvironments.set(std::move(environments));
  persistSelectedIDEEnvironments();
}

void AppStore::restartProcessPresentation() {
  processSnapshotRefreshCoordinator_.invalidate();
  processPresentation.set(OverviewProcessPresentation());
  setIsProcessTopologyAuthoritative(false);
  serverMemory_->reconcileServerMemoryMonitors(std::nullopt);
}

// ---- Reconciliation after discovery ----------------------------------------------------------------

void AppStore::reconcileIDEApplicationSelections() {
  auto applications = selectedIDEApplications();
  // Keeps each dropped name next to its entry, because the map no longer holds it when the
  // readiness invalidation below needs it.
  std::vector<std::pair<IdeDiscoveryEntry, std::string>> removed;
  for (const auto& entry : ideDiscoveryEntries()) {
    const auto found = applications.find(entry.id());
    if (found == applications.end() || contains(entry.selectableApplications(), found->second)) continue;
    // A choice is not judged while an environment save for the entry is pending. It stays in the
    // map, and a later reconciliation looks at it again.
    if (ideEngineSettings_->isEnvironmentSavePending(entry)) continue;
    // A server-start Build running with the remembered Application keeps it.
    if (activeAppOwnedBuildApplicationName(entry.projectRoot()) == found->second) continue;
    // The name is copied before the erase, which invalidates `found`.
    removed.emplace_back(entry, found->second);
    applications.erase(found);
  }
  if (removed.empty()) return;
  selectedIDEApplications.set(std::move(applications));
  persistSelectedIDEApplications();
  // Runs after the reduced map is published, so the preferred Application is worked out without
  // the dropped choice. The invalidation gets both the old name and the new one.
  for (const auto& [entry, name] : removed) {
    clearLegacyEnvironmentPreference(entry);
    scheduleServerReadinessInvalidation(entry, {name, entry.preferredApplicationName(selectedApplicationOverride(entry))});
  }
}

void AppStore::reconcileIDEEnvironmentSelections() {
  auto environments = selectedIDEEnvironments();
  for (const auto& entry : ideDiscoveryEntries()) {
    // Migration comes before the pruning loop, so a migrated choice passes the same checks as the
    // others.
    environments = IDEEnvironmentPreference::migratingLegacySelection(
        environments, entry.id(), entry.projectRoot(),
        entry.preferredApplicationName(selectedApplicationOverride(entry)), entry.environmentOptions());
    for (auto it = environments.begin(); it != environments.end();) {
      // Choices of other IDEs are skipped, so a key that belongs to none of the discovered entries
      // survives this pass.
      if (!IDEEnvironmentPreference::belongsToIDE(it->first, entry.id(), entry.projectRoot())) {
        ++it;
        continue;
      }
      const auto application = IDEEnvironmentPreference::applicationName(it->first);
      const auto option = offeredSpelling(entry.environmentOptions(), it->second);
      // A choice needs a readable Application in its key, that Application still selectable, and
      // an environment still offered.
      if (!application || !contains(entry.selectableApplications(), *application) || !option) {
        it = environments.erase(it);
        continue;
      }
      // Takes over the option's spelling: a stored "DEV" with "dev" on offer becomes "dev". That
      // alone makes the maps differ below and causes a save.
      it->second = *option;
      ++it;
    }
  }
  if (environments == selectedIDEEnvironments()) return;
  selectedIDEEnvironments.set(std::move(environments));
  persistSelectedIDEEnvironments();
}

}  // namespace velmora::mac
