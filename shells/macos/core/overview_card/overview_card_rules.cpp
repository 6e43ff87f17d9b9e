/*
 * Turns states and entries computed elsewhere into the texts, switches and layout choices of an
 * overview card. For the server buttons, serverControlsChoice picks the layout,
 * primaryButtonInputs and restartSegmentInputs collect the overrides, and lifecycleButtonTexts
 * resolves them against the default texts. Most functions depend only on their arguments;
 * existingProjectFolder also asks the file system. OverviewTitleDraft is the part with memory and
 * expects begin before update and takeCommit.
 */
#include "overview_card/overview_card_rules.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "server_ops/authenticated_server_target.hpp"
#include "support/project_paths.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Returns an owned copy, so the result does not depend on how long the viewed text lives.
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

const char* kForceStopServer = "Force stop server";

}  // namespace

OverviewStorageLabel storageLabel(const std::optional<IdeDiscoveryDiskUsage>& diskUsage, bool hasSymbol,
                                  bool showsPrefix, bool hidesGigabyteUnit) {
  OverviewStorageLabel label;
  // With neither a size nor a symbol the value itself reads "Space pending", so a prefix would say
  // "Space" twice.
  const bool prefixed = diskUsage || hasSymbol;
  if (showsPrefix && prefixed) {
    label.showsSymbol = hasSymbol;
    if (!hasSymbol) label.prefix = "Space";
  }
  if (diskUsage) {
    // Only the visible value follows hidesGigabyteUnit; the spoken label leaves the size formatter
    // at its defaults.
    label.value = IdeDiscoveryDiskUsage::storageSizeLabel(diskUsage->usedBytes, hidesGigabyteUnit, false);
    label.accessibilityLabel = "IDE folder size: " + IdeDiscoveryDiskUsage::storageSizeLabel(diskUsage->usedBytes);
  } else {
    label.isPending = true;
    label.value = hasSymbol ? "pending" : "Space pending";
    label.accessibilityLabel = "IDE folder size will appear after discovery finishes";
  }
  // Beside a symbol the help only names what the symbol means; without one it repeats the full
  // spoken sentence.
  label.help = hasSymbol ? "Space" : label.accessibilityLabel;
  return label;
}

OverviewServerControlsChoice serverControlsChoice(const OverviewServerLifecycleControlsState& state) {
  switch (state.mode) {
    case OverviewServerLifecycleControlsMode::applicationDropdown:
      return OverviewServerControlsChoice::applicationDropdown;
    case OverviewServerLifecycleControlsMode::lifecycleActions:
      // Tested before restartVisible, so the restart segment does not appear without a primary
      // button.
      if (!state.primaryAction) return OverviewServerControlsChoice::nothing;
      return state.restartVisible ? OverviewServerControlsChoice::segmentedGroup
                                  : OverviewServerControlsChoice::standaloneButton;
    case OverviewServerLifecycleControlsMode::hidden:
      break;
  }
  return OverviewServerControlsChoice::nothing;
}

// An override wins over the default text of the action. The progress title counts only while
// loading, the help and label overrides only when not loading.
OverviewControlTexts lifecycleButtonTexts(const OverviewLifecycleButtonInputs& in) {
  const auto& t = texts(in.action);
  OverviewControlTexts out;
  // While loading, the value reads "In progress" even if a disabled reason is set; the reason
  // still reaches the hint below.
  if (in.isLoading) {
    out.help = in.overrideProgressTitle.value_or(std::string(t.progressTitle));
    out.accessibilityLabel = out.help;
    out.accessibilityValue = "In progress";
  } else {
    out.help = in.overrideHelpText.value_or(std::string(t.helpText));
    out.accessibilityLabel = in.overrideAccessibilityLabel.value_or(accessibilityLabel(in.action));
    // A reason takes precedence over isEnabled, so "Ready" appears only for an enabled button
    // without one.
    out.accessibilityValue = in.disabledReason ? *in.disabledReason : (in.isEnabled ? "Ready" : "Unavailable");
  }
  out.accessibilityHint = in.disabledReason.value_or("");
  return out;
}

