#pragma once
// The rules and texts of the detail page's settings and progress parts, without a toolkit: the
// Access surface's presence, the Lightweight IDE switch, the Workspace surface's Clone button and
// clone bar, the deletion progress, the SQL bundle rows and the database restore row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "runner/sql_generation_bundles.hpp"
#include "server_ops/database_restore.hpp"
#include "server_ops/sql_apply_status.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// The Access and IDE surfaces of the configuration section.
struct ProjectsAccessAndIDERules {
  enum class AccessSurface { absent, headerOnly, full };
  // Shown in full with selectable Applications or when no selection is needed; an APD project whose
  // access key is a manual step shows its header alone; otherwise there is no Access surface.
  static AccessSurface accessSurface(const IdeDiscoveryEntry& entry, bool needsApplicationSelection);
  // The APD Auto-sync switch in the Access header.
  static bool showsAPDAutoSync(const IdeDiscoveryEntry& entry);
  // The Plugins button: only with a project folder.
  static bool showsPlugins(const IdeDiscoveryEntry& entry);
  static bool canChangeLightweightIDE(bool isRunning, bool isOpeningIDE, bool isIDEOpen, bool isLightweightIDEUpdating,
                                      bool isClosingIDE) {
    return !isRunning && !isOpeningIDE && !isIDEOpen && !isLightweightIDEUpdating && !isClosingIDE;
  }
  // The switch's tooltip and hint: the unavailable help while the IDE is open.
  static std::string lightweightIDEHelp(bool isIDEOpen);
  // The row's warning: none while an update runs, else the trimmed message.
  static std::optional<std::string> lightweightIDEWarning(bool isUpdating, const std::optional<std::string>& message);
  static const std::string& apdHelpText();
  static const std::string& lightweightIDEHelpText();
  // The Studio build number the discovery reported, if any.
  static std::optional<std::string> discoveredIDEBuildNumber(const IdeDiscoveryEntry& entry);
};

// The performance cells' warnings and switches.
struct ProjectsPerformanceRules {
  // None while the switch is busy; else the stored message; else, for a switch that is on without
  // a selectable Application, why the accelerator is not fully active.
  static std::optional<std::string> buildAcceleratorWarning(bool isControlBusy, const std::optional<std::string>& message,
                                                            bool isApplicationSelectable, bool isOn);
  struct FastServerModeFacts {
    bool isRunning = false, isOpeningIDE = false, isClosingIDE = false, isEnvironmentSavePending = false,
         isApplicationPortSavePending = false, isApplicationVMArgumentsSavePending = false,
         isMinimalUIThemeUpdating = false, isRestoreInProgress = false;
  };
  // An open IDE does not block it.
  static bool isFastServerModeInteractive(const FastServerModeFacts& f) {
    return !f.isRunning && !f.isOpeningIDE && !f.isClosingIDE && !f.isEnvironmentSavePending &&
           !f.isApplicationPortSavePending && !f.isApplicationVMArgumentsSavePending && !f.isMinimalUIThemeUpdating &&
           !f.isRestoreInProgress;
  }
};

// The Workspace surface's Clone button.
struct ProjectsCloneButton {
  bool isCloning = false;
  std::optional<ProjectCloneProgressState> progress;
  bool hasProjectRoot = false;
  bool isRunning = false;
  bool isMinimalUIThemeUpdating = false;
  bool isRestoreInProgress = false;
  bool cancellationRequested() const { return progress && progress->isCancellationRequested; }
  std::string title() const;
  std::string systemImage() const { return isCloning ? "xmark" : "square.on.square"; }
  bool isEnabled() const;
  enum class Action { none, clone, cancel };
  Action action() const;
};

// The clone bar's caption and fraction (none: indeterminate).
struct ProjectsCloneProgressBarTexts {
  static std::string caption(const std::optional<ProjectCloneProgressState>& progress);
  static std::string accessibilityValue(const std::optional<ProjectCloneProgressState>& progress) {
    return progress ? progress->accessibilityValue() : "In progress";
  }
};

// The danger zone's deletion progress.
struct ProjectsDeleteProgressTexts {
  static std::string statusMessage(const ProjectDeleteProgressState& p);
  // "42% · 1,200 / 5,000 items": the percentage never grouped, the counts grouped.
  static std::optional<std::string> progressDetail(const ProjectDeleteProgressState& p);
  static std::string cancelAccessibilityLabel(const ProjectDeleteProgressState& p, const std::string& projectName);
  static bool canCancel(const ProjectDeleteProgressState& p) { return p.isCancellable && !p.isCancelling; }
  // Within 0 and 1; none: indeterminate.
  static std::optional<double> fraction(const ProjectDeleteProgressState& p);
};

// An integer with "," between groups of three digits.
std::string groupedDecimal(std::int64_t value);

// One SQL bundle row of the Database section.
struct ProjectsSQLFieldRow {
  const SQLGenerationCommandBundle* bundle = nullptr;
  std::string projectName;
  std::optional<SQLApplyJobStatus> status;
  bool isPreparingApply = false;
  std::optional<SQLGenerationRowState> generationState;
  bool isRunningCommand = false;
  bool canUseSQL = false;

  std::string variant() const;  // "nano" or "mini"
  std::string bundleDescription() const;
  bool isApplyActive() const { return status && isActive(status->phase); }
  bool isGenerating() const { return generationState && generationState->isActive(); }
  // Run SQL and Scripts.
  bool actionsEnabled() const {
    return canUseSQL && !isRunningCommand && !isApplyActive() && !isGenerating() && !isPreparingApply;
  }
  bool showsApplyStatus() const { return status && status->phase != SQLApplyJobPhase::notFound; }
  bool showsGeneratedScripts() const;
  std::string helpText() const;
  static std::string applyStatusText(const SQLApplyJobStatus& status);
  // The apply bar's value out of `totalScripts`; none without scripts or while not active.
  static std::optional<std::int64_t> applyProgressValue(const SQLApplyJobStatus& status);
};

// The Database section's restore row.
struct ProjectsRestoreRow {
  std::string projectName;
  std::optional<DatabaseRestoreRowState> state;
  bool isRunningCommand = false;
  bool canUseDatabase = false;
  std::optional<std::string> unavailableMessage;

  bool isActive() const { return state && state->isActive(); }
  bool canRestore(const std::string& draftPath) const;
  std::string helpText() const;
  static std::string remainingTimeText(const std::optional<std::uint64_t>& seconds);
  static std::int64_t clampedPercent(std::int64_t percent) { return percent < 0 ? 0 : percent > 100 ? 100 : percent; }
};

}  // namespace velmora::mac
