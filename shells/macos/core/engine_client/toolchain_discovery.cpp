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

Decoded<ToolchainDiscoverySafety> decodeSafety(const Value& value) {
  using R = ToolchainDiscoverySafety;
  static const auto kTable =
      decoding::table<R>("ToolchainDiscoverySafety", decoding::required("read_only", &R::readOnly, boolean),
                         decoding::required("local_only", &R::localOnly, boolean),
                         decoding::required("bounded_known_locations", &R::boundedKnownLocations, boolean),
                         decoding::required("process_inventory_read", &R::processInventoryRead, boolean),
                         decoding::required("arbitrary_root_walk", &R::arbitraryRootWalk, boolean));
  return kTable.decode(value);
}

Decoded<ToolchainDiscoveryCacheStatus> decodeCacheStatus(const Value& value) {
  using R = ToolchainDiscoveryCacheStatus;
  static const auto kTable = decoding::table<R>(
      "ToolchainDiscoveryCacheStatus", decoding::required("cache_hit", &R::cacheHit, boolean),
      decoding::required("cache_written", &R::cacheWritten, boolean),
      decoding::optional("cache_path", &R::cachePath, string),
      decoding::optional("expires_at_unix_ms", &R::expiresAtUnixMs, integer<std::uint64_t>),
      decoding::required("next_refresh_not_before_unix_ms", &R::nextRefreshNotBeforeUnixMs, integer<std::uint64_t>));
  return kTable.decode(value);
}

}  // namespace

Decoded<ToolchainDiscoverySnapshot> ToolchainDiscoverySnapshot::decode(const Value& value) {
  using R = ToolchainDiscoverySnapshot;
  // The scan's warnings may also come as "warnings".
  static const auto kTable = decoding::table<R>(
      "ToolchainDiscoverySnapshot", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("observed_at_unix_ms", &R::observedAtUnixMs, integer<std::uint64_t>),
      decoding::orDefault("mode", &R::mode, string), decoding::orDefault("platform", &R::platform, string),
      decoding::orDefault("search_scope", &R::searchScope, string),
      decoding::orDefault("safety", &R::safety, decodeSafety),
      decoding::orDefault("cache_status", &R::cacheStatus, decodeCacheStatus),
      decoding::orDefault("ide_installations", &R::ideInstallations, decoding::listOf(decodeInstallation)),
      decoding::orDefault("runtime_candidates", &R::runtimeCandidates, decoding::listOf(decodeRuntime)),
      decoding::orDefault(decoding::keyOr("scan_warnings", "warnings"), &R::scanWarnings, stringList));
  return kTable.decode(value);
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
