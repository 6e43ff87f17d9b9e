/*
 * Turns two plug-in operations into engine argument lists and the engine's standard output back
 * into typed reports. inspect and apply take the same path: build the arguments, pass them to run,
 * then decode the output, and an error at one step is returned without trying the next. Decoding
 * goes through nested field tables, from apply report to snapshot to plug-in to icon. The schema
 * tag is compared after decoding, in decodeSnapshot and decodeApplyReport, not in the tables. The
 * small enum functions serve the catalog's source labels and list filter.
 */
#include "engine_client/ide_plugin_client.hpp"

#include <algorithm>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// The JSON spellings of a source. rawValue below states the same two texts on its own, so a new
// source needs a change in both places as well as in displayName.
constexpr std::array<std::pair<std::string_view, IDEPluginSource>, 2> kSources{
    {{"bundled", IDEPluginSource::bundled}, {"user", IDEPluginSource::user}}};

Decoded<IDEPluginIcon> decodeIcon(const Value& value) {
  using R = IDEPluginIcon;
  // Built on the first call and kept for later ones; initialisation of a local static is
  // thread-safe, so worker threads may decode at the same time. Each row ties a JSON key to the
  // member it fills.
  static const auto kTable =
      decoding::table<R>("IDEPluginIcon", decoding::required("media_type", &R::mediaType, string),
                         decoding::required("data_base64", &R::dataBase64, string));
  return kTable.decode(value);
}

Decoded<IDEPluginSource> decodeSource(const Value& value) { return closedEnum(value, kSources); }

Decoded<IDEPlugin> decodePlugin(const Value& value) {
  using R = IDEPlugin;
  // The rows marked optional fill std::optional members, so a missing version, vendor, description
  // or icon stays distinct from an empty text. source and icon go through their own decoders
  // above.
  static const auto kTable = decoding::table<R>(
      "IDEPlugin", decoding::required("id", &R::id, string), decoding::required("name", &R::name, string),
      decoding::optional("version", &R::version, string), decoding::optional("vendor", &R::vendor, string),
      decoding::optional("description", &R::description, string),
      decoding::required("source", &R::source, decodeSource), decoding::required("enabled", &R::enabled, boolean),
      decoding::required("required_plugin_ids", &R::requiredPluginIDs, stringList),
      decoding::optional("icon", &R::icon, decodeIcon));
  return kTable.decode(value);
}

// Each id once, in ascending order of its characters.
std::vector<std::string> sortedUnique(std::vector<std::string> ids) {
  // std::unique drops only neighbouring repeats, so the sort has to come first: {b, a, b} becomes
  // {a, b, b} and then {a, b}. The list is taken by value, which leaves the caller's request as it
  // was.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

EngineCallError inputError(std::string message) {
  return EngineCallError(ProcessScannerClientInputError{std::move(message)});
}

}  // namespace

// Everything that is not bundled comes out as "user", so an enumerator added later would take that
// text until it gets a case of its own.
std::string_view rawValue(IDEPluginSource source) { return source == IDEPluginSource::bundled ? "bundled" : "user"; }
std::string_view displayName(IDEPluginSource source) {
  return source == IDEPluginSource::bundled ? "Bundled" : "Installed";
}

