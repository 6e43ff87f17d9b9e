/*
 * Decodes the reports and progress lines of a database restore, builds the arguments that request
 * one, and judges what a report proves. Tables map field names to record members, and the report's
 * predicates then check schema, phase and flags together. A request without Execute asks for a dry
 * run, whose report must carry a token to count as a confirmation plan; a request with Execute
 * passes a token along. matchesSelectionIdentity ties a report to the request's project,
 * application, environment and backup.
 */
#include "server_ops/database_restore.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "error/result.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;
namespace fs = std::filesystem;

// rawValue indexes this table by the enumerator's numeric value, so the rows must stay in the
// enum's order.
constexpr std::array<std::pair<std::string_view, DatabaseRestoreBackend>, 2> kBackends{
    {{"h2", DatabaseRestoreBackend::h2}, {"sql_server", DatabaseRestoreBackend::sqlServer}}};
constexpr std::array<std::pair<std::string_view, DatabaseRestoreReportPhase>, 2> kReportPhases{
    {{"planned", DatabaseRestoreReportPhase::planned}, {"completed", DatabaseRestoreReportPhase::completed}}};
constexpr std::array<std::pair<std::string_view, DatabaseRestoreProgressPhase>, 7> kProgressPhases{{
    {"validating", DatabaseRestoreProgressPhase::validating},
    {"copying", DatabaseRestoreProgressPhase::copying},
    {"restoring", DatabaseRestoreProgressPhase::restoring},
    {"verifying", DatabaseRestoreProgressPhase::verifying},
    {"committing", DatabaseRestoreProgressPhase::committing},
    {"finalizing", DatabaseRestoreProgressPhase::finalizing},
    {"completed", DatabaseRestoreProgressPhase::completed},
}};

Decoded<DatabaseRestoreReport> decodeReport(const Value& value) {
  using R = DatabaseRestoreReport;
  // Built once, on the first call, and reused by later ones. The confirmation token is the one
  // optional field, so a report without it can still decode and is judged later by
  // isConfirmationPlan.
  static const auto kTable = decoding::table<R>(
      "DatabaseRestoreReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("phase", &R::phase, [](const Value& v) { return closedEnum(v, kReportPhases); }),
      decoding::required("dry_run", &R::dryRun, boolean), decoding::required("completed", &R::completed, boolean),
      decoding::required("restored", &R::restored, boolean), decoding::required("rolled_back", &R::rolledBack, boolean),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("application_name", &R::applicationName, string),
      decoding::required("environment", &R::environment, string),
      decoding::required("backend", &R::backend, [](const Value& v) { return closedEnum(v, kBackends); }),
      decoding::required("target_label", &R::targetLabel, string),
      decoding::required("backup_path", &R::backupPath, string),
      decoding::required("source_size_bytes", &R::sourceSizeBytes, integer<std::uint64_t>),
      decoding::optional("confirmation_token", &R::confirmationToken, string),
      decoding::required("warnings", &R::warnings, stringList));
  return kTable.decode(value);
}

Decoded<DatabaseRestoreProgressEvent> decodeProgress(const Value& value) {
  using R = DatabaseRestoreProgressEvent;
  static const auto kTable = decoding::table<R>(
      "DatabaseRestoreProgressEvent", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("phase", &R::phase, [](const Value& v) { return closedEnum(v, kProgressPhases); }),
      decoding::required("message", &R::message, string),
      decoding::required("percent", &R::percent, integer<std::int64_t>),
      decoding::optional("estimated_remaining_seconds", &R::estimatedRemainingSeconds, integer<std::uint64_t>));
  return kTable.decode(value);
}

// The path with its links resolved as far as it exists, lexically standardized. The macOS
// "/private" aliases of /tmp, /var and /etc do not exist here.
std::string canonicalPath(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return {};
  fs::path path(OverviewProcessGrouping::normalizedProjectPath(trimmed));
  fs::path rest;
  // Walks up until a part of the path exists, collecting the missing names in `rest`. For
  // "/data/old/x.bak" where only /data exists and links to /mnt/d, two steps up leave "old/x.bak"
  // in `rest`, and the result is "/mnt/d/old/x.bak".
  while (!path.empty()) {
    std::error_code ec;
    // The error_code form reports a missing path through `ec` instead of throwing, which is what
    // lets the loop try the parent.
    const fs::path resolved = fs::canonical(path, ec);
    if (!ec) {
      path = resolved / rest;
      break;
    }
    // The parent of the root is the root itself, so without this stop the loop would never end if
    // the root could not be resolved.
    if (path == path.root_path()) break;
    rest = path.filename() / rest;
    path = path.parent_path();
  }
  return OverviewProcessGrouping::normalizedProjectPath(path.string());
}

}  // namespace

