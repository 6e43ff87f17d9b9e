#include "workspace_client/workspace_records.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "error/result.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
using namespace decoding;

constexpr std::array<std::pair<std::string_view, ApplicationAgentsGuidanceItemState>, 3> kItemStates{
    {{"enabled", ApplicationAgentsGuidanceItemState::enabled},
     {"disabled", ApplicationAgentsGuidanceItemState::disabled},
     {"missing", ApplicationAgentsGuidanceItemState::missing}}};

template <class T>
T clamped(T value, T low, T high) {
  return std::min(std::max(value, low), high);
}
}  // namespace

// Minimal UI Theme.

Decoded<MinimalUIThemeReport> MinimalUIThemeReport::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "MinimalUIThemeReport"));
  MinimalUIThemeReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.projectRoot = TRY(k.required("project_root", string));
  out.stylesheetPath = TRY(k.required("stylesheet_path", string));
  out.supportsConfiguration = TRY(k.required("supports_configuration", boolean));
  out.inspectionAvailable = TRY(k.required("inspection_available", boolean));
  out.managedBlockPresent = TRY(k.required("managed_block_present", boolean));
  out.effectiveEnabled = TRY(k.required("effective_enabled", boolean));
  out.webResourcesPending = TRY(k.required("web_resources_pending", boolean));
  out.requestedEnabled = TRY(k.optional("requested_enabled", boolean));
  out.changed = TRY(k.required("changed", boolean));
  out.webResourcesRan = TRY(k.required("web_resources_ran", boolean));
  out.dryRun = TRY(k.required("dry_run", boolean));
  out.message = TRY(k.required("message", string));
  return out;
}

bool MinimalUIThemeReport::matchesRequest(bool requested, bool dry, std::string_view root) const {
  return schemaVersion == currentSchemaVersion &&
         unicode::canonicallyEqual(normalizedProjectPath(projectRoot), normalizedProjectPath(root)) &&
         dryRun == dry && requestedEnabled == requested;
}

bool MinimalUIThemeReport::confirms(bool requested, bool dry, std::string_view root) const {
  if (!matchesRequest(requested, dry, root) || !supportsConfiguration || !inspectionAvailable) return false;
  if (dry) return true;
  return effectiveEnabled == requested && !webResourcesPending && (requested || !managedBlockPresent);
}

// Agent guidance.

std::optional<ApplicationAgentsGuidanceItemState> applicationAgentsGuidanceItemState(std::string_view raw) {
  for (const auto& [text, state] : kItemStates) {
    if (raw == text) return state;
  }
  return std::nullopt;
}

Decoded<ApplicationAgentsGuidanceCatalogReport> ApplicationAgentsGuidanceCatalogReport::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ApplicationAgentsGuidanceCatalogReport"));
  ApplicationAgentsGuidanceCatalogReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.dryRun = TRY(k.required("dry_run", boolean));
  out.changed = TRY(k.required("changed", boolean));
  out.projectRoot = TRY(k.required("project_root", string));
  out.applicationName = TRY(k.required("application_name", string));
  out.agentsPath = TRY(k.required("agents_path", string));
  out.fileExists = TRY(k.required("file_exists", boolean));
  out.items = TRY(k.required("items", [](const Value& items) {
    return list(items, [](const Value& v) -> Decoded<ApplicationAgentsGuidanceItem> {
      const auto i = TRY(Keyed::open(v, "ApplicationAgentsGuidanceItem"));
      ApplicationAgentsGuidanceItem item;
      item.id = TRY(i.required("id", string));
      item.title = TRY(i.required("title", string));
      item.category = TRY(i.required("category", string));
      item.summary = TRY(i.required("summary", string));
      item.content = TRY(i.required("content", string));
      item.enabled = TRY(i.required("enabled", boolean));
      item.state = TRY(i.required("state", [](const Value& s) { return closedEnum(s, kItemStates); }));
      item.canToggle = TRY(i.required("can_toggle", boolean));
      return item;
    });
  }));
  out.message = TRY(k.required("message", string));
  return out;
}

