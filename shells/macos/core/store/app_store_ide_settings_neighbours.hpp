/*
 * Declares the adapters through which the IDE settings controllers reach the rest of the app. A
 * controller calls its own abstract Neighbours interface, and the matching adapter, nested in
 * AppStore and therefore able to use its private members, stands behind that interface. Each
 * adapter keeps nothing but a reference to the store, so whatever two controllers share, they
 * share through the store. Several queries recur under one name in more than one adapter, so a
 * change to what such a query means has to be checked in each of them.
 */
#pragma once
// The store's side of the neighbours of a project's IDE settings: Lightweight IDE, Minimal UI
// Theme, Fast Server Mode, the engine settings, maintenance, APD access, the per-IDE preferences
// and the server login. Only the store's own
// sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// Gives the lightweight mode controller its view of the IDEs and lets it open one. Apart from
// openIDE these are const queries, but that const is shallow: it protects the adapter's reference
// and not the store behind it.
class AppStore::LightweightIDENeighbours final : public LightweightIDEController::Neighbours {
 public:
  explicit LightweightIDENeighbours(AppStore& store) : store_(store) {}
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  // Returned by value, so the caller owns this list, whereas ideDiscoveryEntries hands out a
  // reference to a list that lives elsewhere. Copy from the latter before keeping an entry across
  // a change of the discovery result.
  std::vector<IdeDiscoveryEntry> projectsIDEs() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  // The origin is part of the question, so an answer obtained for one origin must not be reused
  // for another, even with the same project root.
  bool allowsProjectMutation(const std::string& projectRoot,
                             AppStoreAutomaticProjectMutationPolicy::Origin origin) const override;
  bool isIDEOpen(const IdeDiscoveryEntry& entry) const override;
  bool isIDEOpenOrCloseActive(const IdeDiscoveryEntry& entry) const override;
  void openIDE(const IdeDiscoveryEntry& entry) override;
  bool isProcessMonitoringActive() const override;
  IDEMembershipPass currentIDEMembershipPass() const override;

 private:
  // Not owned and never null, but it cannot be reseated either: the adapter must not be used after
  // the store is gone. The same holds for the other adapters here.
  AppStore& store_;
};

// Has no call that opens or changes anything: all its methods are const, and the theme controller
// uses them to learn about entries and what currently occupies a project.
class AppStore::MinimalUIThemeNeighbours final : public MinimalUIThemeController::Neighbours {
 public:
  explicit MinimalUIThemeNeighbours(AppStore& store) : store_(store) {}
  bool isIDEActionable(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> projectsIDEs() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool allowsProjectMutation(const std::string& projectRoot,
                             AppStoreAutomaticProjectMutationPolicy::Origin origin) const override;
  // Returns a struct with one flag per kind of work instead of a single yes or no, so the
  // controller can tell which activity is in the way. The flags describe the moment of the call
  // and have to be asked for again after a wait.
  MinimalUIThemeProjectActivity minimalUIThemeProjectActivity(const IdeDiscoveryEntry& entry) const override;

 private:
  AppStore& store_;
};

// The widest of these interfaces: besides queries about pending saves and server work, it lets the
// controller occupy the app's foreground command and run discovery refreshes.
class AppStore::FastServerModeNeighbours final : public FastServerModeController::Neighbours {
 public:
  explicit FastServerModeNeighbours(AppStore& store) : store_(store) {}
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const override;
  bool isPreparingForApplicationTermination() const override;
  // Not const, unlike the plain queries below it, so it should not be called as a harmless probe.
  // The action text travels with the call, which lets the receiver word its response for the
  // operation being attempted.
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool showsPendingApplicationSave(const IdeDiscoveryEntry& entry) override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const override;
  // The server checks here differ in scope: this one takes a lifecycle key,
  // isServerLifecycleOperationOwned takes a project root, and
  // isAnyServerTransitionOrSafetyCheckActive takes nothing and covers the whole app. The keys and
  // roots are all plain strings, so passing the wrong kind compiles and simply asks about
  // something else.
  bool isServerTransitionActive(const std::string& lifecycleKey) const override;
  bool isAnyServerTransitionOrSafetyCheckActive() const override;
  bool isServerSafetyCheckActive(const std::string& lifecycleKey) const override;
  bool isServerLifecycleOperationOwned(const std::string& projectRoot) const override;
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  // Expects the string that ideKey produces for an entry, not the entry's id or its project root.
  bool isIDEOpenCloseOrCloneActive(const std::string& ideKey) const override;
  void clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) override;
  bool isForegroundRunning() const override;
  void setForegroundRunning(bool running) override;
  void setForegroundTask(TaskHandle task) override;
  // Takes the handle of the task being released, so the receiver can tell it from a task that was
  // set afterwards.
  void releaseForegroundTask(const TaskHandle& task) override;
  void lifecycleExecutionChanged() override;
  bool isProcessMonitoringActive() const override;
  // This and the next three getters return references to strings held elsewhere. Copy them before
  // a co_await if the old value is needed for a comparison, since the text behind the reference
  // can change in the meantime.
  const std::string& ideDiscoverySignature() const override;
  const std::string& processPollingSignature() const override;
  const std::string& ideMembershipProjectRoot() const override;
  const std::string& ideMembershipApplicationName() const override;
  // The strings are taken by value because the work is asynchronous: a reference parameter could
  // outlive the caller's string once the operation suspends.
  Async<IDEMembershipRefreshResult> refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                           std::string applicationName, std::string signature) override;
  Async<ScannerRefreshResult> refreshIDEEnrichment(TaskHandle task, std::string signature) override;

 private:
  AppStore& store_;
};