OverviewLifecycleButtonInputs primaryButtonInputs(const OverviewServerLifecycleControlsState& state,
                                                  bool isServerStopping) {
  OverviewLifecycleButtonInputs in;
  // Start is a mere filler when there is no primary action; serverControlsChoice shows no button
  // in that case.
  in.action = state.primaryAction.value_or(OverviewServerAction::start);
  in.isEnabled = state.primaryEnabled;
  // The first test is needed because two empty optionals compare equal, which would show progress
  // for a button that has no action.
  in.isLoading = state.primaryAction && state.inProgressAction == state.primaryAction;
  in.disabledReason = state.primaryActionDisabledReason;
  // A disabled reason displaces the force stop help, but the spoken label below still names force
  // stop while the server is stopping.
  if (state.primaryActionDisabledReason)
    in.overrideHelpText = state.primaryActionDisabledReason;
  else if (isServerStopping)
    in.overrideHelpText = kForceStopServer;
  if (isServerStopping) in.overrideAccessibilityLabel = kForceStopServer;
  return in;
}

OverviewLifecycleButtonInputs restartSegmentInputs(const OverviewServerLifecycleControlsState& state) {
  const auto& restart = texts(state.restartPresentation);
  const bool reload = state.restartPresentation == OverviewServerRestartPresentation::reload;
  OverviewLifecycleButtonInputs in;
  in.action = OverviewServerAction::restart;
  in.isEnabled = state.restartEnabled;
  // An empty inProgressAction compares unequal to a plain value, so no separate check is needed
  // here.
  in.isLoading = state.inProgressAction == OverviewServerAction::restart;
  in.overrideProgressTitle = reload ? "Reloading" : "Restarting";
  // The disabled reason replaces the help here and is also passed on as disabledReason, which
  // lifecycleButtonTexts uses for the value and the hint.
  in.overrideHelpText = state.restartActionDisabledReason.value_or(reload ? "Reload server after safety check"
                                                                          : "Restart server after safety check");
  in.overrideAccessibilityLabel = std::string(restart.accessibilityLabel);
  in.disabledReason = state.restartActionDisabledReason;
  return in;
}

// The skull replaces the table's image for force stop; the other actions keep the image from their
// texts.
std::string_view lifecycleGlyph(OverviewServerAction action) {
  if (action == OverviewServerAction::forceStop) return "skull";
  return texts(action).systemImage;
}

std::optional<std::string> serverControlsGroupHelp(const OverviewServerLifecycleControlsState& state,
                                                   const IdeDiscoveryEntry& entry, bool isServerRunning,
                                                   bool isServerStarting, bool isServerStopping,
                                                   bool replacesRestartWithWeb) {
  // With Web in place of restart the group has no help of its own, not even a disabled reason.
  if (replacesRestartWithWeb) return std::nullopt;
  if (state.primaryAction) {
    // The reason of the primary action comes first and that of restart second. If stop is allowed
    // but restart is blocked, the group shows why restart is blocked. Without a primary action
    // both reasons are passed over.
    const auto& own = *state.primaryAction == OverviewServerAction::restart ? state.restartActionDisabledReason
                                                                            : state.primaryActionDisabledReason;
    if (own) return own;
    if (state.restartActionDisabledReason) return state.restartActionDisabledReason;
  }
  if (state.mode == OverviewServerLifecycleControlsMode::applicationDropdown)
    return entry.selectableApplications().empty() ? "No Applications discovered" : "Choose Application";
  // Stopping is tested before starting and running because the three flags arrive separately and
  // may overlap. A server that is still running while it stops gets the force stop text.
  if (isServerStopping) return kForceStopServer;
  if (isServerStarting)
    return state.restartPresentation == OverviewServerRestartPresentation::reload ? "Stop or reload server startup"
                                                                                  : "Stop or restart server startup";
  if (isServerRunning) return "Stop and restart check server-log safety before running";
  return "Start server for " + entry.displayName();
}

bool isWebTargetOpenable(const std::optional<Url>& url, bool isControlEnabled) {
  // The test of url must precede its dereference. A present URL still has to pass the check for a
  // loopback address without credentials.
  return isControlEnabled && url && AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(*url);
}

OverviewControlTexts webSegmentTexts(bool isEnabled) {
  // The values are positional: help, label, value and hint, in the same order as in the switch
  // functions below.
  return {"Web", "Web", isEnabled ? "Opens in the default browser" : "Server page unavailable", ""};
}