EngineResult<ApplicationAgentsGuidanceCatalogReport> decodeApplicationAgentsGuidanceCatalogReport(
    std::string_view text) {
  auto report = decodeDocument(text, ApplicationAgentsGuidanceCatalogReport::decode);
  if (!report) return std::unexpected(report.error());
  if (report->schemaVersion != ApplicationAgentsGuidanceCatalogReport::currentSchemaVersion)
    return std::unexpected(
        ProcessScannerClientInputError{"Engine returned an unsupported application AGENTS guidance catalog."});
  return std::move(*report);
}

// Project web resources.

Decoded<ProjectWebResourcesReport> ProjectWebResourcesReport::decode(const Value& value) {
  static constexpr std::array<std::pair<std::string_view, ProjectWebResourcesStatus>, 4> statuses{
      {{"completed", ProjectWebResourcesStatus::completed},
       {"cancelled", ProjectWebResourcesStatus::cancelled},
       {"failed", ProjectWebResourcesStatus::failed},
       {"dry_run", ProjectWebResourcesStatus::dryRun}}};
  const auto k = TRY(Keyed::open(value, "ProjectWebResourcesReport"));
  ProjectWebResourcesReport out;
  out.status = TRY(k.required("status", [](const Value& v) { return closedEnum(v, statuses); }));
  out.projectRoot = TRY(k.required("project_root", string));
  out.processFamilySettled = TRY(k.required("process_family_settled", boolean));
  out.stdout = TRY(k.required("stdout", string));
  out.stderr = TRY(k.required("stderr", string));
  return out;
}

std::string describe(const ProjectWebResourcesError& error) {
  if (const auto* client = std::get_if<ProjectWebResourcesClientError>(&error)) return client->notStarted;
  return describe(std::get<EngineCallError>(error));
}

std::string canonicalProjectRoot(const std::string& projectRoot) {
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(std::filesystem::path(projectRoot), error);
  if (error) path = std::filesystem::path(projectRoot).lexically_normal();
  std::string out = path.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

EngineResult<ProjectWebResourcesReport> decodeProjectWebResourcesReport(
    std::string_view text, const std::string& projectRoot, bool dryRun,
    const std::optional<std::string>& expectedCanonicalRoot) {
  using Status = ProjectWebResourcesStatus;
  auto report = decodeDocument(text, ProjectWebResourcesReport::decode);
  if (!report) return std::unexpected(report.error());
  const auto expected = expectedCanonicalRoot ? *expectedCanonicalRoot : canonicalProjectRoot(projectRoot);
  const bool failed = report->status == Status::failed;
  const bool rootMatches = normalizedProjectPath(report->projectRoot) == expected ||
                           (failed && report->projectRoot == projectRoot);
  const bool statusMatches = failed || (dryRun ? report->status == Status::dryRun : report->status != Status::dryRun);
  if (!rootMatches || !report->processFamilySettled ||
      report->stdout.size() > ProjectWebResourcesReport::maximumOutputBytes ||
      report->stderr.size() > ProjectWebResourcesReport::maximumOutputBytes || !statusMatches)
    return std::unexpected(
        ProcessScannerClientInputError{"Web Resources did not return a valid settled result for this project."});
  return std::move(*report);
}

// Logo normalization.

Decoded<LogoNormalizationResult> LogoNormalizationResult::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "LogoNormalizationResult"));
  LogoNormalizationResult out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.sourceLogoPath = TRY(k.required("source_logo_path", string));
  out.displayLogoPath = TRY(k.required("display_logo_path", string));
  out.normalizedLogoPath = TRY(k.optional("normalized_logo_path", string));
  out.changed = TRY(k.required("changed", boolean));
  out.reason = TRY(k.optional("reason", string));
  return out;
}

// Project import.

