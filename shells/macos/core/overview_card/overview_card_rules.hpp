#pragma once
// The overview page's and project card's pure rules: which controls a card shows in each state,
// the words of every tooltip, accessibility label, value and hint, and the number formats of its
// metrics. The Qt views only draw what these return, so every text is tested here without Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include "codex_routing/codex_session_presentation.hpp"
#include "engine_client/ide_discovery_disk_usage.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview/overview_resource_totals.hpp"
#include "overview/overview_server_controls.hpp"
#include "overview/project_runtime_status.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "support/url.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// What assistive technologies read for one control; tooltips use `help`.
struct OverviewControlTexts {
  std::string help;
  std::string accessibilityLabel;
  std::string accessibilityValue;
  std::string accessibilityHint;
  bool operator==(const OverviewControlTexts&) const = default;
};

// ---- Status dot and storage capsule ----------------------------------------------------------------

struct OverviewStorageLabel {
  std::string prefix;  // "Space" without a symbol; empty with a symbol or without a prefix
  bool showsSymbol = false;
  std::string value;  // "pending", "Space pending" or the size
  bool isPending = false;
  std::string help;
  std::string accessibilityLabel;
  bool operator==(const OverviewStorageLabel&) const = default;
};
OverviewStorageLabel storageLabel(const std::optional<IdeDiscoveryDiskUsage>& diskUsage, bool hasSymbol,
                                  bool showsPrefix, bool hidesGigabyteUnit);

// ---- Server lifecycle buttons ------------------------------------------------------------------------
enum class OverviewServerControlsChoice { nothing, applicationDropdown, standaloneButton, segmentedGroup };
OverviewServerControlsChoice serverControlsChoice(const OverviewServerLifecycleControlsState& state);

struct OverviewLifecycleButtonInputs {
  OverviewServerAction action = OverviewServerAction::start;
  bool isEnabled = false;
  bool isLoading = false;
  std::optional<std::string> overrideProgressTitle;
  std::optional<std::string> overrideHelpText;
  std::optional<std::string> overrideAccessibilityLabel;
  std::optional<std::string> disabledReason;
};
OverviewControlTexts lifecycleButtonTexts(const OverviewLifecycleButtonInputs& inputs);

// The primary (or standalone) button and the restart segment as the controls state describes them.
OverviewLifecycleButtonInputs primaryButtonInputs(const OverviewServerLifecycleControlsState& state,
                                                  bool isServerStopping);
OverviewLifecycleButtonInputs restartSegmentInputs(const OverviewServerLifecycleControlsState& state);
// The glyph of a restart segment ("arrow.clockwise") or of an action; "skull" for Force Stop.
std::string_view lifecycleGlyph(OverviewServerAction action);

// The tooltip of the whole group; none when the web segment replaces restart.
std::optional<std::string> serverControlsGroupHelp(const OverviewServerLifecycleControlsState& state,
                                                   const IdeDiscoveryEntry& entry, bool isServerRunning,
                                                   bool isServerStarting, bool isServerStopping,
                                                   bool replacesRestartWithWeb);

// The web segment: openable only for a credential-free loopback address, checked again on press.
bool isWebTargetOpenable(const std::optional<Url>& url, bool isControlEnabled);
OverviewControlTexts webSegmentTexts(bool isEnabled);

OverviewControlTexts applicationDropdownTexts(bool isEnabled, bool hasApplications);

// ---- IDE controls ----------------------------------------------------------------------------------
OverviewControlTexts openIDEButtonTexts(bool isEnabled, bool isOpening, bool isOpen,
                                        const std::string& disabledHelpText);
OverviewControlTexts closeIDEButtonTexts(const std::string& projectName, bool isEnabled, bool isClosing);
std::string copyFolderPathHelp(const std::string& projectName);
// The trimmed, standardised folder when it exists and is a directory; none otherwise (copy and
// reveal act only on such a folder).
std::optional<std::string> existingProjectFolder(std::string_view projectRoot);

// ---- Card decisions ----------------------------------------------------------------------------------
enum class OverviewStatusIndicator { buildInProgress, statusDot, refreshing };
OverviewStatusIndicator statusIndicator(bool isAuthoritativeBuildActive, bool isActionable);

bool showsOpenIDEControls(const IdeDiscoveryEntry& entry, bool isOpening, bool isOpen, bool isClosing);
bool canOpenIDE(const IdeDiscoveryEntry& entry, bool isClosing, bool isIDEOpenActionable);
std::string openIDEDisabledHelpText(bool isClosing, bool isIDEOpenActionable, bool isActionable);
bool usesCompactStorage(OverviewServerLifecycleControlsMode mode, bool hasServerEndpoint, bool hasMetricsSource,
                        bool hasInstallProgress);
