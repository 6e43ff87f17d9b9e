/*
 * Decodes and prints the database access report, decides whether a report answers a given request,
 * and decides how long a confirmed result may stay visible. Decoding does not compare the report
 * with what was asked, so decode has to be followed by matches before the report is relied on.
 * Report matching and the scope key trim and normalise a request in the same way, so spellings of
 * one root that normalise alike give the same answer in both.
 */
#include "ide_config/database_access.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "support/decoding.hpp"
#include "support/decoding_fields.hpp"
#include "support/project_paths.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// The spellings accepted when reading; rawValue prints the same two, so both have to change
// together or an encoded report no longer decodes.
constexpr std::array<std::pair<std::string_view, IDEDatabaseAccessBackend>, 2> kBackends{
    {{"sql_server", IDEDatabaseAccessBackend::sqlServer}, {"h2_file", IDEDatabaseAccessBackend::h2File}}};

// Trimmed, then "~" expanded, "." and ".." resolved and a trailing "/" dropped.
std::string standardizedRoot(std::string_view root) {
  const auto trimmed = text::trim(root);
  // A blank root stays empty instead of going through path normalisation, which lets key refuse it
  // with a plain empty test.
  return trimmed.empty() ? std::string() : normalizedProjectPath(trimmed);
}

Decoded<IDEDatabaseAccessReport> decodeReport(const Value& value) {
  using R = IDEDatabaseAccessReport;
  static const auto kTable = decoding::table<R>(
      "IDEDatabaseAccessReport", decoding::required("schema_version", &R::schemaVersion, integer<std::uint32_t>),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("application_name", &R::applicationName, string),
      decoding::required("environment", &R::environment, string),
      decoding::required("backend", &R::backend, [](const Value& v) { return closedEnum(v, kBackends); }),
      decoding::required("available", &R::available, boolean));
  return kTable.decode(value);
}

}  // namespace

std::string_view rawValue(IDEDatabaseAccessBackend backend) {
  return backend == IDEDatabaseAccessBackend::sqlServer ? "sql_server" : "h2_file";
}

bool matches(IDEDatabaseAccessBackend backend, const std::optional<IdeDiscoveryDatabaseBackend>& discovered) {
  if (!discovered) return false;
  return (backend == IDEDatabaseAccessBackend::sqlServer && *discovered == IdeDiscoveryDatabaseBackend::sqlServer) ||
         (backend == IDEDatabaseAccessBackend::h2File && *discovered == IdeDiscoveryDatabaseBackend::h2File);
}

IDEDatabaseAccessState::IDEDatabaseAccessState(IDEDatabaseAccessPhase phase,
                                               std::optional<IDEDatabaseAccessBackend> backend,
                                               std::optional<double> confirmedAt)
    : phase_(phase) {
  // Returning early leaves both optionals empty, so two checking states compare equal whatever
  // backend or date they were built with.
  if (phase != IDEDatabaseAccessPhase::available || !backend) return;
  backend_ = backend;
  confirmedAt_ = confirmedAt;
}

bool IDEDatabaseAccessState::canRemainVisible(double now, double maximumAgeSeconds) const {
  if (!isAvailable() || !confirmedAt_) return false;
  const double age = now - *confirmedAt_;
  // An infinite, NaN or negative maximum becomes 0, which lets through only an age of exactly 0.
  // With a maximum of 50 and a confirmation at 100, the state is visible at 150, but not at 151 or
  // at 99.
  const double limit = std::isfinite(maximumAgeSeconds) && maximumAgeSeconds > 0 ? maximumAgeSeconds : 0;
  return age >= 0 && age <= limit;
}

EngineResult<IDEDatabaseAccessReport> IDEDatabaseAccessReport::decode(std::string_view output) {
  auto report = decodeDocument(output, decodeReport);
  if (!report) return std::unexpected(EngineCallError(report.error()));
  return std::move(*report);
}

std::string IDEDatabaseAccessReport::encode() const {
  // The ordered variant prints keys in the order assigned below, where the plain json type would
  // sort them.
  nlohmann::ordered_json out;
  out["schema_version"] = schemaVersion;
  out["project_root"] = projectRoot;
  out["application_name"] = applicationName;
  out["environment"] = environment;
  out["backend"] = std::string(rawValue(backend));
  out["available"] = available;
  return out.dump();
}

bool IDEDatabaseAccessReport::matches(std::string_view root, std::string_view application,
                                      std::string_view environmentName) const {
  // Only the request's names are trimmed: asking for " Shop " matches a reported "Shop", while a
  // reported " Shop " matches no request.
  return schemaVersion == currentSchemaVersion && available && standardizedRoot(projectRoot) == standardizedRoot(root) &&
         applicationName == text::trim(application) && environment == text::trim(environmentName);
}

std::optional<std::string> IDEDatabaseAccessScope::key(std::string_view projectRoot, std::string_view applicationName,
                                                       std::string_view environment) {
  const auto root = standardizedRoot(projectRoot);
  const auto application = text::trim(applicationName);
  const auto environmentName = text::trim(environment);
  if (root.empty() || application.empty() || environmentName.empty()) return std::nullopt;
  // The separator keeps "ab" + "c" apart from "a" + "bc". The key therefore holds embedded NULs
  // and must not pass through a C string.
  std::string key = root;
  key += '\0';
  key += application;
  key += '\0';
  key += environmentName;
  return key;
}

}  // namespace velmora::mac