Decoded<ProjectImportReport> ProjectImportReport::decode(const Value& value) {
  static constexpr std::array<std::pair<std::string_view, ProjectImportSourceKind>, 2> kinds{
      {{"folder", ProjectImportSourceKind::folder}, {"zip", ProjectImportSourceKind::zip}}};
  const auto k = TRY(Keyed::open(value, "ProjectImportReport"));
  ProjectImportReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.sourcePath = TRY(k.required("source_path", string));
  out.sourceKind = TRY(k.required("source_kind", [](const Value& v) { return closedEnum(v, kinds); }));
  out.targetProjectRoot = TRY(k.required("target_project_root", string));
  out.extractionRoot = TRY(k.optional("extraction_root", string));
  out.extracted = TRY(k.required("extracted", boolean));
  out.warnings = TRY(k.required("warnings", stringList));
  out.message = TRY(k.required("message", string));
  return out;
}

Decoded<ProjectImportReport> decodeProjectImportReport(std::string_view text) {
  return decodeDocument(text, ProjectImportReport::decode);
}

std::string describe(ProjectImportReportValidationError error) {
  using E = ProjectImportReportValidationError;
  switch (error) {
    case E::unsupportedSchema:
      return "Engine returned an unsupported project import report.";
    case E::invalidSourcePath:
      return "Engine did not identify the selected import source.";
    case E::unexpectedSourcePath:
      return "Engine returned a project import report for a different source.";
    case E::invalidTargetProjectRoot:
      return "Engine did not return a valid absolute project folder.";
    case E::inconsistentFolderReport:
      return "Engine returned an inconsistent folder import report.";
    case E::inconsistentZIPReport:
      return "Engine returned an inconsistent ZIP import report.";
  }
  return {};
}

namespace {
// Symbolic links resolved as far as the path exists, then standardized.
std::string canonicalPath(const std::string& normalized) {
  std::error_code error;
  const auto resolved = std::filesystem::weakly_canonical(normalized, error);
  if (error) return normalized;
  return ProjectImportReportValidator::normalizedAbsoluteFilePath(resolved.string());
}
}  // namespace