OverviewControlTexts applicationDropdownTexts(bool isEnabled, bool hasApplications) {
  const bool usable = isEnabled && hasApplications;
  return {usable ? "Choose Application" : "No Applications discovered", "Choose Application",
          usable ? "Ready" : "Unavailable", ""};
}

OverviewControlTexts openIDEButtonTexts(bool isEnabled, bool isOpening, bool isOpen,
                                        const std::string& disabledHelpText) {
  OverviewControlTexts out;
  if (isOpening) {
    out.help = isOpen ? "Focusing IntelliJ IDEA" : "Opening IntelliJ IDEA";
    out.accessibilityValue = isOpen ? "Focusing" : "Opening";
  } else {
    // The caller's text is used only when the button is neither opening nor enabled. An open IDE
    // still reports "Opened" as its value, even if the button is disabled.
    out.help = isEnabled ? (isOpen ? "Focus IntelliJ IDEA" : "Open in IntelliJ IDEA") : disabledHelpText;
    out.accessibilityValue = isOpen ? "Opened" : (isEnabled ? "Ready" : "Unavailable");
  }
  out.accessibilityLabel = out.help;
  return out;
}

OverviewControlTexts closeIDEButtonTexts(const std::string& projectName, bool isEnabled, bool isClosing) {
  OverviewControlTexts out;
  // Disabled is tested before closing, and the value below follows the same order so that both
  // texts agree. A disabled button reads as unavailable even while isClosing is set.
  if (!isEnabled)
    out.help = "Close IntelliJ IDEA is unavailable while another command is running";
  else if (isClosing)
    out.help = "Closing IntelliJ IDEA for " + projectName;
  else
    out.help = "Close IntelliJ IDEA for " + projectName;
  out.accessibilityLabel = out.help;
  out.accessibilityValue = !isEnabled ? "Unavailable" : (isClosing ? "Closing" : "Ready");
  return out;
}

std::string copyFolderPathHelp(const std::string& projectName) { return "Copy folder path for " + projectName; }

// Gives the normalised path only if it names a directory at this moment; the folder may still
// vanish before the caller uses it.
std::optional<std::string> existingProjectFolder(std::string_view projectRoot) {
  const std::string root = trimmed(projectRoot);
  if (root.empty()) return std::nullopt;
  std::string path = normalizedProjectPath(root);
  std::error_code error;
  // The overload with an error code returns false instead of throwing, so a missing or unreadable
  // path ends as no folder.
  if (path.empty() || !std::filesystem::is_directory(path, error)) return std::nullopt;
  return path;
}

OverviewStatusIndicator statusIndicator(bool isAuthoritativeBuildActive, bool isActionable) {
  // A running build wins over the refreshing state, so it stays visible even when the card is not
  // actionable.
  if (isAuthoritativeBuildActive) return OverviewStatusIndicator::buildInProgress;
  return isActionable ? OverviewStatusIndicator::statusDot : OverviewStatusIndicator::refreshing;
}

bool showsOpenIDEControls(const IdeDiscoveryEntry& entry, bool isOpening, bool isOpen, bool isClosing) {
  // An IDE that is opening, open or closing keeps its controls visible even if the entry has a
  // blank project root.
  return !trimmed(entry.projectRoot()).empty() || isOpening || isOpen || isClosing;
}

bool canOpenIDE(const IdeDiscoveryEntry& entry, bool isClosing, bool isIDEOpenActionable) {
  return !isClosing && isIDEOpenActionable && !trimmed(entry.projectRoot()).empty();
}

// Follows the conditions of canOpenIDE and is meant for a button that function refused. Once
// closing and a non-actionable IDE are ruled out, a blank project root is the only cause left,
// hence "Project unavailable".
std::string openIDEDisabledHelpText(bool isClosing, bool isIDEOpenActionable, bool isActionable) {
  if (isClosing) return "IDE is closing";
  if (isIDEOpenActionable) return "Project unavailable";
  if (isActionable) return "Another operation is running for this project";
  return "Refreshing project information";
}

bool usesCompactStorage(OverviewServerLifecycleControlsMode mode, bool hasServerEndpoint, bool hasMetricsSource,
                        bool hasInstallProgress) {
  // All four conditions must hold; a single endpoint, metrics source or install progress is enough
  // to leave the compact form.
  return mode == OverviewServerLifecycleControlsMode::hidden && !hasServerEndpoint && !hasMetricsSource &&
         !hasInstallProgress;
}

