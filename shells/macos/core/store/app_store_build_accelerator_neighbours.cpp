/*
 * Lets the Build Accelerator controller and the agent guidance controller reach each other, and
 * the rest of the store, through their own Neighbours interfaces. Control runs both ways: guidance
 * reports what became of the accelerator's rule, and the accelerator schedules, cancels and
 * queries guidance syncs. A change to one forward can therefore lead a call back into the
 * controller that started it. Nothing is cached here, so answers reflect the store at the moment
 * of the call. The store's controllers are dereferenced unchecked and must exist before the first
 * call arrives.
 */
#include "store/app_store_build_accelerator_neighbours.hpp"

namespace velmora::mac {

// ---- Agent guidance ------------------------------------------------------------------------------

bool AppStore::AgentGuidanceNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

// Answered by the store itself. The accelerator's neighbours ask the same function, so both
// controllers get their verdict on a project root from one place.
bool AppStore::AgentGuidanceNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

std::optional<std::string> AppStore::AgentGuidanceNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

bool AppStore::AgentGuidanceNeighbours::isProjectDeletePending(const std::string& projectKey) const {
  return store_.projectDelete_->isProjectDeletePending(projectKey);
}

MinimalUIThemeProjectActivity AppStore::AgentGuidanceNeighbours::minimalUIThemeProjectActivity(
    const IdeDiscoveryEntry& entry) const {
  return store_.minimalUIThemeProjectActivity(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::AgentGuidanceNeighbours::overviewIDEs() const {
  return store_.discovery_->overviewIDEs();
}

// Works in two steps: discovery gives its overview rows, then its membership coordinator derives
// the entries to enrich from them. The accelerator's version below uses the same expression, so
// keep the two alike or the controllers will work on different sets of projects.
std::vector<IdeDiscoveryEntry> AppStore::AgentGuidanceNeighbours::enrichmentEntries() const {
  return store_.discovery_->ideMembershipCoordinator().enrichmentEntries(store_.discovery_->overviewIDEs());
}

bool AppStore::AgentGuidanceNeighbours::usesBuildAcceleratorByDefault() const {
  return store_.buildAccelerator_->usesBuildAcceleratorByDefault();
}

bool AppStore::AgentGuidanceNeighbours::isBuildAcceleratorForegroundOperationActive(
    const std::string& projectKey) const {
  return store_.buildAccelerator_->isBuildAcceleratorForegroundOperationActive(projectKey);
}

bool AppStore::AgentGuidanceNeighbours::isBuildAcceleratorMutationPending(const std::string& projectKey) const {
  return store_.buildAccelerator_->isBuildAcceleratorMutationPending(projectKey);
}

// The result has three states, and nullopt has to stay apart from false on its way through. A
// caller that tests only whether the optional holds a value would take false for a yes.
std::optional<bool> AppStore::AgentGuidanceNeighbours::adoptBuildAcceleratorGuidanceReport(
    const ApplicationAgentsGuidanceCatalogReport& catalog, const IdeDiscoveryEntry& entry) {
  return store_.buildAccelerator_->adoptBuildAcceleratorGuidanceReport(catalog, entry);
}

// The names change at this border: what guidance calls the Build Accelerator rule is the guidance
// rule on the accelerator's side.
bool AppStore::AgentGuidanceNeighbours::hasConfirmedBuildAcceleratorRule(const std::string& projectKey) const {
  return store_.buildAccelerator_->hasConfirmedGuidanceRule(projectKey);
}

void AppStore::AgentGuidanceNeighbours::forgetBuildAcceleratorRule(const std::string& projectKey) {
  store_.buildAccelerator_->forgetGuidanceRule(projectKey);
}

void AppStore::AgentGuidanceNeighbours::showBuildAcceleratorRuleMessage(const IdeDiscoveryEntry& entry,
                                                                        const std::string& diagnostic) {
  store_.buildAccelerator_->showGuidanceRuleMessage(entry, diagnostic);
}

void AppStore::AgentGuidanceNeighbours::showBuildAcceleratorRuleAwaitingVerification(const std::string& projectKey) {
  store_.buildAccelerator_->showGuidanceRuleAwaitingVerification(projectKey);
}

void AppStore::AgentGuidanceNeighbours::buildAcceleratorRuleSynced(const IdeDiscoveryEntry& entry, bool state) {
  store_.buildAccelerator_->guidanceRuleSynced(entry, state);
}

// A rule that was read takes another path than a synced one: it goes straight to a scheduled
// profile update with the given state. Both trailing flags are fixed to false here, so guidance
// has no way to set them.
void AppStore::AgentGuidanceNeighbours::buildAcceleratorRuleRead(const IdeDiscoveryEntry& entry, bool state) {
  store_.buildAccelerator_->scheduleBuildAcceleratorProfileUpdate(entry, state, false, false);
}

// Not a coroutine itself: it moves the task handle and the entry into the controller's call and
// returns that Async as it is, so the caller awaits the controller's own result.
Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>
AppStore::AgentGuidanceNeighbours::performBuildAcceleratorMutation(TaskHandle task, bool enabled,
                                                                   IdeDiscoveryEntry entry, bool dryRun) {
  return store_.buildAccelerator_->performBuildAcceleratorMutation(std::move(task), enabled, std::move(entry), dryRun);
}

// ---- The Build Accelerator -----------------------------------------------------------------------

std::vector<IdeDiscoveryEntry> AppStore::BuildAcceleratorNeighbours::projectsIDEs() const {
  return store_.discovery_->projectsIDEs();
}

std::vector<IdeDiscoveryEntry> AppStore::BuildAcceleratorNeighbours::overviewIDEs() const {
  return store_.discovery_->overviewIDEs();
}

std::vector<IdeDiscoveryEntry> AppStore::BuildAcceleratorNeighbours::enrichmentEntries() const {
  return store_.discovery_->ideMembershipCoordinator().enrichmentEntries(store_.discovery_->overviewIDEs());
}

std::optional<std::string> AppStore::BuildAcceleratorNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

bool AppStore::BuildAcceleratorNeighbours::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  return store_.ideLogin_->isLoginConfigurationReady(entry);
}

bool AppStore::BuildAcceleratorNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.discovery_->isIDEActionable(entry);
}

bool AppStore::BuildAcceleratorNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

// An IDE counts as busy if the session concern says it is open, has an open operation active, or
// lists its ideKey among those being closed. The tests stop at the first true. For an IDE that is
// no longer open and has no open operation, but whose key is still in the closing set, they give
// false, false, true, so the answer is true.
bool AppStore::BuildAcceleratorNeighbours::isIDEOpenOpeningOrClosing(const IdeDiscoveryEntry& entry) const {
  return store_.ideSessions_->isIDEOpen(entry) || store_.ideSessions_->isIDEOpenOperationActive(entry) ||
         store_.ideSessions_->closingIDEKeys().contains(ideKey(entry));
}

bool AppStore::BuildAcceleratorNeighbours::isProjectDeletePending(const std::string& projectKey) const {
  return store_.projectDelete_->isProjectDeletePending(projectKey);
}

// Reads the flag live, so a caller that asks again after a suspension sees a termination that
// began in the meantime.
bool AppStore::BuildAcceleratorNeighbours::isPreparingForApplicationTermination() const {
  return store_.isPreparingForApplicationTermination_;
}

bool AppStore::BuildAcceleratorNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

MinimalUIThemeProjectActivity AppStore::BuildAcceleratorNeighbours::projectActivity(
    const IdeDiscoveryEntry& entry) const {
  return store_.minimalUIThemeProjectActivity(entry);
}

bool AppStore::BuildAcceleratorNeighbours::isGuidanceSyncRunning(const std::string& projectKey) const {
  return store_.agentGuidance_->isApplicationAgentsGuidanceSyncRunning(projectKey);
}

void AppStore::BuildAcceleratorNeighbours::scheduleGuidanceSync(const IdeDiscoveryEntry& entry, bool force) {
  store_.agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, force);
}

