/*
 * Holds the decisions behind the project settings controls: what is visible, what is enabled, and
 * which words appear. Each function works from the state passed to it or held in its row or button
 * and changes nothing, so a view can ask again after any update. Where several states apply at
 * once, the order of the tests is the rule that picks the winner, and reordering them changes what
 * the user sees. Progress values are brought into range here before they reach a bar.
 */
#include "projects_page/settings_rules.hpp"

#include <algorithm>

#include "projects_page/page_rules.hpp"
#include "text/text.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

namespace {

// All three conditions must hold; an entry without APD data counts as not manual.
bool isManualAccessKeyAPD(const IdeDiscoveryEntry& entry) {
  const auto& apd = entry.fields().apd;
  return apd && apd->isAPD && apd->manualAccessKeyURLRequired;
}

std::string trimmedText(std::string_view text) { return std::string(velmora::text::trim(text)); }

}  // namespace

ProjectsAccessAndIDERules::AccessSurface ProjectsAccessAndIDERules::accessSurface(const IdeDiscoveryEntry& entry,
                                                                                  bool needsApplicationSelection) {
  // A single selectable application is enough for the full surface, even if a selection is still
  // needed. Only when there is none and one is required does the APD test choose between the
  // header alone and nothing.
  if (!entry.selectableApplications().empty() || !needsApplicationSelection) return AccessSurface::full;
  if (isManualAccessKeyAPD(entry)) return AccessSurface::headerOnly;
  return AccessSurface::absent;
}

bool ProjectsAccessAndIDERules::showsAPDAutoSync(const IdeDiscoveryEntry& entry) { return isManualAccessKeyAPD(entry); }

bool ProjectsAccessAndIDERules::showsPlugins(const IdeDiscoveryEntry& entry) {
  return !velmora::text::trim(entry.projectRoot()).empty();
}

const std::string& ProjectsAccessAndIDERules::apdHelpText() {
  // The static string is built once, on the first call, so the returned reference stays valid for
  // later callers.
  static const std::string text =
      "While enabled, Velmora refreshes this project's APD development token every hour when the selected server is "
      "running. It gets the token from the fixed APD Products portal using a dedicated Chrome profile and applies it "
      "only to this instance. The first refresh may require you to complete SSO or MFA; Velmora never enters or "
      "stores passwords or MFA values.";
  return text;
}

namespace {
// This is the middle of a sentence: it opens with a space and a singular verb because callers put
// "It" or "Lightweight IDE" directly in front. It ends with a full stop, so what follows must
// begin with a space and a new sentence.
constexpr const char* kLightweightEffects =
    " starts IntelliJ with the Project window hidden, prevents automatic README opening, sets the editor tab limit "
    "to 0, and disables Code Vision, inlay hints, documentation popups, Quick Documentation on hover, breadcrumbs, "
    "and Git incoming/outgoing checks. It also sets idea.cycle.buffer.size=8192, enables JVM string deduplication, "
    "disables VCS-log upkeep and the matching VCS-log index for a confirmed supported Studio build, and excludes two "
    "project node_modules dependency trees from indexing. It hides the status-bar Memory indicator and disables "
    "automatic IDE, plugin, and applicable Zedorizid Studio update checks; manual update checks remain available. "
    "For every project, it keeps the same fixed set of 13 inspections enabled and disables all others, including "
    "inherited, default, and newly registered inspections.";
}  // namespace

const std::string& ProjectsAccessAndIDERules::lightweightIDEHelpText() {
  static const std::string text =
      "Turning Lightweight IDE on opens the selected Studio once to finish applying and verifying the profile. It" +
      std::string(kLightweightEffects) + " Turning Lightweight IDE off restores the previous IDE settings.";
  return text;
}

// With the IDE open, the instruction to close it comes first; both forms share the effects text,
// so an edit there reaches both.
std::string ProjectsAccessAndIDERules::lightweightIDEHelp(bool isIDEOpen) {
  if (!isIDEOpen) return lightweightIDEHelpText();
  return "Close the IDE before changing Lightweight IDE settings. Lightweight IDE" + std::string(kLightweightEffects) +
         " Turning it off restores the previous IDE settings.";
}

std::optional<std::string> ProjectsAccessAndIDERules::lightweightIDEWarning(bool isUpdating,
                                                                            const std::optional<std::string>& message) {
  // A message left from before is held back while an update runs.
  if (isUpdating || !message) return std::nullopt;
  return nonBlank(*message);
}

std::optional<std::string> ProjectsAccessAndIDERules::discoveredIDEBuildNumber(const IdeDiscoveryEntry& entry) {
  const auto& runtime = entry.fields().runtimeMetadata;
  // Both levels are optional and must be checked before the build number is read.
  if (!runtime || !runtime->ide) return std::nullopt;
  return runtime->ide->buildNumber;
}

