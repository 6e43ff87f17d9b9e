#include "engine_client/toolchain_discovery.hpp"

#include "engine_client/ide_monitoring_preparation.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

Decoded<ToolchainIDEInstallation> decodeInstallation(const Value& value) {
  using R = ToolchainIDEInstallation;
  static const auto kTable = decoding::table<R>(
      "ToolchainIDEInstallation", decoding::required("id", &R::id, string),
      decoding::required("name", &R::name, string), decoding::required("app_path", &R::appPath, string),
      decoding::optional("executable_path", &R::executablePath, string),
      decoding::required("source", &R::source, string), decoding::required("verified", &R::verified, boolean),
      decoding::required("last_verified_unix_ms", &R::lastVerifiedUnixMs, integer<std::uint64_t>),
      decoding::optional("bundled_runtime_id", &R::bundledRuntimeID, string),
      decoding::optional("version", &R::version, string), decoding::optional("build_number", &R::buildNumber, string),
      decoding::optional("product_code", &R::productCode, string),
      decoding::optional("architecture", &R::architecture, string));
  return kTable.decode(value);
}

Decoded<ToolchainRuntimeCandidate> decodeRuntime(const Value& value) {
  using R = ToolchainRuntimeCandidate;
  static const auto kTable = decoding::table<R>(
      "ToolchainRuntimeCandidate", decoding::required("id", &R::id, string),
      decoding::required("name", &R::name, string), decoding::required("kind", &R::kind, string),
      decoding::required("home_path", &R::homePath, string),
      decoding::required("java_executable", &R::javaExecutable, string),
      decoding::optional("version", &R::version, string), decoding::optional("architecture", &R::architecture, string),
      decoding::required("source", &R::source, string), decoding::required("verified", &R::verified, boolean),
      decoding::required("last_verified_unix_ms", &R::lastVerifiedUnixMs, integer<std::uint64_t>),
      decoding::optional("portable_install_id", &R::portableInstallID, string),
      decoding::optional("channel", &R::channel, string));
  return kTable.decode(value);
}

}  // namespace

Decoded<ToolchainDiscoverySnapshot> ToolchainDiscoverySnapshot::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ToolchainDiscoverySnapshot"));
  ToolchainDiscoverySnapshot out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.observedAtUnixMs = TRY(k.required("observed_at_unix_ms", integer<std::uint64_t>));
  out.mode = TRY(k.orDefault("mode", string, std::string()));
  out.platform = TRY(k.orDefault("platform", string, std::string()));
  out.searchScope = TRY(k.orDefault("search_scope", string, std::string()));
  out.safety = TRY(k.orDefault(
      "safety",
      [](const Value& v) -> Decoded<ToolchainDiscoverySafety> {
        const auto s = TRY(Keyed::open(v, "ToolchainDiscoverySafety"));
        ToolchainDiscoverySafety safety;
        safety.readOnly = TRY(s.required("read_only", boolean));
        safety.localOnly = TRY(s.required("local_only", boolean));
        safety.boundedKnownLocations = TRY(s.required("bounded_known_locations", boolean));
        safety.processInventoryRead = TRY(s.required("process_inventory_read", boolean));
        safety.arbitraryRootWalk = TRY(s.required("arbitrary_root_walk", boolean));
        return safety;
      },
      ToolchainDiscoverySafety{}));
  out.cacheStatus = TRY(k.orDefault(
      "cache_status",
      [](const Value& v) -> Decoded<ToolchainDiscoveryCacheStatus> {
        const auto s = TRY(Keyed::open(v, "ToolchainDiscoveryCacheStatus"));
        ToolchainDiscoveryCacheStatus status;
        status.cacheHit = TRY(s.required("cache_hit", boolean));
        status.cacheWritten = TRY(s.required("cache_written", boolean));
        status.cachePath = TRY(s.optional("cache_path", string));
        status.expiresAtUnixMs = TRY(s.optional("expires_at_unix_ms", integer<std::uint64_t>));
        status.nextRefreshNotBeforeUnixMs = TRY(s.required("next_refresh_not_before_unix_ms", integer<std::uint64_t>));
        return status;
      },
      ToolchainDiscoveryCacheStatus{}));
  out.ideInstallations =
      TRY(k.orDefault("ide_installations", [](const Value& v) { return list(v, decodeInstallation); }, {}));
  out.runtimeCandidates =
      TRY(k.orDefault("runtime_candidates", [](const Value& v) { return list(v, decodeRuntime); }, {}));
  if (k.present("scan_warnings")) {
    out.scanWarnings = TRY(k.required("scan_warnings", stringList));
  } else {
    out.scanWarnings = TRY(k.orDefault("warnings", stringList, {}));
  }
  return out;
}

Decoded<IDEMonitoringPreparationReport> IDEMonitoringPreparationReport::decode(const Value& value) {
  using R = IDEMonitoringPreparationReport;
  static const auto kTable = decoding::table<R>(
      "IDEMonitoringPreparationReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("debug_log_settings_changed", &R::debugLogSettingsChanged, boolean),
      decoding::required("cancel_click_observer_status", &R::cancelClickObserverStatus,
                         decodeIDEBuildCancelObserverStatus),
      decoding::optional("ide_pid", &R::idePID, integer<std::uint32_t>));
  return kTable.decode(value);
}

}  // namespace velmora::mac
