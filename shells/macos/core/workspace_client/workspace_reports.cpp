#include "workspace_client/workspace_reports.hpp"

#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

constexpr std::array<std::pair<std::string_view, LightweightIDETabLimitStateKind>, 3> kTabLimitStates{
    {{"file_absent", LightweightIDETabLimitStateKind::fileAbsent},
     {"option_absent", LightweightIDETabLimitStateKind::optionAbsent},
     {"explicit_value", LightweightIDETabLimitStateKind::explicitValue}}};
constexpr std::array<std::pair<std::string_view, LightweightIDEStatus>, 4> kLightweightStatuses{
    {{"disabled", LightweightIDEStatus::disabled},
     {"managed_enabled", LightweightIDEStatus::managedEnabled},
     {"unmanaged_enabled", LightweightIDEStatus::unmanagedEnabled},
     {"enable_pending", LightweightIDEStatus::enablePending}}};
constexpr std::array<std::pair<std::string_view, BuildAcceleratorPhase>, 7> kPhases{
    {{"stopped", BuildAcceleratorPhase::stopped},
     {"preloading", BuildAcceleratorPhase::preloading},
     {"ready", BuildAcceleratorPhase::ready},
     {"building", BuildAcceleratorPhase::building},
     {"replacement_preloading", BuildAcceleratorPhase::replacementPreloading},
     {"gradle_fallback", BuildAcceleratorPhase::gradleFallback},
     {"recovery_pending", BuildAcceleratorPhase::recoveryPending}}};

auto tabLimitState = [](const Value& v) { return closedEnum(v, kTabLimitStates); };

}  // namespace

Decoded<MinimalUIThemeState> MinimalUIThemeState::decode(const Value& value) {
  using R = MinimalUIThemeState;
  static const auto kTable = decoding::table<R>(
      "MinimalUIThemeState", decoding::required("supports_configuration", &R::supportsConfiguration, boolean),
      decoding::required("inspection_available", &R::inspectionAvailable, boolean),
      decoding::required("managed_block_present", &R::managedBlockPresent, boolean),
      decoding::required("effective_enabled", &R::effectiveEnabled, boolean),
      decoding::required("web_resources_pending", &R::webResourcesPending, boolean));
  return kTable.decode(value);
}

Decoded<LightweightIDEReport> LightweightIDEReport::decode(const Value& value) {
  using R = LightweightIDEReport;
  static const auto kTable = decoding::table<R>(
      "LightweightIDEReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("profile_config_path", &R::profileConfigPath, string),
      decoding::required("settings_path", &R::settingsPath, string),
      decoding::required("state_path", &R::statePath, string),
      decoding::optional("requested_enabled", &R::requestedEnabled, boolean),
      decoding::required("effective_enabled", &R::effectiveEnabled, boolean),
      decoding::required("managed", &R::managed, boolean),
      decoding::required("current_state", &R::currentState, tabLimitState),
      decoding::optional("current_tab_limit", &R::currentTabLimit, integer<std::uint64_t>),
      decoding::optional("original_state", &R::originalState,
                         [](const Value& v) {
                           using R = LightweightIDEOriginalState;
                           static const auto kTable = decoding::table<R>(
                               "LightweightIDEOriginalState", decoding::required("kind", &R::kind, tabLimitState),
                               decoding::optional("tab_limit", &R::tabLimit, integer<std::uint64_t>));
                           return kTable.decode(v);
                         }),
      decoding::required("status", &R::status, [](const Value& v) { return closedEnum(v, kLightweightStatuses); }),
      decoding::required("changed", &R::changed, boolean), decoding::required("dry_run", &R::dryRun, boolean),
      decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

Decoded<BuildAcceleratorReport> BuildAcceleratorReport::decode(const Value& value) {
  using R = BuildAcceleratorReport;
  static const auto kTable = decoding::table<R>(
      "BuildAcceleratorReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::optional("profile_config_path", &R::profileConfigPath, string),
      decoding::optional("settings_path", &R::settingsPath, string),
      decoding::optional("state_path", &R::statePath, string),
      decoding::optional("requested_enabled", &R::requestedEnabled, boolean),
      decoding::required("effective_enabled", &R::effectiveEnabled, boolean),
      decoding::required("phase", &R::phase, [](const Value& v) { return closedEnum(v, kPhases); }),
      decoding::required("strategy", &R::strategy, string), decoding::required("ready", &R::ready, boolean),
      decoding::required("healthy", &R::healthy, boolean),
      decoding::required("fallback_active", &R::fallbackActive, boolean),
      decoding::optional("ide_build", &R::ideBuild, string),
      decoding::optional("protocol_capability_id", &R::protocolCapabilityID, string),
      decoding::optional("jdk_version", &R::jdkVersion, string),
      decoding::optional("generation_fingerprint", &R::generationFingerprint, string),
      decoding::optional("request_kind", &R::requestKind, string),
      decoding::optional("scope_parameter_fingerprint", &R::scopeParameterFingerprint, string),
      decoding::required("fs_needs_rescan", &R::fsNeedsRescan, boolean),
      decoding::optional("fs_last_ordinal", &R::fsLastOrdinal, integer<std::uint64_t>),
      decoding::required("fs_changed_count", &R::fsChangedCount, integer<std::int64_t>),
      decoding::required("fs_deleted_count", &R::fsDeletedCount, integer<std::int64_t>),
      decoding::required("project_lock_owned", &R::projectLockOwned, boolean),
      decoding::required("broker_fence_owned", &R::brokerFenceOwned, boolean),
      decoding::required("compiler_preload_managed", &R::compilerPreloadManaged, boolean),
      decoding::required("compiler_preload_disabled", &R::compilerPreloadDisabled, boolean),
      decoding::optional("guidance_managed", &R::guidanceManaged, boolean),
      decoding::required("recovery_pending", &R::recoveryPending, boolean),
      decoding::optional("current_value", &R::currentValue, string),
      decoding::required("changed", &R::changed, boolean), decoding::required("dry_run", &R::dryRun, boolean),
      decoding::required("warning_codes", &R::warningCodes, stringList),
      decoding::required("message", &R::message, string));
  return kTable.decode(value);
}

EngineResult<LightweightIDEReport> decodeLightweightIDEReport(std::string_view text) {
  auto report = decodeDocument(text, LightweightIDEReport::decode);
  if (!report) return std::unexpected(report.error());
  if (report->schemaVersion != LightweightIDEReport::currentSchemaVersion) {
    return std::unexpected(ProcessScannerClientInputError{"Engine returned an unsupported Lightweight IDE report."});
  }
  return std::move(*report);
}

EngineResult<BuildAcceleratorReport> decodeBuildAcceleratorReport(std::string_view text) {
  auto report = decodeDocument(text, BuildAcceleratorReport::decode);
  if (!report) return std::unexpected(report.error());
  if (report->schemaVersion != BuildAcceleratorReport::currentSchemaVersion) {
    return std::unexpected(ProcessScannerClientInputError{"Engine returned an unsupported Build Accelerator report."});
  }
  return std::move(*report);
}

}  // namespace velmora::mac