std::string ProjectImportReportValidator::normalizedAbsoluteFilePath(std::string_view path) {
  if (path.empty() || (path.front() != '/' && path.front() != '~')) return {};
  std::filesystem::path p(path);
  if (path.front() == '~') {
    std::error_code error;
    p = std::filesystem::current_path(error) / p;
    if (error) return {};
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::expected<std::string, ProjectImportReportValidationError> ProjectImportReportValidator::validatedTargetProjectRoot(
    const ProjectImportReport& report, std::string_view expectedSourcePath) {
  using E = ProjectImportReportValidationError;
  if (report.schemaVersion != ProjectImportReport::currentSchemaVersion) return std::unexpected(E::unsupportedSchema);
  const auto source = normalizedAbsoluteFilePath(report.sourcePath);
  const auto expected = normalizedAbsoluteFilePath(expectedSourcePath);
  if (source.empty() || expected.empty()) return std::unexpected(E::invalidSourcePath);
  if (canonicalPath(source) != canonicalPath(expected)) return std::unexpected(E::unexpectedSourcePath);
  const auto target = normalizedAbsoluteFilePath(report.targetProjectRoot);
  if (target.empty()) return std::unexpected(E::invalidTargetProjectRoot);
  if (report.sourceKind == ProjectImportSourceKind::zip) {
    if (!report.extracted || !report.extractionRoot || text::trim(*report.extractionRoot).empty())
      return std::unexpected(E::inconsistentZIPReport);
    const auto root = normalizedAbsoluteFilePath(*report.extractionRoot);
    if (root.empty() || (target != root && !target.starts_with(root == "/" ? root : root + "/")))
      return std::unexpected(E::inconsistentZIPReport);
  } else if (report.extracted || report.extractionRoot || canonicalPath(target) != canonicalPath(source)) {
    return std::unexpected(E::inconsistentFolderReport);
  }
  return target;
}

std::string ProjectImportSelectionError::description() const {
  switch (kind) {
    case Kind::invalidSelectionCount:
      return "Add one supported project folder or ZIP archive at a time.";
    case Kind::importInProgress:
      return "Another project is already being added.";
    case Kind::nonFileURL:
      return "Choose a local project folder or ZIP archive.";
  }
  return {};
}

std::expected<std::string, ProjectImportSelectionError> ProjectImportSelectionPolicy::selectedURL(
    const std::vector<std::string>& urls, bool importInProgress) {
  using Kind = ProjectImportSelectionError::Kind;
  if (urls.size() != 1) return std::unexpected(ProjectImportSelectionError{Kind::invalidSelectionCount, urls.size()});
  if (importInProgress) return std::unexpected(ProjectImportSelectionError{Kind::importInProgress});
  const auto& url = urls.front();
  const bool isFile = url.starts_with("file://") || (!url.empty() && url.front() == '/');
  if (!isFile) return std::unexpected(ProjectImportSelectionError{Kind::nonFileURL});
  return url;
}

// Project clone.

namespace {
constexpr std::array<std::pair<std::string_view, ProjectCloneProgressPhase>, 9> kClonePhases{
    {{"planning", ProjectCloneProgressPhase::planning},
     {"preflight", ProjectCloneProgressPhase::preflight},
     {"copying", ProjectCloneProgressPhase::copying},
     {"rewriting", ProjectCloneProgressPhase::rewriting},
     {"adjusting", ProjectCloneProgressPhase::adjusting},
     {"finalizing", ProjectCloneProgressPhase::finalizing},
     {"cancelling", ProjectCloneProgressPhase::cancelling},
     {"cancelled", ProjectCloneProgressPhase::cancelled},
     {"completed", ProjectCloneProgressPhase::completed}}};

// The share of the work done by bytes, then files; none without either.
std::optional<double> cloneQuotient(const ProjectCloneProgressEvent& e) {
  if (e.currentBytes && e.totalBytes && *e.totalBytes != 0)
    return static_cast<double>(*e.currentBytes) / static_cast<double>(*e.totalBytes);
  if (e.currentFiles && e.totalFiles && *e.totalFiles >= 1)
    return static_cast<double>(*e.currentFiles) / static_cast<double>(*e.totalFiles);
  return std::nullopt;
}
}  // namespace

Decoded<ProjectCloneProgressEvent> ProjectCloneProgressEvent::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ProjectCloneProgressEvent"));
  ProjectCloneProgressEvent out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.phase = TRY(k.required("phase", [](const Value& v) { return closedEnum(v, kClonePhases); }));
  out.message = TRY(k.required("message", string));
  out.currentBytes = TRY(k.optional("current_bytes", integer<std::uint64_t>));
  out.totalBytes = TRY(k.optional("total_bytes", integer<std::uint64_t>));
  out.currentFiles = TRY(k.optional("current_files", integer<std::int64_t>));
  out.totalFiles = TRY(k.optional("total_files", integer<std::int64_t>));
  out.percent = TRY(k.optional("percent", integer<std::int64_t>));
  return out;
}

std::optional<double> ProjectCloneProgressEvent::fractionCompleted() const {
  auto q = cloneQuotient(*this);
  if (!q && percent) q = static_cast<double>(*percent) / 100.0;
  if (!q) return std::nullopt;
  return clamped(*q, 0.0, 1.0);
}

std::optional<std::int64_t> ProjectCloneProgressEvent::displayPercent() const {
  if (percent) return clamped<std::int64_t>(*percent, 0, 100);
  const auto q = cloneQuotient(*this);
  if (!q) return std::nullopt;
  return clamped<std::int64_t>(static_cast<std::int64_t>(std::round(clamped(*q, 0.0, 1.0) * 100.0)), 0, 100);
}

Decoded<ProjectCloneReport> ProjectCloneReport::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ProjectCloneReport"));
  ProjectCloneReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.dryRun = TRY(k.required("dry_run", boolean));
  out.cancelled = TRY(k.orDefault("cancelled", boolean, false));
  out.sourceProjectRoot = TRY(k.required("source_project_root", string));
  out.targetProjectRoot = TRY(k.required("target_project_root", string));
  out.copied = TRY(k.required("copied", boolean));
  out.message = TRY(k.required("message", string));
  return out;
}