std::optional<std::string> ProjectsPerformanceRules::buildAcceleratorWarning(bool isControlBusy,
                                                                             const std::optional<std::string>& message,
                                                                             bool isApplicationSelectable, bool isOn) {
  // The order matters: a busy control silences everything, then a given message wins over the
  // built-in hint. The hint needs the switch to be on with no application selectable, so a
  // switched-off accelerator gives no such prompt.
  if (isControlBusy) return std::nullopt;
  if (message) return message;
  if (!isApplicationSelectable && isOn)
    return BuildAcceleratorWarningPresentation::message(
        true, "Select an Application so Velmora can generate and verify the AI-agent build route.");
  return std::nullopt;
}

// The title, the enabled state and the action must agree. Idle gives "Clone", a running clone
// gives an enabled "Cancel Clone", and after a cancel request the button reads "Cancelling...", is
// disabled and does nothing.
std::string ProjectsCloneButton::title() const {
  if (cancellationRequested()) return "Cancelling...";
  return isCloning ? "Cancel Clone" : "Clone";
}

bool ProjectsCloneButton::isEnabled() const {
  // During a clone the button serves to cancel, so the flags that block a new clone are not
  // consulted; only an earlier cancel request disables it.
  if (isCloning) return !cancellationRequested();
  return hasProjectRoot && !isRunning && !isMinimalUIThemeUpdating && !isRestoreInProgress;
}

ProjectsCloneButton::Action ProjectsCloneButton::action() const {
  if (isCloning) return cancellationRequested() ? Action::none : Action::cancel;
  return Action::clone;
}

std::string ProjectsCloneProgressBarTexts::caption(const std::optional<ProjectCloneProgressState>& progress) {
  if (!progress) return "Cloning";
  // Without a percentage the message stands alone; "Copying" with 42 becomes "Copying 42%".
  if (!progress->displayPercent) return progress->message;
  return progress->message + " " + std::to_string(*progress->displayPercent) + "%";
}

std::string groupedDecimal(std::int64_t value) {
  const bool negative = value < 0;
  const auto magnitude = static_cast<unsigned long long>(value);
  // The sign is removed in unsigned arithmetic because negating the smallest 64-bit integer as a
  // signed value would overflow.
  std::string digits = std::to_string(negative ? 0ULL - magnitude : magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come form whole groups of three. For 1234567 that
    // is at i = 1 with six left and i = 4 with three left, giving "1,234,567"; the test on i stops
    // 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string ProjectsDeleteProgressTexts::statusMessage(const ProjectDeleteProgressState& p) {
  return nonBlank(p.message).value_or("Deleting project");
}

std::optional<std::string> ProjectsDeleteProgressTexts::progressDetail(const ProjectDeleteProgressState& p) {
  std::vector<std::string> parts;
  if (p.displayPercent) parts.push_back(std::to_string(*p.displayPercent) + "%");
  // The branches depend on which counts are known. With 40 percent and 1200 of 3000 entries the
  // result is "40% · 1,200 / 3,000 items"; with only the total it ends in "3,000 items total".
  if (p.currentEntries && p.totalEntries)
    parts.push_back(groupedDecimal(*p.currentEntries) + " / " + groupedDecimal(*p.totalEntries) + " items");
  else if (p.currentEntries)
    parts.push_back(groupedDecimal(*p.currentEntries) + " items");
  else if (p.totalEntries)
    parts.push_back(groupedDecimal(*p.totalEntries) + " items total");
  if (parts.empty()) return std::nullopt;
  std::string joined = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) joined += " \u00B7 " + parts[i];
  return joined;
}

std::string ProjectsDeleteProgressTexts::cancelAccessibilityLabel(const ProjectDeleteProgressState& p,
                                                                  const std::string& projectName) {
  // Cancelling is tested first, so a deletion already being cancelled is not announced as
  // finishing, whatever its cancellable flag says.
  if (p.isCancelling) return "Cancelling project deletion";
  if (!p.isCancellable) return "Project deletion is finishing";
  return "Cancel deletion of " + projectName;
}

std::optional<double> ProjectsDeleteProgressTexts::fraction(const ProjectDeleteProgressState& p) {
  // An unknown fraction stays unset instead of turning into 0, which would look like a start
  // without progress.
  if (!p.fractionCompleted) return std::nullopt;
  return std::clamp(*p.fractionCompleted, 0.0, 1.0);
}

// Anything but the "nano_scripts" folder counts as "mini", including a row without a bundle.
std::string ProjectsSQLFieldRow::variant() const {
  return bundle && bundle->outputDirectoryName == "nano_scripts" ? "nano" : "mini";
}

