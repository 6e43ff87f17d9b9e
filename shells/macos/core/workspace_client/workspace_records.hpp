#pragma once
// The reports of the project-workspace commands beside the Lightweight IDE and Build Accelerator
// ones: the Minimal UI Theme report, the agent guidance catalog, and the project deletion's
// progress lines, result and the progress state shown while it runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "runner/engine_command.hpp"
#include "support/decoding.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

struct MinimalUIThemeReport {
  static constexpr std::string_view currentSchemaVersion = "minimal_ui_theme.v1";
  std::string schemaVersion;
  std::string projectRoot;
  std::string stylesheetPath;
  bool supportsConfiguration = false;
  bool inspectionAvailable = false;
  bool managedBlockPresent = false;
  bool effectiveEnabled = false;
  bool webResourcesPending = false;
  std::optional<bool> requestedEnabled;
  bool changed = false;
  bool webResourcesRan = false;
  bool dryRun = false;
  std::string message;
  bool operator==(const MinimalUIThemeReport&) const = default;

  MinimalUIThemeState state() const {
    return {supportsConfiguration, inspectionAvailable, managedBlockPresent, effectiveEnabled, webResourcesPending};
  }
  // The tag, the project (normalized, canonically equal), the dry-run flag and the requested value.
  bool matchesRequest(bool requestedEnabled, bool dryRun, std::string_view projectRoot) const;
  // A matching report whose theme is in the requested state (a dry run needs only support and a
  // safe inspection).
  bool confirms(bool requestedEnabled, bool dryRun, std::string_view projectRoot) const;
  static Decoded<MinimalUIThemeReport> decode(const json::Value& value);
};

enum class ApplicationAgentsGuidanceItemState { enabled, disabled, missing };
std::optional<ApplicationAgentsGuidanceItemState> applicationAgentsGuidanceItemState(std::string_view raw);

struct ApplicationAgentsGuidanceItem {
  std::string id;
  std::string title;
  std::string category;
  std::string summary;
  std::string content;
  bool enabled = false;
  ApplicationAgentsGuidanceItemState state = ApplicationAgentsGuidanceItemState::missing;
  bool canToggle = false;
  bool operator==(const ApplicationAgentsGuidanceItem&) const = default;
};

struct ApplicationAgentsGuidanceCatalogReport {
  static constexpr std::string_view currentSchemaVersion = "application_agents_guidance_catalog.v1";
  std::string schemaVersion;
  bool dryRun = false;
  bool changed = false;
  std::string projectRoot;
  std::string applicationName;
  std::string agentsPath;
  bool fileExists = false;
  std::vector<ApplicationAgentsGuidanceItem> items;
  std::string message;
  bool operator==(const ApplicationAgentsGuidanceCatalogReport&) const = default;
  static Decoded<ApplicationAgentsGuidanceCatalogReport> decode(const json::Value& value);
};

// The catalog from a command's standard output, its tag checked.
EngineResult<ApplicationAgentsGuidanceCatalogReport> decodeApplicationAgentsGuidanceCatalogReport(
    std::string_view text);

enum class ProjectWebResourcesStatus { completed, cancelled, failed, dryRun };
// What the Projects page's Web Resources button of a project shows.
enum class ProjectWebResourcesButtonState { hidden, unavailable, ready, running, stopping };

// The Web Resources run's report; it has no tag and is checked by its content.
struct ProjectWebResourcesReport {
  static constexpr std::size_t maximumOutputBytes = 65536;
  static constexpr std::int64_t retainedStdoutBytes = 1048576;
  ProjectWebResourcesStatus status = ProjectWebResourcesStatus::failed;
  std::string projectRoot;
  bool processFamilySettled = false;
  std::string stdout;
  std::string stderr;
  bool operator==(const ProjectWebResourcesReport&) const = default;
  static Decoded<ProjectWebResourcesReport> decode(const json::Value& value);
};

// A Web Resources run that never started the engine, with the reason.
struct ProjectWebResourcesClientError {
  std::string notStarted;
  bool operator==(const ProjectWebResourcesClientError&) const = default;
};
using ProjectWebResourcesError = std::variant<EngineCallError, ProjectWebResourcesClientError>;
std::string describe(const ProjectWebResourcesError& error);

// The report checked against the request: the project (resolved), a settled process family,
// bounded outputs, and a status the request allows.
EngineResult<ProjectWebResourcesReport> decodeProjectWebResourcesReport(
    std::string_view text, const std::string& projectRoot, bool dryRun,
    const std::optional<std::string>& expectedCanonicalRoot = std::nullopt);