Decoded<ProjectCloneReport> decodeProjectCloneReport(std::string_view text) {
  return decodeDocument(text, ProjectCloneReport::decode);
}

Decoded<ProjectCloneProgressEvent> decodeProjectCloneProgressEvent(std::string_view line) {
  return decodeDocument(line, ProjectCloneProgressEvent::decode);
}

bool isProjectCloneProgressLine(std::string_view line) {
  const auto event = decodeProjectCloneProgressEvent(line);
  return event && event->schemaVersion == ProjectCloneProgressEvent::currentSchemaVersion;
}

std::vector<ProjectCloneProgressEvent> ProjectCloneProgressStreamDecoder::consume(std::string_view chunk) {
  std::vector<ProjectCloneProgressEvent> events;
  if (failure_) return events;
  buffer_.append(chunk);
  std::size_t start = 0;
  for (auto feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n', start)) {
    const auto line = text::trim(std::string_view(buffer_).substr(start, feed - start));
    start = feed + 1;
    if (line.size() > maximumLineBytes) {
      failure_ = std::string(overflowMessage);
      break;
    }
    if (line.empty()) continue;
    if (auto event = decodeProjectCloneProgressEvent(line)) events.push_back(std::move(*event));
  }
  buffer_.erase(0, start);
  if (!failure_ && buffer_.size() > maximumLineBytes) failure_ = std::string(overflowMessage);
  if (failure_) buffer_.clear();
  return events;
}

// Project deletion.

Decoded<ProjectDeleteProgressEvent> ProjectDeleteProgressEvent::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ProjectDeleteProgressEvent"));
  ProjectDeleteProgressEvent out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.phase = TRY(k.required("phase", string));
  out.message = TRY(k.required("message", string));
  out.cancellable = TRY(k.required("cancellable", boolean));
  out.currentEntries = TRY(k.optional("current_entries", integer<std::int64_t>));
  out.totalEntries = TRY(k.optional("total_entries", integer<std::int64_t>));
  out.percent = TRY(k.optional("percent", integer<std::int64_t>));
  return out;
}

std::optional<double> ProjectDeleteProgressEvent::fractionCompleted() const {
  std::optional<double> q;
  if (currentEntries && totalEntries && *totalEntries >= 1)
    q = static_cast<double>(*currentEntries) / static_cast<double>(*totalEntries);
  else if (percent)
    q = static_cast<double>(*percent) / 100.0;
  if (!q) return std::nullopt;
  return clamped(*q, 0.0, 1.0);
}

std::optional<std::int64_t> ProjectDeleteProgressEvent::displayPercent() const {
  if (percent) return clamped<std::int64_t>(*percent, 0, 100);
  if (currentEntries && totalEntries && *totalEntries >= 1) {
    const double q = static_cast<double>(*currentEntries) / static_cast<double>(*totalEntries);
    if (q <= 0) return 0;
    return clamped<std::int64_t>(static_cast<std::int64_t>(std::round(std::min(q, 1.0) * 100.0)), 0, 100);
  }
  return std::nullopt;
}

Decoded<ProjectDeleteResult> ProjectDeleteResult::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ProjectDeleteResult"));
  ProjectDeleteResult out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.dryRun = TRY(k.required("dry_run", boolean));
  out.cancelled = TRY(k.required("cancelled", boolean));
  out.projectRemoved = TRY(k.required("project_removed", boolean));
  out.cleanupComplete = TRY(k.required("cleanup_complete", boolean));
  out.serverStopAttempted = TRY(k.required("server_stop_attempted", boolean));
  out.projectRoot = TRY(k.required("project_root", string));
  out.message = TRY(k.required("message", string));
  return out;
}