std::optional<OverviewServerEndpoint> cardServerEndpoint(const std::optional<OverviewServerEndpoint>& endpoint,
                                                         ProjectRuntimeStatus status,
                                                         const std::optional<Url>& browserTarget) {
  if (!endpoint) return std::nullopt;
  // The port is kept for every status, while the link is added only when the server is ready. A
  // server that is merely running shows its port without a link.
  OverviewServerEndpoint out{endpoint->port, std::nullopt};
  if (status == ProjectRuntimeStatus::ready && browserTarget) out.readyURL = browserTarget;
  return out;
}

// Unlike fullOptimizationSwitch, this does not ask whether the runtime supports configuration. A
// PolicyCenter project and isInteractive are enough, even when no mode is known.
OverviewFastServerModeSwitch applicationPropertiesSwitch(const IdeDiscoveryEntry& entry,
                                                         const std::optional<IdeDiscoveryFastServerMode>& mode,
                                                         bool isEnabled, bool isUpdating, bool isInteractive) {
  const bool pc = entry.isPolicyCenter();
  const bool canSafelyDisable =
      pc && (isEnabled || (mode && (mode->boostPropertyEnabled || mode->skipValidationPropertyEnabled)));
  OverviewFastServerModeSwitch out;
  // The Application properties scope is always configurable.
  out.isControllable = isInteractive && (pc || canSafelyDisable);
  out.isInteractiveWrite = isInteractive && (pc || canSafelyDisable);
  const std::string& name = entry.displayName();
  const std::string details =
      "\nChanges:\n\u2022 -Dgw.pm.skipvalidation: skips Product Model verification for the selected Application.\n"
      "\u2022 -Dgw.pm.boost: enables Product Model bulk loading for the selected Application.";
  // Only a mismatch warns: boost on with skip validation off, or the reverse. Both on or both off
  // is a consistent state.
  if (mode && mode->boostPropertyEnabled != mode->skipValidationPropertyEnabled)
    out.warningSummary =
        "Fast Server Mode Application properties are only partially configured. Both -Dgw.pm.skipvalidation and "
        "-Dgw.pm.boost must have the same state.";
  std::string help, hint;
  // Updating is tested first, so its text wins even when the switch cannot be operated meanwhile.
  if (isUpdating) {
    help = "Updating Application properties for " + name + "\u2026";
    hint = "Wait for the Application properties update to finish.";
  } else if (out.isControllable) {
    help = "Overview lightning properties for " + name;
    hint = "Sets gw.pm.skipvalidation and gw.pm.boost together in the selected Application XML.";
  } else if (pc) {
    help = "Application properties are temporarily unavailable while this project or another command is running.";
    hint = "Wait for the current project action or Application configuration save.";
  } else {
    help = "Overview lightning properties are available only for PolicyCenter projects.";
    hint = "Available only for PolicyCenter projects.";
  }
  if (pc) {
    help += details;
    hint += details;
  }
  // Added after the change list so that the warning ends the hint.
  if (out.warningSummary) hint += "\nWarning: " + *out.warningSummary;
  std::string value = isUpdating ? "Updating" : (out.isControllable ? (isEnabled ? "On" : "Off") : "Unavailable");
  if (out.warningSummary) value += ", Warning";
  out.texts = {help, "Overview lightning properties", value, hint};
  return out;
}