// The path of `projectRoot` with symbolic links resolved, standardized.
std::string canonicalProjectRoot(const std::string& projectRoot);

// The engine's rendering of a project logo; any schema tag is accepted.
struct LogoNormalizationResult {
  std::string schemaVersion;
  std::string sourceLogoPath;
  std::string displayLogoPath;
  std::optional<std::string> normalizedLogoPath;
  bool changed = false;
  std::optional<std::string> reason;
  bool operator==(const LogoNormalizationResult&) const = default;
  static Decoded<LogoNormalizationResult> decode(const json::Value& value);
};

enum class ProjectImportSourceKind { folder, zip };

struct ProjectImportReport {
  static constexpr std::string_view currentSchemaVersion = "project_import.v1";
  std::string schemaVersion;
  std::string sourcePath;
  ProjectImportSourceKind sourceKind = ProjectImportSourceKind::folder;
  std::string targetProjectRoot;
  std::optional<std::string> extractionRoot;
  bool extracted = false;
  std::vector<std::string> warnings;
  std::string message;
  bool operator==(const ProjectImportReport&) const = default;
  static Decoded<ProjectImportReport> decode(const json::Value& value);
};

Decoded<ProjectImportReport> decodeProjectImportReport(std::string_view text);

enum class ProjectImportReportValidationError {
  unsupportedSchema,
  invalidSourcePath,
  unexpectedSourcePath,
  invalidTargetProjectRoot,
  inconsistentFolderReport,
  inconsistentZIPReport
};
std::string describe(ProjectImportReportValidationError error);

namespace ProjectImportReportValidator {
// The target project root the report proves for the source the app handed over.
std::expected<std::string, ProjectImportReportValidationError> validatedTargetProjectRoot(
    const ProjectImportReport& report, std::string_view expectedSourcePath);
// An absolute path standardized ("." and ".." removed, no trailing separator); empty for any
// other text. A leading "~" is not expanded: such a path is taken against the current directory.
std::string normalizedAbsoluteFilePath(std::string_view path);
}  // namespace ProjectImportReportValidator

struct ProjectImportSelectionError {
  enum class Kind { invalidSelectionCount, importInProgress, nonFileURL };
  Kind kind = Kind::invalidSelectionCount;
  std::size_t count = 0;  // invalidSelectionCount only
  bool operator==(const ProjectImportSelectionError&) const = default;
  std::string description() const;
};

namespace ProjectImportSelectionPolicy {
// The one chosen item, when exactly one local file URL (or plain path) was chosen and no import
// is under way.
std::expected<std::string, ProjectImportSelectionError> selectedURL(const std::vector<std::string>& urls,
                                                                     bool importInProgress);
}  // namespace ProjectImportSelectionPolicy

enum class ProjectCloneProgressPhase {
  planning,
  preflight,
  copying,
  rewriting,
  adjusting,
  finalizing,
  cancelling,
  cancelled,
  completed
};

struct ProjectCloneProgressEvent {
  static constexpr std::string_view currentSchemaVersion = "clone_project_progress.v1";
  std::string schemaVersion;
  ProjectCloneProgressPhase phase = ProjectCloneProgressPhase::planning;
  std::string message;
  std::optional<std::uint64_t> currentBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::int64_t> currentFiles;
  std::optional<std::int64_t> totalFiles;
  std::optional<std::int64_t> percent;
  bool operator==(const ProjectCloneProgressEvent&) const = default;

  std::optional<double> fractionCompleted() const;
  std::optional<std::int64_t> displayPercent() const;
  static Decoded<ProjectCloneProgressEvent> decode(const json::Value& value);
};

// The stage of a device-to-device clone.
enum class AccountCloneTransferStage { prepare, upload, download, apply, finalizing, cancelling };
// The latest clone progress of one project; the stage is absent for a local project clone.
struct ProjectCloneProgressState {
  std::string message;
  std::optional<double> fractionCompleted;  // within 0 and 1
  std::optional<std::int64_t> displayPercent;
  std::optional<AccountCloneTransferStage> accountCloneStage;
  bool isCancellationRequested = false;
  bool operator==(const ProjectCloneProgressState&) const = default;
  // "Cancellation requested", else "In progress" without a percentage, else the percentage and "%".
  std::string accessibilityValue() const {
    if (isCancellationRequested) return "Cancellation requested";
    if (!displayPercent) return "In progress";
    return std::to_string(*displayPercent) + "%";
  }
  // The event's message and computed figures; cancelling or cancelled phases count as requested.
  static ProjectCloneProgressState from(const ProjectCloneProgressEvent& event);
};

