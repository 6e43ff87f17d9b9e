/*
 * Decodes the engine's JSON reports and progress lines for project operations into typed records,
 * and checks that they answer the request that was made. Each record has a static field table that
 * maps JSON names to members; decodeDocument applies it to text. Decoding settles only the shape,
 * while separate steps compare schema versions, project roots and flags that must agree with each
 * other. For clone and delete, stream decoders keep partial lines between chunks and emit events,
 * from which fractions and percentages for display are derived.
 */
#include "workspace_client/workspace_records.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
using namespace decoding;

// Shared by the JSON decoder and the text lookup below, so both accept the same spellings.
constexpr std::array<std::pair<std::string_view, ApplicationAgentsGuidanceItemState>, 3> kItemStates{
    {{"enabled", ApplicationAgentsGuidanceItemState::enabled},
     {"disabled", ApplicationAgentsGuidanceItemState::disabled},
     {"missing", ApplicationAgentsGuidanceItemState::missing}}};

// Expects low to be no greater than high; otherwise the result would be high for each value.
template <class T>
T clamped(T value, T low, T high) {
  return std::min(std::max(value, low), high);
}
}  // namespace

// Minimal UI Theme.

Decoded<MinimalUIThemeReport> MinimalUIThemeReport::decode(const Value& value) {
  using R = MinimalUIThemeReport;
  // Built once, on the first call, and then reused. Only requested_enabled may be missing, which
  // matchesRequest treats as a mismatch.
  static const auto kTable = decoding::table<R>(
      "MinimalUIThemeReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("stylesheet_path", &R::stylesheetPath, string),
      decoding::required("supports_configuration", &R::supportsConfiguration, boolean),
      decoding::required("inspection_available", &R::inspectionAvailable, boolean),
      decoding::required("managed_block_present", &R::managedBlockPresent, boolean),
      decoding::required("effective_enabled", &R::effectiveEnabled, boolean),
      decoding::required("web_resources_pending", &R::webResourcesPending, boolean),
      decoding::optional("requested_enabled", &R::requestedEnabled, boolean),
      decoding::required("changed", &R::changed, boolean),
      decoding::required("web_resources_ran", &R::webResourcesRan, boolean),
      decoding::required("dry_run", &R::dryRun, boolean), decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

// Checks that the report echoes the request, not that the change took effect. Roots are normalized
// and then compared by canonical Unicode equivalence, so a composed and a decomposed accent in a
// folder name still match. An absent requestedEnabled equals neither true nor false and so fails.
bool MinimalUIThemeReport::matchesRequest(bool requested, bool dry, std::string_view root) const {
  return schemaVersion == currentSchemaVersion &&
         unicode::canonicallyEqual(normalizedProjectPath(projectRoot), normalizedProjectPath(root)) &&
         dryRun == dry && requestedEnabled == requested;
}

// A dry run is confirmed once the request matches and the project can be configured and inspected,
// as no effect can be expected yet. A real run must also show the requested state with no web
// resources pending. Turning the theme off further requires the managed block to be gone:
// requested false with effectiveEnabled false but managedBlockPresent true is not confirmed.
bool MinimalUIThemeReport::confirms(bool requested, bool dry, std::string_view root) const {
  if (!matchesRequest(requested, dry, root) || !supportsConfiguration || !inspectionAvailable) return false;
  if (dry) return true;
  return effectiveEnabled == requested && !webResourcesPending && (requested || !managedBlockPresent);
}

// Agent guidance.

std::optional<ApplicationAgentsGuidanceItemState> applicationAgentsGuidanceItemState(std::string_view raw) {
  // The match is exact and case-sensitive: "enabled" is found, "Enabled" gives nothing.
  for (const auto& [text, state] : kItemStates) {
    if (raw == text) return state;
  }
  return std::nullopt;
}

Decoded<ApplicationAgentsGuidanceCatalogReport> ApplicationAgentsGuidanceCatalogReport::decode(const Value& value) {
  using R = ApplicationAgentsGuidanceCatalogReport;
  static const auto kTable = decoding::table<R>(
      "ApplicationAgentsGuidanceCatalogReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("dry_run", &R::dryRun, boolean), decoding::required("changed", &R::changed, boolean),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("application_name", &R::applicationName, string),
      decoding::required("agents_path", &R::agentsPath, string),
      decoding::required("file_exists", &R::fileExists, boolean),
      decoding::required(
          "items", &R::items,
          [](const Value& items) {
            // Each item is decoded by its own static table; the inner R and kTable hide the outer
            // ones of the same name.
            return list(items, [](const Value& v) {
              using R = ApplicationAgentsGuidanceItem;
              static const auto kTable = decoding::table<R>(
                  "ApplicationAgentsGuidanceItem", decoding::required("id", &R::id, string),
                  decoding::required("title", &R::title, string), decoding::required("category", &R::category, string),
                  decoding::required("summary", &R::summary, string),
                  decoding::required("content", &R::content, string),
                  decoding::required("enabled", &R::enabled, boolean),
                  decoding::required("state", &R::state, [](const Value& s) { return closedEnum(s, kItemStates); }),
                  decoding::required("can_toggle", &R::canToggle, boolean));
              return kTable.decode(v);
            });
          }),
      decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

EngineResult<ApplicationAgentsGuidanceCatalogReport> decodeApplicationAgentsGuidanceCatalogReport(
    std::string_view text) {
  auto report = decodeDocument(text, ApplicationAgentsGuidanceCatalogReport::decode);
  if (!report) return std::unexpected(report.error());
  // The version is compared only after the document has decoded, so a report whose shape has
  // changed yields the decoding error instead of this message.
  if (report->schemaVersion != ApplicationAgentsGuidanceCatalogReport::currentSchemaVersion)
    return std::unexpected(
        ProcessScannerClientInputError{"Engine returned an unsupported application AGENTS guidance catalog."});
  return std::move(*report);
}

// Project web resources.

Decoded<ProjectWebResourcesReport> ProjectWebResourcesReport::decode(const Value& value) {
  // Static storage lets the lambda in the table use this array without a capture and keeps it
  // alive as long as the static table that refers to it.
  static constexpr std::array<std::pair<std::string_view, ProjectWebResourcesStatus>, 4> statuses{
      {{"completed", ProjectWebResourcesStatus::completed},
       {"cancelled", ProjectWebResourcesStatus::cancelled},
       {"failed", ProjectWebResourcesStatus::failed},
       {"dry_run", ProjectWebResourcesStatus::dryRun}}};
  using R = ProjectWebResourcesReport;
  static const auto kTable = decoding::table<R>(
      "ProjectWebResourcesReport",
      decoding::required("status", &R::status, [](const Value& v) { return closedEnum(v, statuses); }),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("process_family_settled", &R::processFamilySettled, boolean),
      decoding::required("stdout", &R::stdout, string), decoding::required("stderr", &R::stderr, string));
  return kTable.decode(value);
}

std::string describe(const ProjectWebResourcesError& error) {
  if (const auto* client = std::get_if<ProjectWebResourcesClientError>(&error)) return client->notStarted;
  return describe(std::get<EngineCallError>(error));
}

// Resolves symbolic links for the part of the path that exists and normalizes the rest, so
// "/tmp/app/" becomes "/private/tmp/app" on macOS. If the file system reports an error, only the
// text is normalized. The trailing slash goes because the result is compared as a string; a lone
// "/" is kept.
std::string canonicalProjectRoot(const std::string& projectRoot) {
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(std::filesystem::path(projectRoot), error);
  if (error) path = std::filesystem::path(projectRoot).lexically_normal();
  std::string out = path.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A failed status is still returned as a decoded report, so callers must look at status before
// treating the run as a success. The error branch is for reports that do not decode or do not fit
// the request.
EngineResult<ProjectWebResourcesReport> decodeProjectWebResourcesReport(
    std::string_view text, const std::string& projectRoot, bool dryRun,
    const std::optional<std::string>& expectedCanonicalRoot) {
  using Status = ProjectWebResourcesStatus;
  auto report = decodeDocument(text, ProjectWebResourcesReport::decode);
  if (!report) return std::unexpected(report.error());
  // A root supplied by the caller is used as it stands. Computing it here consults the file system
  // now, and the answer can differ from an earlier one if a link has changed in between.
  const auto expected = expectedCanonicalRoot ? *expectedCanonicalRoot : canonicalProjectRoot(projectRoot);
  const bool failed = report->status == Status::failed;
  // A failed report may also repeat the root exactly as it was passed in, without normalization;
  // the other statuses must name the expected canonical root.
  const bool rootMatches = normalizedProjectPath(report->projectRoot) == expected ||
                           (failed && report->projectRoot == projectRoot);
  // Failure is acceptable in both modes. Otherwise a dry run must say dry_run and a real run must
  // not: "completed" in answer to a dry run is refused.
  const bool statusMatches = failed || (dryRun ? report->status == Status::dryRun : report->status != Status::dryRun);
  // Output of exactly maximumOutputBytes still passes; the limit applies to standard output and
  // standard error separately.
  if (!rootMatches || !report->processFamilySettled ||
      report->stdout.size() > ProjectWebResourcesReport::maximumOutputBytes ||
      report->stderr.size() > ProjectWebResourcesReport::maximumOutputBytes || !statusMatches)
    return std::unexpected(
        ProcessScannerClientInputError{"Web Resources did not return a valid settled result for this project."});
  return std::move(*report);
}

// Logo normalization.

Decoded<LogoNormalizationResult> LogoNormalizationResult::decode(const Value& value) {
  using R = LogoNormalizationResult;
  // normalized_logo_path and reason may be absent; the schema version is decoded but not compared
  // here.
  static const auto kTable = decoding::table<R>(
      "LogoNormalizationResult", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("source_logo_path", &R::sourceLogoPath, string),
      decoding::required("display_logo_path", &R::displayLogoPath, string),
      decoding::optional("normalized_logo_path", &R::normalizedLogoPath, string),
      decoding::required("changed", &R::changed, boolean), decoding::optional("reason", &R::reason, string));
  return kTable.decode(value);
}

// Project import.

Decoded<ProjectImportReport> ProjectImportReport::decode(const Value& value) {
  static constexpr std::array<std::pair<std::string_view, ProjectImportSourceKind>, 2> kinds{
      {{"folder", ProjectImportSourceKind::folder}, {"zip", ProjectImportSourceKind::zip}}};
  using R = ProjectImportReport;
  static const auto kTable = decoding::table<R>(
      "ProjectImportReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("source_path", &R::sourcePath, string),
      decoding::required("source_kind", &R::sourceKind, [](const Value& v) { return closedEnum(v, kinds); }),
      decoding::required("target_project_root", &R::targetProjectRoot, string),
      decoding::optional("extraction_root", &R::extractionRoot, string),
      decoding::required("extracted", &R::extracted, boolean), decoding::required("warnings", &R::warnings, stringList),
      decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

// Checks the shape only. The version, the paths and the folder or ZIP rules are checked by
// validatedTargetProjectRoot.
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
  // Reached only by a value without a case above, which gives an empty text.
  return {};
}

namespace {
// Symbolic links resolved as far as the path exists, then standardized.
std::string canonicalPath(const std::string& normalized) {
  std::error_code error;
  const auto resolved = std::filesystem::weakly_canonical(normalized, error);
  // Falling back to the input keeps the comparison possible, though it then sees links as plain
  // names.
  if (error) return normalized;
  return ProjectImportReportValidator::normalizedAbsoluteFilePath(resolved.string());
}
}  // namespace

// An empty result means the path is not usable, and callers test for that. Relative paths are
// refused, while a leading "~" is taken as an ordinary name under the current directory and is not
// expanded to the home folder. The work is purely textual: "/a/./b/../c/" becomes "/a/c", with no
// look at links or at whether the path exists.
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

// The checks run from general to specific, and the first to fail decides the error. On success the
// result is the target in normalized form, with its symbolic links left unresolved.
std::expected<std::string, ProjectImportReportValidationError> ProjectImportReportValidator::validatedTargetProjectRoot(
    const ProjectImportReport& report, std::string_view expectedSourcePath) {
  using E = ProjectImportReportValidationError;
  if (report.schemaVersion != ProjectImportReport::currentSchemaVersion) return std::unexpected(E::unsupportedSchema);
  const auto source = normalizedAbsoluteFilePath(report.sourcePath);
  const auto expected = normalizedAbsoluteFilePath(expectedSourcePath);
  if (source.empty() || expected.empty()) return std::unexpected(E::invalidSourcePath);
  // Links are resolved on both sides, so a source chosen through a link matches a report that
  // names the real folder.
  if (canonicalPath(source) != canonicalPath(expected)) return std::unexpected(E::unexpectedSourcePath);
  const auto target = normalizedAbsoluteFilePath(report.targetProjectRoot);
  if (target.empty()) return std::unexpected(E::invalidTargetProjectRoot);
  if (report.sourceKind == ProjectImportSourceKind::zip) {
    // An archive import must have been extracted and must name a root that is not blank.
    if (!report.extracted || !report.extractionRoot || text::trim(*report.extractionRoot).empty())
      return std::unexpected(E::inconsistentZIPReport);
    const auto root = normalizedAbsoluteFilePath(*report.extractionRoot);
    // The target must be the extraction root or lie below it. The added slash stops a sibling with
    // the same prefix: for root "/x/app", "/x/app/site" passes and "/x/app2" does not. Root "/"
    // already ends in a slash, and adding another would match nothing. Both paths are normalized
    // first, so "/x/app/../other" is compared as "/x/other" and refused.
    if (root.empty() || (target != root && !target.starts_with(root == "/" ? root : root + "/")))
      return std::unexpected(E::inconsistentZIPReport);
  } else if (report.extracted || report.extractionRoot || canonicalPath(target) != canonicalPath(source)) {
    // A folder is imported in place: no extraction, no extraction root, and a target that resolves
    // to the source itself.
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
  // The count is checked before the busy state, so dropping two items during an import reports the
  // count. An empty selection fails here too, which makes front() below valid.
  if (urls.size() != 1) return std::unexpected(ProjectImportSelectionError{Kind::invalidSelectionCount, urls.size()});
  if (importInProgress) return std::unexpected(ProjectImportSelectionError{Kind::importInProgress});
  const auto& url = urls.front();
  // Accepts a file URL or an absolute path by its text alone, without checking that it exists or
  // is a folder or ZIP archive. The string is returned unchanged, so both forms can reach the
  // caller.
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
  // Bytes take precedence, and a zero total falls through to the file counts instead of dividing
  // by zero. The casts come before the division, since whole-number division would turn 512 of
  // 2048 into 0 instead of 0.25.
  if (e.currentBytes && e.totalBytes && *e.totalBytes != 0)
    return static_cast<double>(*e.currentBytes) / static_cast<double>(*e.totalBytes);
  if (e.currentFiles && e.totalFiles && *e.totalFiles >= 1)
    return static_cast<double>(*e.currentFiles) / static_cast<double>(*e.totalFiles);
  return std::nullopt;
}
}  // namespace

Decoded<ProjectCloneProgressEvent> ProjectCloneProgressEvent::decode(const Value& value) {
  using R = ProjectCloneProgressEvent;
  static const auto kTable = decoding::table<R>(
      "ProjectCloneProgressEvent", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("phase", &R::phase, [](const Value& v) { return closedEnum(v, kClonePhases); }),
      decoding::required("message", &R::message, string),
      decoding::optional("current_bytes", &R::currentBytes, integer<std::uint64_t>),
      decoding::optional("total_bytes", &R::totalBytes, integer<std::uint64_t>),
      decoding::optional("current_files", &R::currentFiles, integer<std::int64_t>),
      decoding::optional("total_files", &R::totalFiles, integer<std::int64_t>),
      decoding::optional("percent", &R::percent, integer<std::int64_t>));
  return kTable.decode(value);
}

// Measured counts come first here and the reported percent is only a fallback, the reverse of
// displayPercent. With 1 of 4 bytes and a percent of 30, the fraction is 0.25 while the displayed
// number is 30.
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
  // The quotient is limited to 0 through 1 before the cast, because converting a double beyond the
  // integer's range is undefined. Halves round up: 1 of 8 files is 12.5 and shows as 13.
  return clamped<std::int64_t>(static_cast<std::int64_t>(std::round(clamped(*q, 0.0, 1.0) * 100.0)), 0, 100);
}

Decoded<ProjectCloneReport> ProjectCloneReport::decode(const Value& value) {
  using R = ProjectCloneReport;
  // cancelled is the one field that may be left out, in which case a default stands in for it.
  static const auto kTable = decoding::table<R>(
      "ProjectCloneReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("dry_run", &R::dryRun, boolean), decoding::orDefault("cancelled", &R::cancelled, boolean),
      decoding::required("source_project_root", &R::sourceProjectRoot, string),
      decoding::required("target_project_root", &R::targetProjectRoot, string),
      decoding::required("copied", &R::copied, boolean), decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

Decoded<ProjectCloneReport> decodeProjectCloneReport(std::string_view text) {
  return decodeDocument(text, ProjectCloneReport::decode);
}

Decoded<ProjectCloneProgressEvent> decodeProjectCloneProgressEvent(std::string_view line) {
  return decodeDocument(line, ProjectCloneProgressEvent::decode);
}

// Valid JSON is not enough: the line must decode as a progress event and carry the current schema
// version.
bool isProjectCloneProgressLine(std::string_view line) {
  const auto event = decodeProjectCloneProgressEvent(line);
  return event && event->schemaVersion == ProjectCloneProgressEvent::currentSchemaVersion;
}

// Accepts chunks cut at arbitrary points. Complete lines are decoded, and the unfinished tail
// stays in buffer_ until a later chunk brings its newline; a last line without one is not emitted.
// A line that is too long sets failure_ for good, and later chunks are then ignored.
std::vector<ProjectCloneProgressEvent> ProjectCloneProgressStreamDecoder::consume(std::string_view chunk) {
  std::vector<ProjectCloneProgressEvent> events;
  if (failure_) return events;
  buffer_.append(chunk);
  std::size_t start = 0;
  for (auto feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n', start)) {
    const auto line = text::trim(std::string_view(buffer_).substr(start, feed - start));
    start = feed + 1;
    // The length is taken after trimming, and exactly maximumLineBytes is allowed. Events decoded
    // earlier in the same chunk are still returned along with the failure.
    if (line.size() > maximumLineBytes) {
      failure_ = std::string(overflowMessage);
      break;
    }
    if (line.empty()) continue;
    // Lines that are not progress events are skipped without failing the stream.
    if (auto event = decodeProjectCloneProgressEvent(line)) events.push_back(std::move(*event));
  }
  // Consumed text is removed once, after the loop, because line is a view into buffer_ and start
  // is an offset into it; erasing inside the loop would invalidate both.
  buffer_.erase(0, start);
  // Also limits a tail that has no newline yet, so endless output without line breaks cannot grow
  // the buffer from chunk to chunk.
  if (!failure_ && buffer_.size() > maximumLineBytes) failure_ = std::string(overflowMessage);
  if (failure_) buffer_.clear();
  return events;
}

// Project deletion.

Decoded<ProjectDeleteProgressEvent> ProjectDeleteProgressEvent::decode(const Value& value) {
  using R = ProjectDeleteProgressEvent;
  // Unlike the clone event, the phase stays plain text here; ProjectDeleteProgressState::fromEvent
  // interprets it.
  static const auto kTable = decoding::table<R>(
      "ProjectDeleteProgressEvent", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("phase", &R::phase, string), decoding::required("message", &R::message, string),
      decoding::required("cancellable", &R::cancellable, boolean),
      decoding::optional("current_entries", &R::currentEntries, integer<std::int64_t>),
      decoding::optional("total_entries", &R::totalEntries, integer<std::int64_t>),
      decoding::optional("percent", &R::percent, integer<std::int64_t>));
  return kTable.decode(value);
}

std::optional<double> ProjectDeleteProgressEvent::fractionCompleted() const {
  std::optional<double> q;
  // A total of zero or less is not usable as a divisor and leaves the reported percent as the
  // source. 3 of 12 entries gives 0.25 even if percent says otherwise.
  if (currentEntries && totalEntries && *totalEntries >= 1)
    q = static_cast<double>(*currentEntries) / static_cast<double>(*totalEntries);
  else if (percent)
    q = static_cast<double>(*percent) / 100.0;
  if (!q) return std::nullopt;
  return clamped(*q, 0.0, 1.0);
}

std::optional<std::int64_t> ProjectDeleteProgressEvent::displayPercent() const {
  // The engine's own percent wins over the counts, the opposite order to fractionCompleted.
  if (percent) return clamped<std::int64_t>(*percent, 0, 100);
  if (currentEntries && totalEntries && *totalEntries >= 1) {
    const double q = static_cast<double>(*currentEntries) / static_cast<double>(*totalEntries);
    // Negative counts end here as 0, and the upper limit is applied before rounding, so the cast
    // stays in range. 2 of 3 entries gives 67.
    if (q <= 0) return 0;
    return clamped<std::int64_t>(static_cast<std::int64_t>(std::round(std::min(q, 1.0) * 100.0)), 0, 100);
  }
  return std::nullopt;
}

Decoded<ProjectDeleteResult> ProjectDeleteResult::decode(const Value& value) {
  using R = ProjectDeleteResult;
  static const auto kTable = decoding::table<R>(
      "ProjectDeleteResult", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("dry_run", &R::dryRun, boolean), decoding::required("cancelled", &R::cancelled, boolean),
      decoding::required("project_removed", &R::projectRemoved, boolean),
      decoding::required("cleanup_complete", &R::cleanupComplete, boolean),
      decoding::required("server_stop_attempted", &R::serverStopAttempted, boolean),
      decoding::required("project_root", &R::projectRoot, string), decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

// True when a real run was cancelled after the project was already removed, with cleanup left
// undone. Such a cancellation did not save the project.
bool ProjectDeleteResult::isPostCommitCancellation() const {
  return !dryRun && cancelled && projectRemoved && !cleanupComplete;
}

// A dry run must remove nothing and leave no cleanup. A real run that was not cancelled must have
// removed the project, though its cleanup may be incomplete. A cancelled run must show exactly one
// of the two flags: stopped before removal, with nothing to clean up, or stopped after it, with
// cleanup remaining. Cancelled with both flags true, or both false, is contradictory.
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

// Limits the fraction to 0 through 1 and the percent to 0 through 100, while the entry counts pass
// through unchanged. Missing values stay missing.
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
  // A cancellation under way cannot be requested again, whatever the event says about being
  // cancellable.
  s.isCancellable = isCancellable && !isCancelling;
  s.isCancelling = isCancelling;
  s.phase = std::move(phase);
  return s;
}

ProjectDeleteProgressState ProjectDeleteProgressState::fromEvent(const ProjectDeleteProgressEvent& event) {
  // Trimming and lowercasing come first, so " Cancelling " is recognized, and the state keeps this
  // cleaned form, on which requestingCancellation relies when it compares with "deleting".
  const std::string phase = unicode::lowercased(text::trim(event.phase));
  const bool cancelling = phase == "cancelling" || phase == "cancel_requested";
  return make(event.message, event.fractionCompleted(), event.displayPercent(), event.currentEntries,
              event.totalEntries, event.cancellable, cancelling, phase);
}

// Returns a changed copy that can be shown before the engine answers. Fraction, percent and counts
// keep their last values, so the progress does not jump back.
ProjectDeleteProgressState ProjectDeleteProgressState::requestingCancellation() const {
  ProjectDeleteProgressState s = *this;
  // Reads the phase of the current state, not of the copy, whose phase is overwritten below.
  s.message = phase == "deleting" ? "Stopping project cleanup" : "Cancelling project deletion";
  s.isCancellable = false;
  s.isCancelling = true;
  s.phase = "cancelling";
  return s;
}

// A message of "Removing" with 40 gives "Removing 40%"; without a percent the message stands
// alone.
std::string ProjectDeleteProgressState::displayText() const {
  return displayPercent ? message + " " + std::to_string(*displayPercent) + "%" : message;
}

std::string ProjectDeleteProgressState::accessibilityValue() const {
  return displayPercent ? std::to_string(*displayPercent) + "%" : "In progress";
}

// Assembles lines across chunks like the clone decoder, but an overlong line costs only itself: it
// is dropped up to its newline and decoding resumes after it. discarding_ carries that state from
// one chunk to the next.
std::vector<ProjectDeleteProgressEvent> ProjectDeleteProgressStreamDecoder::consume(std::string_view chunk) {
  std::vector<ProjectDeleteProgressEvent> events;
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    // Without a newline, feed is npos and the piece is the whole rest of the chunk.
    const std::string_view piece = chunk.substr(0, feed);
    if (!discarding_) buffer_.append(piece);
    // Here the length counts surrounding blanks, since the check runs before trimming. Once the
    // limit is passed, the flag stops further pieces of the same line from being collected.
    if (buffer_.size() > maximumLineBytes) {
      buffer_.clear();
      discarding_ = true;
    }
    if (feed == std::string_view::npos) break;
    chunk.remove_prefix(feed + 1);
    // The newline ends the dropped line, so the flag is remembered for this line and reset for the
    // next one.
    const bool dropped = discarding_;
    discarding_ = false;
    std::string line = std::move(buffer_);
    // A moved-from string has unspecified contents, so it is cleared before the next line is
    // collected.
    buffer_.clear();
    if (dropped) continue;
    const auto trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto event = decodeProjectDeleteProgressEvent(trimmed);
    // Other output, and events of another schema version, are passed over silently.
    if (!event || event->schemaVersion != ProjectDeleteProgressEvent::currentSchemaVersion) continue;
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace velmora::mac
