#include "engine_client/toolchain_discovery.hpp"

#include "engine_client/ide_monitoring_preparation.hpp"
#include "error/result.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

Decoded<ToolchainIDEInstallation> decodeInstallation(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ToolchainIDEInstallation"));
  ToolchainIDEInstallation out;
  out.id = TRY(k.required("id", string));
  out.name = TRY(k.required("name", string));
  out.appPath = TRY(k.required("app_path", string));
  out.executablePath = TRY(k.optional("executable_path", string));
  out.source = TRY(k.required("source", string));
  out.verified = TRY(k.required("verified", boolean));
  out.lastVerifiedUnixMs = TRY(k.required("last_verified_unix_ms", integer<std::uint64_t>));
  out.bundledRuntimeID = TRY(k.optional("bundled_runtime_id", string));
  out.version = TRY(k.optional("version", string));
  out.buildNumber = TRY(k.optional("build_number", string));
  out.productCode = TRY(k.optional("product_code", string));
  out.architecture = TRY(k.optional("architecture", string));
  return out;
}

Decoded<ToolchainRuntimeCandidate> decodeRuntime(const Value& value) {
  const auto k = TRY(Keyed::open(value, "ToolchainRuntimeCandidate"));
  ToolchainRuntimeCandidate out;
  out.id = TRY(k.required("id", string));
  out.name = TRY(k.required("name", string));
  out.kind = TRY(k.required("kind", string));
  out.homePath = TRY(k.required("home_path", string));
  out.javaExecutable = TRY(k.required("java_executable", string));
  out.version = TRY(k.optional("version", string));
  out.architecture = TRY(k.optional("architecture", string));
  out.source = TRY(k.required("source", string));
  out.verified = TRY(k.required("verified", boolean));
  out.lastVerifiedUnixMs = TRY(k.required("last_verified_unix_ms", integer<std::uint64_t>));
  out.portableInstallID = TRY(k.optional("portable_install_id", string));
  out.channel = TRY(k.optional("channel", string));
  return out;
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
  const auto k = TRY(Keyed::open(value, "IDEMonitoringPreparationReport"));
  IDEMonitoringPreparationReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.projectRoot = TRY(k.required("project_root", string));
  out.debugLogSettingsChanged = TRY(k.required("debug_log_settings_changed", boolean));
  out.cancelClickObserverStatus = TRY(k.required("cancel_click_observer_status", decodeIDEBuildCancelObserverStatus));
  out.idePID = TRY(k.optional("ide_pid", integer<std::uint32_t>));
  return out;
}

}  // namespace velmora::mac