// The endpoint keeps its port; its ready address is the browser target's, only while ready.
std::optional<OverviewServerEndpoint> cardServerEndpoint(const std::optional<OverviewServerEndpoint>& endpoint,
                                                         ProjectRuntimeStatus status,
                                                         const std::optional<Url>& browserTarget);

// ---- Fast Server Mode switch (the card's Application properties scope) ----------------------------
struct OverviewFastServerModeSwitch {
  bool isControllable = false;
  bool isInteractiveWrite = false;  // a write goes to the store (when not updating and it changes)
  OverviewControlTexts texts;
  std::optional<std::string> warningSummary;
  bool operator==(const OverviewFastServerModeSwitch&) const = default;
};
OverviewFastServerModeSwitch applicationPropertiesSwitch(const IdeDiscoveryEntry& entry,
                                                         const std::optional<IdeDiscoveryFastServerMode>& mode,
                                                         bool isEnabled, bool isUpdating, bool isInteractive);
// The Projects page's switch of the whole Fast Server Mode recipe.
OverviewFastServerModeSwitch fullOptimizationSwitch(const IdeDiscoveryEntry& entry,
                                                    const std::optional<IdeDiscoveryFastServerMode>& mode,
                                                    bool isEnabled, bool isUpdating, bool isInteractive);

// ---- Projects page controls built here (nothing places them yet) ------------------------------------
struct ProjectWebResourcesButtonPresentation {
  std::string title, systemImage;
  bool isEnabled = false, isLoading = false;
  std::string accessibilityTitle, accessibilityValue;
  bool operator==(const ProjectWebResourcesButtonPresentation&) const = default;
};
// None when hidden.
std::optional<ProjectWebResourcesButtonPresentation> webResourcesButtonPresentation(
    ProjectWebResourcesButtonState state);

// The Adaptive Memory switch: on for the lightweight profile.
OverviewControlTexts serverLaunchProfileSwitchTexts(bool isLightweight, const std::string& displayName);
// The profile a write asks for; none when it equals the current one.
std::optional<bool> serverLaunchProfileWrite(bool isLightweight, bool value);

// ---- Metrics ---------------------------------------------------------------------------------------
std::optional<std::string> cpuMetricLabel(const ProcessScanEntry& entry, bool roundsToWholePercent);
std::optional<std::string> memoryMetricLabel(const ProcessScanEntry& entry, bool hidesGigabyteUnit);

// ---- Runtime install row ---------------------------------------------------------------------------
std::string installProgressDetailText(const PortableRuntimeInstallProgress& progress);

// ---- Page ------------------------------------------------------------------------------------------
// More than one distinct project folder among the groups (totals never show for one project).
bool hasMultipleInstances(const std::vector<OverviewIDEGroup>& groups);
struct OverviewPageTotals {
  bool overall = false;
  std::vector<std::string> sectionIDs;  // the sections that show their own totals
  bool operator==(const OverviewPageTotals&) const = default;
};
OverviewPageTotals pageTotals(const std::vector<OverviewProductSection>& sections, OverviewResourceTotalsMode mode);
// Top margin: 0 under overall totals, 24 with sections, 12 for the empty state.
int pageTopMargin(bool hasSections, bool showsOverallTotals);

// Each card's Codex sessions: a session belongs to every project whose folder holds one of its
// folders (so to enclosing projects too), in the order of `sessions`.
std::map<std::string, std::vector<CodexSessionSummary>> codexSessionsByProjectID(
    const std::vector<OverviewProductSection>& sections, const std::vector<CodexSessionSummary>& sessions);
// Session cells beside a card of the measured height; 2 before the card was measured.
std::int64_t codexRailSessionSlots(const std::optional<double>& cardHeight);

// ---- Title editing ---------------------------------------------------------------------------------
// The edit in progress of one project's title, scoped by the entry id with the title it started
// from as baseline. A commit ends the edit and yields the text exactly as typed, only when it was
// changed, differs from the current title and the title did not change meanwhile (the store trims,
// and treats a blank title as removing the override).
class OverviewTitleDraft {
 public:
  void begin(const std::string& entryID, const std::string& confirmedTitle);
  bool isEditing(const std::string& entryID, const std::string& confirmedTitle) const;
  // Dropped unless editing this entry.
  void update(const std::string& entryID, const std::string& text);
  const std::string& value() const { return value_; }
  std::optional<std::string> takeCommit(const std::string& entryID, const std::string& confirmedTitle);
  void cancel() { scope_.reset(); }

 private:
  std::optional<std::string> scope_;
  std::string baseline_;
  std::string value_;
  bool changed_ = false;
};

}  // namespace velmora::mac