std::string_view rawValue(DatabaseRestoreBackend backend) { return kBackends[static_cast<std::size_t>(backend)].first; }
std::string_view displayName(DatabaseRestoreBackend backend) {
  return backend == DatabaseRestoreBackend::h2 ? "H2" : "MSSQL";
}

Decoded<DatabaseRestoreReport> DatabaseRestoreReport::decode(std::string_view text) {
  return decodeDocument(text, decodeReport);
}

// A token of nothing but white space counts as missing. The result is a trimmed copy, so it does
// not depend on the report's lifetime.
std::optional<std::string> DatabaseRestoreReport::executionConfirmationToken() const {
  if (!confirmationToken) return std::nullopt;
  const std::string_view token = text::trim(*confirmationToken);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Every flag must agree with the phase: a planned report that also says it restored or rolled back
// something is no plan, and neither is one without a usable token.
bool DatabaseRestoreReport::isConfirmationPlan() const {
  return schemaVersion == currentSchemaVersion && phase == DatabaseRestoreReportPhase::planned && dryRun &&
         !completed && !restored && !rolledBack && executionConfirmationToken();
}

// The completed phase alone is not enough: a report that ended with `restored` false or
// `rolled_back` true is not a success. Warnings do not affect the answer.
bool DatabaseRestoreReport::isSuccessfulExecution() const {
  return schemaVersion == currentSchemaVersion && phase == DatabaseRestoreReportPhase::completed && !dryRun &&
         completed && restored && !rolledBack;
}

// Each value is an element of its own, so a path with spaces needs no quoting in this list.
// Execute mode ends in "--confirmation-token", the token, "--progress-json" and "--pretty";
// otherwise the list ends in "--dry-run" and "--pretty".
std::vector<std::string> DatabaseRestoreRequest::arguments() const {
  std::vector<std::string> argv{"restore-database",   "--project-root", projectRoot,
                                "--application-name", applicationName,  "--env",
                                environment,          "--backup-path",  backupPath};
  if (const auto* execute = std::get_if<Execute>(&mode)) {
    argv.insert(argv.end(), {"--confirmation-token", execute->confirmationToken, "--progress-json"});
  } else {
    argv.emplace_back("--dry-run");
  }
  argv.emplace_back("--pretty");
  return argv;
}

// Paths are compared after links are resolved, so two spellings of one place match, while the
// application name and environment must be equal to the letter. This reads the file system, so the
// answer can change when links or directories do.
bool DatabaseRestoreRequest::matchesSelectionIdentity(const DatabaseRestoreReport& report) const {
  return canonicalPath(projectRoot) == canonicalPath(report.projectRoot) && applicationName == report.applicationName &&
         environment == report.environment && canonicalPath(backupPath) == canonicalPath(report.backupPath);
}

Decoded<DatabaseRestoreProgressEvent> DatabaseRestoreProgressEvent::decode(std::string_view text) {
  return decodeDocument(text, decodeProgress);
}

// Limits a reported value such as 130 to 100 and -5 to 0; `percent` itself keeps what was
// reported.
std::int64_t DatabaseRestoreProgressEvent::boundedPercent() const { return std::clamp<std::int64_t>(percent, 0, 100); }

std::vector<DatabaseRestoreProgressEvent> DatabaseRestoreProgressStreamDecoder::decodeLines(
    const std::vector<std::string>& lines) const {
  std::vector<DatabaseRestoreProgressEvent> events;
  for (const auto& line : lines) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto event = DatabaseRestoreProgressEvent::decode(trimmed);
    // Lines that do not decode or carry another schema version are skipped without an error, so
    // other output between events does not stop the stream. The events that remain keep the order
    // of their lines.
    if (event && event->schemaVersion == DatabaseRestoreProgressEvent::currentSchemaVersion) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

std::vector<DatabaseRestoreProgressEvent> DatabaseRestoreProgressStreamDecoder::consume(std::string_view text) {
  return decodeLines(lines_.consume(text));
}

// Differs from `consume` only in how the input enters lines_; both share that member and the same
// filtering.
std::vector<DatabaseRestoreProgressEvent> DatabaseRestoreProgressStreamDecoder::consumeBytes(std::string_view bytes) {
  return decodeLines(lines_.consumeBytes(bytes));
}

// Trims and normalizes but, unlike canonicalPath, adds no fs::canonical step of its own.
DatabaseRestoreRowKey::DatabaseRestoreRowKey(std::string_view projectRoot)
    : normalizedProjectRoot(OverviewProcessGrouping::normalizedProjectPath(text::trim(projectRoot))) {}

bool isActive(DatabaseRestoreOperationPhase phase) {
  // A phase has to be listed here to count as active, so one added to the enum is inactive by
  // default.
  return phase == DatabaseRestoreOperationPhase::preparing || phase == DatabaseRestoreOperationPhase::restoring;
}

}  // namespace velmora::mac