// Serves the saves of VM arguments, port and environment. It has queries to ask before a save and
// notifications to send after one, such as vmArgumentsSavesChanged, portSavesChanged and
// environmentSavesChanged, for the parts of the app that depend on those values.
class AppStore::IDEEngineSettingsNeighbours final : public IDEEngineSettingsController::Neighbours {
 public:
  explicit IDEEngineSettingsNeighbours(AppStore& store) : store_(store) {}
  // An empty optional means no override, which is different from an override holding an empty
  // string. Test has_value rather than the text.
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  bool isOtherApplicationConfigurationChangeActive(const IdeDiscoveryEntry& entry) const override;
  bool isServerTransitionActive(const std::string& lifecycleKey) const override;
  void invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) override;
  void vmArgumentsSavesChanged() override;
  void refreshAfterVMArgumentsSave(const std::string& projectRoot, const std::string& applicationName) override;
  Async<void> refreshDiscoveryAfterSave(TaskHandle task) override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isServerOfEntryRunning(const IdeDiscoveryEntry& entry) const override;
  void invalidateAuthenticatedServerBrowser(const std::string& projectRoot,
                                            const std::string& applicationName) override;
  // Finding the path can fail, and the failure arrives as text in the expected, so the value may
  // be read only after checking it.
  std::expected<std::string, std::string> ideDiscoveryCachePath() const override;
  void publishExactIDEEntry(const IdeDiscoveryEntry& entry, const std::string& readinessApplication) override;
  void portSavesChanged() override;
  void environmentSavesChanged() override;
  std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const override;
  bool showsPendingApplicationSave(const IdeDiscoveryEntry& entry) override;
  void environmentSaved(const std::string& key, const std::string& option, const IdeDiscoveryEntry& entry,
                        const std::string& projectRoot, const std::string& applicationName) override;

 private:
  AppStore& store_;
};