bool ProjectDeleteResult::isPostCommitCancellation() const {
  return !dryRun && cancelled && projectRemoved && !cleanupComplete;
}

bool ProjectDeleteResult::hasConsistentOutcome() const {
  if (dryRun) return !projectRemoved && cleanupComplete;
  if (!cancelled) return projectRemoved;
  return projectRemoved != cleanupComplete;
}

Decoded<ProjectDeleteResult> decodeProjectDeleteResult(std::string_view text) {
  return decodeDocument(text, ProjectDeleteResult::decode);
}

Decoded<ProjectDeleteProgressEvent> decodeProjectDeleteProgressEvent(std::string_view line) {
  return decodeDocument(line, ProjectDeleteProgressEvent::decode);
}

bool isProjectDeleteProgressLine(std::string_view line) {
  const auto event = decodeProjectDeleteProgressEvent(line);
  return event && event->schemaVersion == ProjectDeleteProgressEvent::currentSchemaVersion;
}

ProjectDeleteProgressState ProjectDeleteProgressState::make(std::string message, std::optional<double> fraction,
                                                            std::optional<std::int64_t> percent,
                                                            std::optional<std::int64_t> currentEntries,
                                                            std::optional<std::int64_t> totalEntries,
                                                            bool isCancellable, bool isCancelling, std::string phase) {
  ProjectDeleteProgressState s;
  s.message = std::move(message);
  if (fraction) s.fractionCompleted = clamped(*fraction, 0.0, 1.0);
  if (percent) s.displayPercent = clamped<std::int64_t>(*percent, 0, 100);
  s.currentEntries = currentEntries;
  s.totalEntries = totalEntries;
  s.isCancellable = isCancellable && !isCancelling;
  s.isCancelling = isCancelling;
  s.phase = std::move(phase);
  return s;
}

ProjectDeleteProgressState ProjectDeleteProgressState::fromEvent(const ProjectDeleteProgressEvent& event) {
  const std::string phase = unicode::lowercased(text::trim(event.phase));
  const bool cancelling = phase == "cancelling" || phase == "cancel_requested";
  return make(event.message, event.fractionCompleted(), event.displayPercent(), event.currentEntries,
              event.totalEntries, event.cancellable, cancelling, phase);
}

ProjectDeleteProgressState ProjectDeleteProgressState::requestingCancellation() const {
  ProjectDeleteProgressState s = *this;
  s.message = phase == "deleting" ? "Stopping project cleanup" : "Cancelling project deletion";
  s.isCancellable = false;
  s.isCancelling = true;
  s.phase = "cancelling";
  return s;
}

std::string ProjectDeleteProgressState::displayText() const {
  return displayPercent ? message + " " + std::to_string(*displayPercent) + "%" : message;
}

std::string ProjectDeleteProgressState::accessibilityValue() const {
  return displayPercent ? std::to_string(*displayPercent) + "%" : "In progress";
}

std::vector<ProjectDeleteProgressEvent> ProjectDeleteProgressStreamDecoder::consume(std::string_view chunk) {
  std::vector<ProjectDeleteProgressEvent> events;
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, feed);
    if (!discarding_) buffer_.append(piece);
    if (buffer_.size() > maximumLineBytes) {
      buffer_.clear();
      discarding_ = true;
    }
    if (feed == std::string_view::npos) break;
    chunk.remove_prefix(feed + 1);
    const bool dropped = discarding_;
    discarding_ = false;
    std::string line = std::move(buffer_);
    buffer_.clear();
    if (dropped) continue;
    const auto trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto event = decodeProjectDeleteProgressEvent(trimmed);
    if (!event || event->schemaVersion != ProjectDeleteProgressEvent::currentSchemaVersion) continue;
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace velmora::mac