std::string ProjectsSQLFieldRow::bundleDescription() const {
  if (variant() == "nano")
    return "Keeps the latest transactions for each Business Unit while preserving the full PolicyPeriod tree for the "
           "Policy.";
  return "Keeps transactions created in the last 6 months while preserving the full PolicyPeriod tree for the Policy.";
}

bool ProjectsSQLFieldRow::showsGeneratedScripts() const {
  // A count left in an active generation is ignored, and a missing or zero count shows nothing.
  return generationState && !generationState->isActive() && generationState->generatedScriptCount &&
         *generationState->generatedScriptCount >= 1;
}

// The first matching state supplies the text, from the missing prerequisite through the running
// steps to the plain description.
std::string ProjectsSQLFieldRow::helpText() const {
  if (!canUseSQL) return "Choose Application and env before using SQL for " + projectName;
  if (isPreparingApply) return "Generating fresh SQL and preparing approval for " + projectName;
  // The message is read without a check here, so isGenerating() may be true only while a
  // generation state is present.
  if (isGenerating()) return generationState->message;
  if (isApplyActive()) return "SQL apply is running for " + projectName;
  return bundleDescription();
}

std::string ProjectsSQLFieldRow::applyStatusText(const SQLApplyJobStatus& status) {
  switch (status.phase) {
    case SQLApplyJobPhase::notFound:
      return "";
    case SQLApplyJobPhase::running:
    case SQLApplyJobPhase::cancelRequested: {
      // Trimming makes a blank script name count as none. Script 3 of 12 reads "3/12 • a.sql";
      // without a total the name stands alone, and without a name the job's message or the fixed
      // text is used.
      const auto script = trimmedText(status.currentScript.value_or(""));
      if (status.totalScripts > 0 && !script.empty())
        return std::to_string(status.currentIndex) + "/" + std::to_string(status.totalScripts) + " \u2022 " + script;
      if (!script.empty()) return script;
      if (auto message = nonBlank(status.message.value_or(""))) return *message;
      return "Preparing SQL execution";
    }
    case SQLApplyJobPhase::cancelled:
      return "SQL execution cancelled";
    case SQLApplyJobPhase::completed:
      if (status.totalScripts < 1) return "Completed";
      return "Completed \u2022 " + std::to_string(status.totalScripts) + " scripts";
    case SQLApplyJobPhase::failed:
      return "SQL execution failed";
    case SQLApplyJobPhase::stale:
      return "SQL execution status is stale";
  }
  // Reached only if the phase holds a value outside the cases above.
  return "";
}

std::optional<std::int64_t> ProjectsSQLFieldRow::applyProgressValue(const SQLApplyJobStatus& status) {
  // No value is given for an inactive job or a total of zero or less, so the result always has a
  // positive range to sit in.
  if (!isActive(status.phase) || status.totalScripts <= 0) return std::nullopt;
  if (status.currentIndex < 1) return 0;
  // Caps an index beyond the end: with 12 scripts, 15 becomes 12, while the line above turns a
  // negative index into 0.
  return std::min(status.currentIndex, status.totalScripts);
}

bool ProjectsRestoreRow::canRestore(const std::string& draftPath) const {
  // A path of blanks counts as no path, and a restore already under way blocks a second one.
  return canUseDatabase && !isRunningCommand && !isActive() && !velmora::text::trim(draftPath).empty();
}

std::string ProjectsRestoreRow::helpText() const {
  // An active restore is described even when the database can't be used at the moment; this relies
  // on isActive() implying that a state is present.
  if (isActive()) return state->message;
  if (canUseDatabase) return "Prepare a guarded Engine restore plan for " + projectName;
  if (unavailableMessage) return *unavailableMessage;
  return "Choose Application and env before restoring the database for " + projectName;
}

std::string ProjectsRestoreRow::remainingTimeText(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return "Calculating time remaining…";
  const auto s = *seconds;
  // Zero is raised to 1, so the text never promises "0s".
  if (s < 60) return "About " + std::to_string(std::max<std::uint64_t>(s, 1)) + "s remaining";
  if (s < 3600) return "About " + std::to_string(s / 60) + "m remaining";
  // Divisions round down: 3599 seconds read as 59m, and 3725 seconds are 62 whole minutes, shown
  // as "1h 2m". Exact hours such as 3600 to 3659 seconds drop the minute part.
  const auto minutes = (s / 60) % 60;
  if (minutes == 0) return "About " + std::to_string(s / 3600) + "h remaining";
  return "About " + std::to_string(s / 3600) + "h " + std::to_string(minutes) + "m remaining";
}

}  // namespace velmora::mac