// Lets maintenance mark the foreground command and individual build tasks as running. Unlike the
// Fast Server Mode interface it has no call to release a foreground task.
class AppStore::IDEMaintenanceNeighbours final : public IDEMaintenanceController::Neighbours {
 public:
  explicit IDEMaintenanceNeighbours(AppStore& store) : store_(store) {}
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string ideKey(const IdeDiscoveryEntry& entry) const override;
  // Takes a key, while the lightweight mode interface has a method of the same name taking an
  // entry. Obtain the key from ideKey above.
  bool isIDEOpenOrCloseActive(const std::string& ideKey) const override;
  bool isForegroundRunning() const override;
  void setForegroundRunning(bool running) override;
  void setForegroundTask(TaskHandle task) override;
  // Switches one task of one entry on or off. A caller that sends true needs a matching false on
  // each way out, including failure and cancellation, or the task goes on being reported as
  // active.
  void setProjectBuildTaskActive(const IdeDiscoveryEntry& entry, IDEProjectBuildTask task, bool active) override;
  void refreshProcessSnapshotAfterIDEStateChange() override;

 private:
  AppStore& store_;
};

// Consists of const queries alone: whether monitoring is wanted, whether the app is about to quit,
// and which projects may be changed automatically.
class AppStore::APDAccessNeighbours final : public APDAccessController::Neighbours {
 public:
  explicit APDAccessNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  bool isPreparingForApplicationTermination() const override;
  const AppStoreAutomaticProjectMutationPolicy::Exclusions& automaticProjectMutationExclusions() const override;
  bool allowsAutomaticProjectMutation(const std::string& projectRoot) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::vector<IdeDiscoveryEntry> enrichmentEntries() const override;

 private:
  AppStore& store_;
};

// Carries the effects of a changed preference outward: the Application choice, display and company
// names, and the monitoring overrides. The queries about pending saves and updates let the
// controller find out first whether other work is touching the same entry.
class AppStore::IDEPreferencesNeighbours final : public IDEPreferencesController::Neighbours {
 public:
  explicit IDEPreferencesNeighbours(AppStore& store) : store_(store) {}
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  bool isKnownIDEEntryID(const std::string& id) const override;
  bool automaticallyAppliesLightweightMode() const override;
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const override;
  bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const override;
  void invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) override;
  void reconcileSelectedProjectBuildAcceleratorPreload() override;
  // Passes the previous name as well as the new one, so the receiver can drop what belonged to the
  // old Application without having to remember it.
  void applicationSelectionChanged(const IdeDiscoveryEntry& entry, const std::string& previous,
                                   const std::string& selected) override;
  // An empty optional means that no such build is active; minimalUIThemeProjectActivity relies on
  // this by testing has_value.
  std::optional<std::string> activeAppOwnedBuildApplicationName(const std::string& projectRoot) const override;
  void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                           const std::vector<std::string>& applicationNames) override;
  void displayNameChanged() override;
  void companyNameChanged() override;
  bool scheduleAdaptiveMemoryReset(const IdeDiscoveryEntry& entry) override;
  // Hands the complete map over and reports failure as text. The notifications adapter has a call
  // of the same name without arguments, which runs the other way, into the preferences controller.
  std::expected<void, std::string> syncMonitoringCompanyOverrides(
      const std::map<std::string, std::string>& overrides) override;
  std::expected<void, std::string> syncMonitoringDetailedMessageOverrides(
      const std::map<std::string, bool>& overrides) override;
  std::expected<void, std::string> syncMonitoringNotificationDeliveryOverrides(
      const std::map<std::string, bool>& overrides) override;

 private:
  AppStore& store_;
};

// Lets the login settings have server readiness invalidated and then follow that work by scope.
class AppStore::IDELoginSettingsNeighbours final : public IDELoginSettingsController::Neighbours {
 public:
  explicit IDELoginSettingsNeighbours(AppStore& store) : store_(store) {}
  std::string configurationScopeKey(const IdeDiscoveryEntry& entry) const override;
  // Scheduling returns nothing, so progress is asked for here and failure in the next method. Both
  // take a scope string, for which configurationScopeKey supplies the key of an entry.
  bool isReadinessInvalidationPending(const std::string& scope) const override;
  bool hasReadinessInvalidationFailed(const std::string& scope) const override;
  void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                           const std::vector<std::string>& applicationNames) override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