OverviewFastServerModeSwitch fullOptimizationSwitch(const IdeDiscoveryEntry& entry,
                                                    const std::optional<IdeDiscoveryFastServerMode>& mode,
                                                    bool isEnabled, bool isUpdating, bool isInteractive) {
  const bool pc = entry.isPolicyCenter();
  const bool configurable = mode && mode->supportsConfiguration();
  // The second way to a working switch: a recipe that is already on can be turned off even though
  // configuration is not supported. With isEnabled true and boostPropertyEnabled set this holds;
  // with isEnabled false it does not, so the recipe cannot be turned on this way.
  const bool canSafelyDisable = pc && isEnabled && mode &&
                                (mode->projectRecipeEnabled || mode->fullyOptimized || mode->boostPropertyEnabled ||
                                 mode->skipValidationPropertyEnabled);
  OverviewFastServerModeSwitch out;
  out.isControllable = isInteractive && ((pc && configurable) || canSafelyDisable);
  out.isInteractiveWrite = out.isControllable;
  const std::string& name = entry.displayName();
  const std::string partial =
      "Fast Server Mode Application properties are only partially configured. Both -Dgw.pm.skipvalidation and "
      "-Dgw.pm.boost must have the same state.";
  if (mode) {
    const auto own = mode->warningSummary();
    // With equal properties the mode's own warning stands, and it may be empty. On a mismatch the
    // partial warning must appear exactly once: alone if the mode has none, not repeated if the
    // mode's text contains it, and otherwise on a line before the mode's text.
    if (mode->boostPropertyEnabled == mode->skipValidationPropertyEnabled)
      out.warningSummary = own;
    else if (!own)
      out.warningSummary = partial;
    else if (own->find(partial) != std::string::npos)
      out.warningSummary = own;
    else
      out.warningSummary = partial + "\n" + *own;
  }
  // Empty for other products, so appending it to the hint below changes nothing there. Without a
  // mode a general description takes the place of the effect summary.
  const std::string details =
      pc ? "\nChanges:\n" + (mode ? mode->effectSummary()
                                  : std::string("\u2022 Skips Product Model Verification and enables Product Model "
                                                "bulk-loading boost."))
         : std::string();
  std::string help, hint;
  bool withDetails = true;
  if (isUpdating) {
    // Here isEnabled is read as the state being moved to: true gives "Enabling", false
    // "Disabling".
    help = std::string(isEnabled ? "Enabling" : "Disabling") + " Fast Server Mode for " + name + "\u2026";
    hint = "Wait for the Fast Server Mode update to finish.";
  } else if (canSafelyDisable && !configurable) {
    help = "Turn off the complete active Fast Server Mode recipe for " + name +
           ", including its Application properties and managed project changes. Capability inspection is currently "
           "unavailable.";
    hint =
        "Restores the complete active Fast Server Mode recipe, including its Application properties and managed "
        "project changes, without requiring JAR capability inspection.";
  } else if (out.isControllable) {
    help = "Fast Server Mode for " + name;
    hint = "Toggles the listed Fast Server Mode changes.";
  } else if (!pc) {
    help = "Fast Server Mode is available only for PolicyCenter projects.";
    hint = "Available only for PolicyCenter projects.";
    withDetails = false;
  } else if (configurable) {
    help = "Fast Server Mode is temporarily unavailable while this project or another command is running.";
    hint = "Wait for the current project action or command to finish.";
  } else {
    // The mode's own message explains the refusal; a missing or blank one falls back to the
    // general sentence.
    const std::string message = mode ? trimmed(mode->message) : std::string();
    help = message.empty() ? "Fast Server Mode is unavailable for this PolicyCenter runtime." : message;
    hint = "The selected PolicyCenter runtime does not support this Fast Server Mode recipe.";
  }
  if (withDetails) help += details;
  hint += details;
  if (out.warningSummary) hint += "\nWarning: " + *out.warningSummary;
  std::string value = isUpdating ? "Updating" : (out.isControllable ? (isEnabled ? "On" : "Off") : "Unavailable");
  if (out.warningSummary) value += ", Warning";
  out.texts = {help, "Fast Server Mode", value, hint};
  return out;
}

// Only the hidden state yields no button. The two flags in each result are whether it is enabled
// and whether it is in progress.
std::optional<ProjectWebResourcesButtonPresentation> webResourcesButtonPresentation(
    ProjectWebResourcesButtonState state) {
  using S = ProjectWebResourcesButtonState;
  switch (state) {
    case S::hidden:
      return std::nullopt;
    case S::unavailable:
      return ProjectWebResourcesButtonPresentation{"Web Resources", "paintbrush.pointed.fill", false,
                                                   false,           "Web Resources",           "Unavailable"};
    case S::ready:
      return ProjectWebResourcesButtonPresentation{"Web Resources", "paintbrush.pointed.fill", true,
                                                   false,           "Web Resources",           "Ready"};
    case S::running:
      return ProjectWebResourcesButtonPresentation{"Stop", "stop.fill", true, false, "Stop Web Resources", "Ready"};
    // Leaves the switch for the final return, which keeps the Stop title and image but disables
    // the button and marks it in progress.
    case S::stopping:
      break;
  }
  return ProjectWebResourcesButtonPresentation{"Stop",       "stop.fill", false, true, "Stopping Web Resources",
                                               "In progress"};
}