// The part of the engine's clone report the app reads; any schema tag is accepted.
struct ProjectCloneReport {
  std::string schemaVersion;
  bool dryRun = false;
  bool cancelled = false;
  std::string sourceProjectRoot;
  std::string targetProjectRoot;
  bool copied = false;
  std::string message;
  bool operator==(const ProjectCloneReport&) const = default;
  static Decoded<ProjectCloneReport> decode(const json::Value& value);
};

Decoded<ProjectCloneReport> decodeProjectCloneReport(std::string_view text);
Decoded<ProjectCloneProgressEvent> decodeProjectCloneProgressEvent(std::string_view line);
bool isProjectCloneProgressLine(std::string_view line);

// Turns a clone's standard error into its progress events, one complete line at a time (any tag).
// A line longer than `maximumLineBytes` ends the progress: nothing more is decoded and `failure`
// says why; the clone itself still ends as the engine reports.
class ProjectCloneProgressStreamDecoder {
 public:
  static constexpr std::size_t maximumLineBytes = 1024 * 1024;
  static constexpr std::string_view overflowMessage =
      "Clone progress stopped: the engine wrote a progress line longer than 1 MiB.";
  std::vector<ProjectCloneProgressEvent> consume(std::string_view chunk);
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::string buffer_;
  std::optional<std::string> failure_;
};

struct ProjectDeleteProgressEvent {
  static constexpr std::string_view currentSchemaVersion = "project_delete_progress.v1";
  std::string schemaVersion;
  std::string phase;
  std::string message;
  bool cancellable = false;
  std::optional<std::int64_t> currentEntries;
  std::optional<std::int64_t> totalEntries;
  std::optional<std::int64_t> percent;
  bool operator==(const ProjectDeleteProgressEvent&) const = default;

  std::optional<double> fractionCompleted() const;
  std::optional<std::int64_t> displayPercent() const;
  static Decoded<ProjectDeleteProgressEvent> decode(const json::Value& value);
};

struct ProjectDeleteResult {
  static constexpr std::string_view currentSchemaVersion = "project_delete_result.v1";
  std::string schemaVersion;
  bool dryRun = false;
  bool cancelled = false;
  bool projectRemoved = false;
  bool cleanupComplete = false;
  bool serverStopAttempted = false;
  std::string projectRoot;
  std::string message;
  bool operator==(const ProjectDeleteResult&) const = default;

  // The project is gone but cleaning its quarantine was stopped.
  bool isPostCommitCancellation() const;
  bool hasConsistentOutcome() const;
  static Decoded<ProjectDeleteResult> decode(const json::Value& value);
};

Decoded<ProjectDeleteResult> decodeProjectDeleteResult(std::string_view text);
Decoded<ProjectDeleteProgressEvent> decodeProjectDeleteProgressEvent(std::string_view line);
bool isProjectDeleteProgressLine(std::string_view line);

// What the projects page shows of a running deletion. `make` clamps the fraction and percent and
// never leaves a cancelling state cancellable.
struct ProjectDeleteProgressState {
  std::string message;
  std::optional<double> fractionCompleted;
  std::optional<std::int64_t> displayPercent;
  std::optional<std::int64_t> currentEntries;
  std::optional<std::int64_t> totalEntries;
  bool isCancellable = false;
  bool isCancelling = false;
  std::string phase;
  bool operator==(const ProjectDeleteProgressState&) const = default;

  static ProjectDeleteProgressState make(std::string message, std::optional<double> fractionCompleted,
                                         std::optional<std::int64_t> displayPercent,
                                         std::optional<std::int64_t> currentEntries,
                                         std::optional<std::int64_t> totalEntries, bool isCancellable,
                                         bool isCancelling, std::string phase);
  static ProjectDeleteProgressState fromEvent(const ProjectDeleteProgressEvent& event);
  ProjectDeleteProgressState requestingCancellation() const;
  bool isIndeterminate() const { return !fractionCompleted; }
  std::string displayText() const;
  std::string accessibilityValue() const;
};

// Turns a deletion's standard error into its progress events, one complete line at a time. A
// line longer than `maximumLineBytes` is dropped whole (like any line that is no event), so a
// fault printing without a line feed cannot grow the buffer without end.
class ProjectDeleteProgressStreamDecoder {
 public:
  static constexpr std::size_t maximumLineBytes = 1024 * 1024;
  std::vector<ProjectDeleteProgressEvent> consume(std::string_view chunk);

 private:
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace velmora::mac