void AppStore::BuildAcceleratorNeighbours::forgetGuidanceSyncSignatures() {
  store_.agentGuidance_->forgetApplicationAgentsGuidanceSyncSignatures();
}

void AppStore::BuildAcceleratorNeighbours::cancelGuidanceSync(const std::string& projectKey, bool clearConfirmation) {
  store_.agentGuidance_->cancelApplicationAgentsGuidanceSync(projectKey, clearConfirmation);
}

void AppStore::BuildAcceleratorNeighbours::cancelAllGuidanceSyncs() {
  store_.agentGuidance_->cancelAllApplicationAgentsGuidanceSyncs();
}

std::set<std::string> AppStore::BuildAcceleratorNeighbours::projectKeysWithGuidanceSyncWork() const {
  return store_.agentGuidance_->projectKeysWithSyncWork();
}

// Declared non-const, unlike isGuidanceSyncRunning, so treat it as an action and not as a query
// that can be repeated freely.
bool AppStore::BuildAcceleratorNeighbours::takePendingGuidanceSync(const std::string& projectKey) {
  return store_.agentGuidance_->takePendingApplicationAgentsGuidanceSync(projectKey);
}

// Turns the guidance controller's target into the accelerator's own GuidanceTarget, so the
// accelerator need not handle the guidance type. On failure the error is passed on and no partial
// target is built.
std::expected<BuildAcceleratorController::GuidanceTarget, std::string>
AppStore::BuildAcceleratorNeighbours::guidanceTarget(const IdeDiscoveryEntry& entry) const {
  const auto target = store_.agentGuidance_->applicationAgentsGuidanceTarget(entry);
  if (!target) return std::unexpected(target.error());
  // The three values are matched by position, so their order must follow the declaration of
  // GuidanceTarget.
  return BuildAcceleratorController::GuidanceTarget{target->projectRoot, target->applicationName, target->ideAppPath};
}

}  // namespace velmora::mac
