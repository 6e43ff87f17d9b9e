#pragma once
// How Spotlight treats the user's Zedorizid workspaces: normal indexing, only the project folders
// excluded, or indexing off for the Data volume. The controller keeps the committed mode and the
// mode being applied, carries a change out through the system executors one operation at a time,
// checks the real system state when a system command fails, and keeps the project folders it
// excluded itself in line with the known project roots. Everything runs on the main actor; every
// failure ends in one error text, never in a failure of the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "spotlight/spotlight_indexing_preference.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

class SpotlightIndexingController : public std::enable_shared_from_this<SpotlightIndexingController> {
 public:
  struct Configuration {
    std::string modePreferenceKey = SpotlightIndexingPreference::modeKey;
    std::string legacyPreferenceKey = SpotlightIndexingPreference::defaultKey;
    std::string managedProjectRootsKey = SpotlightIndexingPreference::managedProjectRootsKey;
    std::shared_ptr<SpotlightIndexingCommandExecuting> executor;
    std::shared_ptr<SpotlightProjectExclusionExecuting> projectExclusionExecutor;
    bool isAvailable = false;
    bool projectExclusionsAreAvailable = false;
    // Without one, the executor when it also answers status queries.
    std::shared_ptr<SpotlightIndexingStatusQuerying> statusQuery;
  };

  // Reads the stored mode and managed roots; touches nothing of the system.
  static std::shared_ptr<SpotlightIndexingController> make(MainActor& actor, UserDefaults& userDefaults,
                                                           Configuration configuration);
  // The older form: the standard keys with `preferenceKey` as the legacy key, no project exclusions.
  static std::shared_ptr<SpotlightIndexingController> make(MainActor& actor, UserDefaults& userDefaults,
                                                           const std::string& preferenceKey,
                                                           std::shared_ptr<SpotlightIndexingCommandExecuting> executor,
                                                           bool isAvailable);
  ~SpotlightIndexingController();

  // Called before a published value changes (mode, busy, error text, pending mode, unresolved flag).
  std::function<void()> objectWillChange;

  SpotlightIndexingMode mode() const { return mode_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool isDisabled() const;
  bool projectExclusionsEnabled() const;
  std::optional<std::string> statusMessage() const;
  bool isAvailable() const { return isAvailable_; }
  bool projectExclusionsAreAvailable() const { return projectExclusionsAreAvailable_; }
  const SpotlightPaths& managedProjectRoots() const { return managedProjectRoots_; }
  const SpotlightPaths& knownProjectRoots() const { return knownProjectRoots_; }

  // Start a transition or a refresh and return at once.
  void setMode(SpotlightIndexingMode mode);
  void setDisabled(bool disabled);
  void setProjectExclusionsEnabled(bool enabled);
  void refreshSystemStatus();

  // Project exclusions.
  void setProjectRoots(const std::set<std::string>& roots);
  void requestProjectReconciliation();
  // Whether the app owned the root's exclusion (then removed before the deletion).
  Async<SpotlightResult<bool>> prepareForProjectDeletion(std::string root);
  Async<SpotlightResult<void>> restoreProjectExclusionAfterUnsuccessfulDeletion(std::string root, bool wasOwned);

  // The user-facing text of a failure for the desired mode.
  static std::string errorMessage(const SpotlightError& error, SpotlightIndexingMode desiredMode);
  static bool isSystemStatusErrorMessage(const std::optional<std::string>& text);

 private:
  SpotlightIndexingController(MainActor& actor, UserDefaults& userDefaults, Configuration configuration);

  using ProjectProblem = std::optional<SpotlightError>;
  Async<void> performModeTransition(SpotlightIndexingMode previous, SpotlightIndexingMode target, bool repairing);
  Async<SpotlightResult<ProjectProblem>> applyModeTransition(SpotlightIndexingMode previous,
                                                             SpotlightIndexingMode target, bool force);
  Async<void> resolveFailedModeTransition(SpotlightError error, SpotlightIndexingMode previous,
                                          SpotlightIndexingMode target, bool usedSystemControl);
  Async<void> performSystemStatusRefresh(std::shared_ptr<SpotlightIndexingStatusQuerying> query);
  Async<void> runProjectReconciliationLoop();
  Async<SpotlightResult<void>> reconcileProjectExclusions(SpotlightIndexingMode target);
  Async<SpotlightResult<SpotlightPaths>> normalizedExcludedPaths();
  Async<SpotlightResult<void>> ensureExcluded(bool wanted, std::string root);
  Async<SpotlightResult<void>> administratorCommand(bool settingDisabled);
  Async<SpotlightResult<void>> setExcluded(bool excluded, std::string root);

  bool transitionNeedsSystemControl(SpotlightIndexingMode from, SpotlightIndexingMode to) const;
  bool transitionNeedsProjectControl(SpotlightIndexingMode from, SpotlightIndexingMode to) const;
  std::optional<SpotlightIndexingMode> presentedMode() const;
  void commitMode(SpotlightIndexingMode mode);
  void markSystemStatusUnresolved(SpotlightIndexingSystemState state);
  void beginOperation();
  void endOperation();
  void storeManagedRoots();
  // Setters of the published values.
  void setMode_(SpotlightIndexingMode mode);
  void setBusy(bool busy);
  void setErrorMessage(std::optional<std::string> text);
  void setPendingMode(std::optional<SpotlightIndexingMode> mode);
  void setUnresolved(bool unresolved);

  MainActor& actor_;
  UserDefaults& userDefaults_;
  const std::string modePreferenceKey_, legacyPreferenceKey_, managedProjectRootsKey_;
  const std::shared_ptr<SpotlightIndexingCommandExecuting> executor_;
  const std::shared_ptr<SpotlightProjectExclusionExecuting> projectExclusionExecutor_;
  const std::shared_ptr<SpotlightIndexingStatusQuerying> statusQuery_;
  const bool isAvailable_;
  const bool projectExclusionsAreAvailable_;
  MainActorGate operationGate_;

  SpotlightIndexingMode mode_;
  bool isBusy_ = false;
  std::optional<std::string> errorMessage_;
  std::optional<SpotlightIndexingMode> pendingMode_;
  bool systemStatusIsUnresolved_ = false;
  SpotlightPaths knownProjectRoots_;
  SpotlightPaths managedProjectRoots_;
  SpotlightPaths preparedForDeletionRoots_;
  int activeOperationCount_ = 0;
  bool projectReconciliationRequested_ = false;
  bool projectReconciliationTaskRunning_ = false;
  std::shared_ptr<bool> projectReconciliationCancelled_ = std::make_shared<bool>(false);
  bool projectReconciliationOwnsError_ = false;
};

}  // namespace velmora::mac