OverviewControlTexts serverLaunchProfileSwitchTexts(bool isLightweight, const std::string& displayName) {
  return {isLightweight ? "Adaptive Memory: On for " + displayName +
                              ". Turning it off resets adaptive memory learning for the selected Application and "
                              "environment."
                        : "Adaptive Memory: Off for " + displayName,
          "Adaptive Memory", isLightweight ? "On" : "Off", ""};
}

// Answers only when there is something to write: with the switch on, a request for true gives none
// and a request for false gives false.
std::optional<bool> serverLaunchProfileWrite(bool isLightweight, bool value) {
  if (value == isLightweight) return std::nullopt;
  return value;
}

std::optional<std::string> cpuMetricLabel(const ProcessScanEntry& entry, bool roundsToWholePercent) {
  // A missing measurement hides the label instead of showing 0%.
  if (!entry.cpuTenthsPercent) return std::nullopt;
  if (!roundsToWholePercent) return entry.cpuPercentLabel();
  const std::uint32_t tenths = *entry.cpuTenthsPercent;
  // Rounds half up in whole numbers: 124 tenths give 12 + 0 = 12%, and 125 give 12 + 1 = 13%.
  return std::to_string(tenths / 10 + (tenths % 10 >= 5 ? 1 : 0)) + "%";
}

std::optional<std::string> memoryMetricLabel(const ProcessScanEntry& entry, bool hidesGigabyteUnit) {
  // Only a missing measurement hides the label; a measured zero is still formatted.
  if (!entry.memoryBytes) return std::nullopt;
  return IdeDiscoveryDiskUsage::storageSizeLabel(*entry.memoryBytes, hidesGigabyteUnit, false);
}

std::string installProgressDetailText(const PortableRuntimeInstallProgress& progress) {
  using Phase = PortableRuntimeInstallProgressPhase;
  switch (progress.phase) {
    case Phase::planned:
      return "Preparing download";
    case Phase::downloading: {
      const auto bytes = progress.byteProgressText();
      // Without a byte text the phase is named alone, with no trailing separator.
      return bytes ? "Downloading \u00B7 " + *bytes : "Downloading";
    }
    case Phase::verifying:
      return "Verifying download";
    case Phase::staging:
      return "Unpacking runtime";
    case Phase::activating:
      return "Installing runtime";
    case Phase::installed:
      return "Runtime ready";
    case Phase::cancelled:
      return "Installation cancelled";
    case Phase::failed:
      break;
  }
  return "Installation failed";
}

// Counts distinct project paths, not groups. Two groups on the same normalised path count as one,
// and groups with an empty path do not count.
bool hasMultipleInstances(const std::vector<OverviewIDEGroup>& groups) {
  std::set<std::string> paths;
  for (const auto& group : groups) {
    auto path = OverviewProcessGrouping::normalizedProjectPath(group.ide.projectRoot());
    if (!path.empty()) paths.insert(std::move(path));
    // The answer is settled at the second path, so the remaining groups are not visited.
    if (paths.size() > 1) return true;
  }
  return false;
}

OverviewPageTotals pageTotals(const std::vector<OverviewProductSection>& sections, OverviewResourceTotalsMode mode) {
  OverviewPageTotals totals;
  if (mode == OverviewResourceTotalsMode::overall) {
    std::vector<OverviewIDEGroup> all;
    // The sections are pooled before counting. Two sections with one project each therefore earn
    // an overall total, while perCategory lists neither of them.
    for (const auto& section : sections) all.insert(all.end(), section.ideGroups.begin(), section.ideGroups.end());
    totals.overall = hasMultipleInstances(all);
  } else if (mode == OverviewResourceTotalsMode::perCategory) {
    for (const auto& section : sections)
      if (hasMultipleInstances(section.ideGroups)) totals.sectionIDs.push_back(section.id);
  }
  return totals;
}