std::string_view rawValue(IDEPluginListFilter filter) {
  switch (filter) {
    case IDEPluginListFilter::all:
      return "All";
    case IDEPluginListFilter::enabled:
      return "Enabled";
    case IDEPluginListFilter::disabled:
      return "Disabled";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function, which is undefined behaviour.
  return "All";
}

// The inverse of rawValue, found by trying each filter, so the two can't drift apart. The match is
// exact: "Enabled" is found, "enabled" is not. A new filter must also join allIDEPluginListFilters
// to be found here.
std::optional<IDEPluginListFilter> idePluginListFilterFromRawValue(std::string_view text) {
  for (const auto filter : allIDEPluginListFilters)
    if (rawValue(filter) == text) return filter;
  return std::nullopt;
}

// The enabled and disabled filters are complements, so a plug-in passes exactly one of them, and
// passes "all" as well.
bool includes(IDEPluginListFilter filter, bool savedEnabled) {
  switch (filter) {
    case IDEPluginListFilter::all:
      return true;
    case IDEPluginListFilter::enabled:
      return savedEnabled;
    case IDEPluginListFilter::disabled:
      return !savedEnabled;
  }
  return true;
}

// Decodes again at each call; nothing is cached in the icon.
std::optional<std::string> IDEPluginIcon::data() const { return text::base64_decode(dataBase64); }

// Returns a set of copies, so an id listed twice counts once and the result doesn't depend on the
// snapshot's lifetime.
std::set<std::string> IDEPluginSnapshot::enabledPluginIDs() const {
  std::set<std::string> ids;
  for (const auto& plugin : plugins)
    if (plugin.enabled) ids.insert(plugin.id);
  return ids;
}

Decoded<IDEPluginSnapshot> IDEPluginSnapshot::decode(const json::Value& value) {
  using R = IDEPluginSnapshot;
  static const auto kTable = decoding::table<R>(
      "IDEPluginSnapshot", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("ide_name", &R::ideName, string), decoding::optional("ide_version", &R::ideVersion, string),
      decoding::required("ide_app_path", &R::ideAppPath, string),
      decoding::required("config_directory", &R::configDirectory, string),
      decoding::required("disabled_plugins_path", &R::disabledPluginsPath, string),
      decoding::required("revision", &R::revision, string),
      decoding::required("plugins", &R::plugins, decoding::listOf(decodePlugin)),
      decoding::required("warnings", &R::warnings, stringList));
  return kTable.decode(value);
}

Decoded<IDEPluginApplyReport> IDEPluginApplyReport::decode(const json::Value& value) {
  using R = IDEPluginApplyReport;
  // The nested snapshot uses the same decoder as a plain inspection, so a field added to the
  // snapshot table applies to both reports.
  static const auto kTable = decoding::table<R>(
      "IDEPluginApplyReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("changed", &R::changed, boolean), decoding::required("dry_run", &R::dryRun, boolean),
      decoding::required("restart_required", &R::restartRequired, boolean),
      decoding::required("changed_plugin_ids", &R::changedPluginIDs, stringList),
      decoding::required("snapshot", &R::snapshot, IDEPluginSnapshot::decode));
  return kTable.decode(value);
}

// A path that is absent or only whitespace drops its option altogether rather than passing an
// empty value. With no IDE path and the root " /p " the result is inspect-ide-plugins,
// --project-root, /p, --pretty.
std::vector<std::string> IDEPluginClient::inspectArguments(const std::optional<std::string>& ideAppPath,
                                                           const std::string& projectRoot) {
  std::vector<std::string> argv{"inspect-ide-plugins"};
  if (ideAppPath) {
    if (const auto path = text::trim(*ideAppPath); !path.empty()) {
      argv.emplace_back("--ide-app-path");
      argv.emplace_back(path);
    }
  }
  if (const auto root = text::trim(projectRoot); !root.empty()) {
    argv.emplace_back("--project-root");
    argv.emplace_back(root);
  }
  argv.emplace_back("--pretty");
  return argv;
}

std::vector<std::string> IDEPluginClient::applyArguments(const std::string& ideAppPath, const std::string& projectRoot,
                                                         const IDEPluginChangeRequest& request, bool dryRun) {
  // The paths are trimmed but the revision goes through exactly as the caller gave it, since it is
  // there to be compared with the engine's own.
  std::vector<std::string> argv{"apply-ide-plugins",
                                "--ide-app-path",
                                std::string(text::trim(ideAppPath)),
                                "--project-root",
                                std::string(text::trim(projectRoot)),
                                "--expected-revision",
                                request.expectedRevision};
  // The option is repeated for each id, enabled ones first. Enabling {b, a, b} and disabling {c}
  // gives --enable-plugin-id a, --enable-plugin-id b, --disable-plugin-id c.
  for (const auto& id : sortedUnique(request.enabledPluginIDs)) {
    argv.emplace_back("--enable-plugin-id");
    argv.push_back(id);
  }
  for (const auto& id : sortedUnique(request.disabledPluginIDs)) {
    argv.emplace_back("--disable-plugin-id");
    argv.push_back(id);
  }
  if (dryRun) argv.emplace_back("--dry-run");
  argv.emplace_back("--pretty");
  return argv;
}

EngineResult<IDEPluginSnapshot> IDEPluginClient::decodeSnapshot(std::string_view output) {
  auto snapshot = decodeDocument(output, IDEPluginSnapshot::decode);
  if (!snapshot) return std::unexpected(EngineCallError(snapshot.error()));
  // The tag must match exactly, so a later schema is refused even when all its fields happen to
  // decode. Output that doesn't decode has already returned its decoding error above, which keeps
  // the two failures apart.
  if (snapshot->schemaVersion != IDEPluginSnapshot::currentSchemaVersion)
    return std::unexpected(inputError("Engine returned an unsupported IDE plugin catalog."));
  return std::move(*snapshot);
}

EngineResult<IDEPluginApplyReport> IDEPluginClient::decodeApplyReport(std::string_view output) {
  auto report = decodeDocument(output, IDEPluginApplyReport::decode);
  if (!report) return std::unexpected(EngineCallError(report.error()));
  // Both tags must match, the report's own and that of the snapshot inside it, because this path
  // doesn't pass through decodeSnapshot.
  if (report->schemaVersion != IDEPluginApplyReport::currentSchemaVersion ||
      report->snapshot.schemaVersion != IDEPluginSnapshot::currentSchemaVersion)
    return std::unexpected(inputError("Engine returned an unsupported IDE plugin save result."));
  return std::move(*report);
}

// Shared by inspect and apply, so the capture limit is the same for both. runner_ is used without
// a null check: the client must be constructed with a runner.
EngineResult<EngineCommandResult> IDEPluginClient::run(const std::string& executableURL,
                                                       std::vector<std::string> arguments, double timeoutSeconds,
                                                       std::stop_token cancellation) {
  EngineCommandRunRequest request;
  request.executableURL = executableURL;
  request.arguments = std::move(arguments);
  request.timeoutSeconds = timeoutSeconds;
  request.stderrCaptureLimit = 262144;
  return runner_->run(request, std::move(cancellation));
}

EngineResult<IDEPluginSnapshot> IDEPluginClient::inspect(const std::string& executableURL,
                                                         const std::optional<std::string>& ideAppPath,
                                                         const std::string& projectRoot, double timeoutSeconds,
                                                         std::stop_token cancellation) {
  // TRY returns the run's error to the caller, so only the output of a successful run is decoded.
  // The local result keeps that text alive while the decoder reads it through a view.
  auto result = TRY(run(executableURL, inspectArguments(ideAppPath, projectRoot), timeoutSeconds, std::move(cancellation)));
  return decodeSnapshot(result.stdout);
}

EngineResult<IDEPluginApplyReport> IDEPluginClient::apply(const std::string& executableURL,
                                                          const std::string& ideAppPath, const std::string& projectRoot,
                                                          const IDEPluginChangeRequest& request, bool dryRun,
                                                          double timeoutSeconds, std::stop_token cancellation) {
  // A dry run takes the same path and must yield the same kind of report; only the argument list
  // differs.
  auto result = TRY(run(executableURL, applyArguments(ideAppPath, projectRoot, request, dryRun), timeoutSeconds,
                        std::move(cancellation)));
  return decodeApplyReport(result.stdout);
}

}  // namespace velmora::mac
