#include "workspace_client/workspace_reports.hpp"

#include "error/result.hpp"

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
  const auto keyed = TRY(Keyed::open(value, "MinimalUIThemeState"));
  MinimalUIThemeState out;
  out.supportsConfiguration = TRY(keyed.required("supports_configuration", boolean));
  out.inspectionAvailable = TRY(keyed.required("inspection_available", boolean));
  out.managedBlockPresent = TRY(keyed.required("managed_block_present", boolean));
  out.effectiveEnabled = TRY(keyed.required("effective_enabled", boolean));
  out.webResourcesPending = TRY(keyed.required("web_resources_pending", boolean));
  return out;
}

Decoded<LightweightIDEReport> LightweightIDEReport::decode(const Value& value) {
  const auto keyed = TRY(Keyed::open(value, "LightweightIDEReport"));
  LightweightIDEReport out;
  out.schemaVersion = TRY(keyed.required("schema_version", string));
  out.projectRoot = TRY(keyed.required("project_root", string));
  out.profileConfigPath = TRY(keyed.required("profile_config_path", string));
  out.settingsPath = TRY(keyed.required("settings_path", string));
  out.statePath = TRY(keyed.required("state_path", string));
  out.requestedEnabled = TRY(keyed.optional("requested_enabled", boolean));
  out.effectiveEnabled = TRY(keyed.required("effective_enabled", boolean));
  out.managed = TRY(keyed.required("managed", boolean));
  out.currentState = TRY(keyed.required("current_state", tabLimitState));
  out.currentTabLimit = TRY(keyed.optional("current_tab_limit", integer<std::uint64_t>));
  out.originalState = TRY(keyed.optional("original_state", [](const Value& v) -> Decoded<LightweightIDEOriginalState> {
    const auto o = TRY(Keyed::open(v, "LightweightIDEOriginalState"));
    LightweightIDEOriginalState state;
    state.kind = TRY(o.required("kind", tabLimitState));
    state.tabLimit = TRY(o.optional("tab_limit", integer<std::uint64_t>));
    return state;
  }));
  out.status = TRY(keyed.required("status", [](const Value& v) { return closedEnum(v, kLightweightStatuses); }));
  out.changed = TRY(keyed.required("changed", boolean));
  out.dryRun = TRY(keyed.required("dry_run", boolean));
  out.message = TRY(keyed.required("message", string));
  return out;
}

Decoded<BuildAcceleratorReport> BuildAcceleratorReport::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "BuildAcceleratorReport"));
  BuildAcceleratorReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.projectRoot = TRY(k.required("project_root", string));
  out.profileConfigPath = TRY(k.optional("profile_config_path", string));
  out.settingsPath = TRY(k.optional("settings_path", string));
  out.statePath = TRY(k.optional("state_path", string));
  out.requestedEnabled = TRY(k.optional("requested_enabled", boolean));
  out.effectiveEnabled = TRY(k.required("effective_enabled", boolean));
  out.phase = TRY(k.required("phase", [](const Value& v) { return closedEnum(v, kPhases); }));
  out.strategy = TRY(k.required("strategy", string));
  out.ready = TRY(k.required("ready", boolean));
  out.healthy = TRY(k.required("healthy", boolean));
  out.fallbackActive = TRY(k.required("fallback_active", boolean));
  out.ideBuild = TRY(k.optional("ide_build", string));
  out.protocolCapabilityID = TRY(k.optional("protocol_capability_id", string));
  out.jdkVersion = TRY(k.optional("jdk_version", string));
  out.generationFingerprint = TRY(k.optional("generation_fingerprint", string));
  out.requestKind = TRY(k.optional("request_kind", string));
  out.scopeParameterFingerprint = TRY(k.optional("scope_parameter_fingerprint", string));
  out.fsNeedsRescan = TRY(k.required("fs_needs_rescan", boolean));
  out.fsLastOrdinal = TRY(k.optional("fs_last_ordinal", integer<std::uint64_t>));
  out.fsChangedCount = TRY(k.required("fs_changed_count", integer<std::int64_t>));
  out.fsDeletedCount = TRY(k.required("fs_deleted_count", integer<std::int64_t>));
  out.projectLockOwned = TRY(k.required("project_lock_owned", boolean));
  out.brokerFenceOwned = TRY(k.required("broker_fence_owned", boolean));
  out.compilerPreloadManaged = TRY(k.required("compiler_preload_managed", boolean));
  out.compilerPreloadDisabled = TRY(k.required("compiler_preload_disabled", boolean));
  out.guidanceManaged = TRY(k.optional("guidance_managed", boolean));
  out.recoveryPending = TRY(k.required("recovery_pending", boolean));
  out.currentValue = TRY(k.optional("current_value", string));
  out.changed = TRY(k.required("changed", boolean));
  out.dryRun = TRY(k.required("dry_run", boolean));
  out.warningCodes = TRY(k.required("warning_codes", stringList));
  out.message = TRY(k.required("message", string));
  return out;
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