int pageTopMargin(bool hasSections, bool showsOverallTotals) {
  // Overall totals take the margin to 0 whether or not there are sections.
  if (showsOverallTotals) return 0;
  return hasSections ? 24 : 12;
}

// Indexes the projects by canonical path first, then walks from each session root up through its
// parents and collects every project met on the way. A session in /work/app/src is listed under a
// project at /work/app and also under one at /work. A project without sessions has no entry in the
// result.
std::map<std::string, std::vector<CodexSessionSummary>> codexSessionsByProjectID(
    const std::vector<OverviewProductSection>& sections, const std::vector<CodexSessionSummary>& sessions) {
  // Several groups may share one path, so each path holds a list of ids.
  std::map<std::string, std::vector<std::string>> idsByPath;
  for (const auto& section : sections)
    for (const auto& group : section.ideGroups)
      if (auto path = CodexSessionPresentation::canonicalProjectPathForMatching(group.ide.projectRoot()))
        idsByPath[*path].push_back(group.id());
  std::map<std::string, std::vector<CodexSessionSummary>> out;
  for (const auto& session : sessions) {
    // The set removes repeats: a session with two roots inside the same project is listed there
    // once. The outer loop keeps the sessions of a project in their input order.
    std::set<std::string> ids;
    for (const auto& root : session.projectRoots) {
      auto path = CodexSessionPresentation::canonicalProjectPathForMatching(root);
      if (!path) continue;
      std::string current = *path;
      while (true) {
        if (const auto it = idsByPath.find(current); it != idsByPath.end())
          ids.insert(it->second.begin(), it->second.end());
        // Tested after the lookup, so a project at "/" can still match before the walk ends.
        if (current == "/") break;
        const auto slash = current.rfind('/');
        // The parent of "/work" is "/", as its only slash is at 0. For a path without a slash
        // rfind gives npos, substr returns the whole text, and the next test ends a loop that
        // would otherwise not stop.
        std::string parent = slash == 0 ? "/" : current.substr(0, slash);
        if (parent == current) break;
        current = std::move(parent);
      }
    }
    for (const auto& id : ids) out[id].push_back(session);
  }
  return out;
}

std::int64_t codexRailSessionSlots(const std::optional<double>& cardHeight) {
  // A card whose height is not yet known gets two slots; otherwise the capacity is worked out from
  // the height.
  if (!cardHeight) return 2;
  return CodexOverviewRailPresentation::sessionSlotCapacity(*cardHeight, 26, 5);
}

// Replaces any draft in progress, including one for another entry, without committing it.
void OverviewTitleDraft::begin(const std::string& entryID, const std::string& confirmedTitle) {
  scope_ = entryID;
  baseline_ = confirmedTitle;
  value_ = confirmedTitle;
  changed_ = false;
}

bool OverviewTitleDraft::isEditing(const std::string& entryID, const std::string& confirmedTitle) const {
  // A confirmed title that has changed since begin ends the editing as far as the view is
  // concerned, though the draft stays in place until takeCommit or the next begin.
  return scope_ && *scope_ == entryID && baseline_ == confirmedTitle;
}

void OverviewTitleDraft::update(const std::string& entryID, const std::string& text) {
  // Drops text that arrives for another entry or after the draft was taken, so it cannot leak into
  // the current one.
  if (!scope_ || *scope_ != entryID) return;
  // Once set, the flag stays set until the next begin, even if the old text is typed again;
  // takeCommit catches that case by comparing the titles.
  if (text != value_) changed_ = true;
  value_ = text;
}

// Hands out the edited title at most once per begin. With the baseline "A" and the draft "B", a
// confirmed "A" returns "B", while a confirmed "C" returns none, so an edit does not overwrite a
// newer title. An emptied field counts as an edit and returns an empty string.
std::optional<std::string> OverviewTitleDraft::takeCommit(const std::string& entryID,
                                                          const std::string& confirmedTitle) {
  if (!scope_ || *scope_ != entryID) return std::nullopt;
  // Cleared before the checks, so the draft ends even when nothing is committed and a second call
  // returns none. A call for another entry has already returned above and leaves the draft alone.
  scope_.reset();
  if (baseline_ != confirmedTitle || !changed_ || value_ == confirmedTitle) return std::nullopt;
  return value_;
}

}  // namespace velmora::mac
