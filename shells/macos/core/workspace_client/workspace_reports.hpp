#pragma once
// The project workspace records other reports carry: the Minimal UI Theme state of a project,
// the Lightweight IDE report ("lightweight_ide.v1") and the Build Accelerator report
// ("build_accelerator.v2"), with their decoders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "runner/engine_command.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct MinimalUIThemeState {
  bool supportsConfiguration = false;
  bool inspectionAvailable = false;
  bool managedBlockPresent = false;
  bool effectiveEnabled = false;
  bool webResourcesPending = false;
  bool operator==(const MinimalUIThemeState&) const = default;
  // All five keys are required.
  static Decoded<MinimalUIThemeState> decode(const json::Value& value);
};

enum class LightweightIDETabLimitStateKind { fileAbsent, optionAbsent, explicitValue };
enum class LightweightIDEStatus { disabled, managedEnabled, unmanagedEnabled, enablePending };
// How a `set-lightweight-ide` report answers its request; `pending` waits for Studio to run once.
enum class LightweightIDEUpdateDisposition { confirmed, pending, rejected };

struct LightweightIDEOriginalState {
  LightweightIDETabLimitStateKind kind = LightweightIDETabLimitStateKind::fileAbsent;
  std::optional<std::uint64_t> tabLimit;
  bool operator==(const LightweightIDEOriginalState&) const = default;
};

struct LightweightIDEReport {
  static constexpr std::string_view currentSchemaVersion = "lightweight_ide.v1";
  std::string schemaVersion;
  std::string projectRoot;
  std::string profileConfigPath;
  std::string settingsPath;
  std::string statePath;
  std::optional<bool> requestedEnabled;
  bool effectiveEnabled = false;
  bool managed = false;
  LightweightIDETabLimitStateKind currentState = LightweightIDETabLimitStateKind::fileAbsent;
  std::optional<std::uint64_t> currentTabLimit;
  std::optional<LightweightIDEOriginalState> originalState;
  LightweightIDEStatus status = LightweightIDEStatus::disabled;
  bool changed = false;
  bool dryRun = false;
  std::string message;
  bool operator==(const LightweightIDEReport&) const = default;

  // The checks against a request; `projectRoot` is the root exactly as the app sent it. None of
  // them throws: a report about other files, or an incoherent one, is simply not confirmed.
  LightweightIDEUpdateDisposition updateDisposition(bool requestedEnabled, bool dryRun,
                                                    std::string_view projectRoot) const;
  bool confirmsUpdate(bool requestedEnabled, bool dryRun, std::string_view projectRoot) const {
    return updateDisposition(requestedEnabled, dryRun, projectRoot) == LightweightIDEUpdateDisposition::confirmed;
  }
  bool confirmsInspection(bool desiredEnabled, std::string_view projectRoot) const;
  bool confirmsPendingInspection(bool desiredEnabled, std::string_view projectRoot) const;
  // The warning for an update the report does not confirm, from its own message.
  std::string unconfirmedUpdateMessage() const;
  // The report names exactly the requested project's profile files, in normalized form.
  bool hasExpectedIdentity(std::string_view requestedProjectRoot) const;
  bool hasConsistentTabLimitState() const;
  bool confirmsDesiredState(bool desiredEnabled) const;

  // The record alone, without the schema check.
  static Decoded<LightweightIDEReport> decode(const json::Value& value);
};

// The user texts of the Lightweight IDE mode: a headline for the request, then one bullet a
// diagnostic item.
namespace LightweightIDEWarningPresentation {
std::string message(bool requestedEnabled, std::string_view diagnostic);
// None when the report confirms the inspection.
std::optional<std::string> message(const LightweightIDEReport& report, bool desiredEnabled,
                                   std::string_view projectRoot);
// A failed run in words.
std::string diagnostic(const EngineCallError& error);
std::string normalizedDiagnostic(std::string_view text);
std::vector<std::string> diagnosticItems(std::string_view diagnostic, std::string_view headline);
}  // namespace LightweightIDEWarningPresentation

// Which registry entry turns off VCS log indexing in a Studio build.
enum class LightweightIDEVCSLogIndexSetting { vcsLogIndexEnable, legacyVCSLogIndexGit, unavailable };
namespace LightweightIDEVCSLogIndex {
LightweightIDEVCSLogIndexSetting setting(const std::optional<std::string>& discoveredBuildNumber);
std::optional<std::string> registryEntry(LightweightIDEVCSLogIndexSetting setting);
std::optional<std::string> buildFamily(const std::optional<std::string>& buildNumber);
}  // namespace LightweightIDEVCSLogIndex

// How the store's profile update ends and whether it may run beside Studio.
enum class LightweightIDEUpdateTermination { success, pending, failure, cancellation };
struct LightweightIDEUpdateTerminalEffects {
  bool clearsAttemptedValue = false;
  bool recordsAppliedValue = false;
  bool publishesUserFeedback = false;
  bool restoresPreviousUserFeedback = false;
  bool operator==(const LightweightIDEUpdateTerminalEffects&) const = default;
};
namespace LightweightIDEUpdateFollowUpPolicy {
// Studio is opened once to finish a pending enable the user asked for.
bool shouldOpenIDE(LightweightIDEUpdateDisposition disposition, bool requestedEnabled, bool dryRun,
                   bool explicitUserToggle);
}  // namespace LightweightIDEUpdateFollowUpPolicy
namespace LightweightIDEUpdateTerminalPolicy {
LightweightIDEUpdateTerminalEffects effects(LightweightIDEUpdateTermination termination, bool dryRun);
}  // namespace LightweightIDEUpdateTerminalPolicy
namespace LightweightIDEOperationCoordination {
bool permitsIDEOpen(bool isProfileUpdateRunning);
bool permitsProfileUpdate(bool isIDEOpen, bool isOpeningIDE, bool isClosingIDE);
}  // namespace LightweightIDEOperationCoordination

enum class BuildAcceleratorPhase {
  stopped,
  preloading,
  ready,
  building,
  replacementPreloading,
  gradleFallback,
  recoveryPending
};

struct BuildAcceleratorReport {
  static constexpr std::string_view currentSchemaVersion = "build_accelerator.v2";
  std::string schemaVersion;
  std::string projectRoot;
  std::optional<std::string> profileConfigPath;
  std::optional<std::string> settingsPath;
  std::optional<std::string> statePath;
  std::optional<bool> requestedEnabled;
  bool effectiveEnabled = false;
  BuildAcceleratorPhase phase = BuildAcceleratorPhase::stopped;
  std::string strategy;
  bool ready = false;
  bool healthy = false;
  bool fallbackActive = false;
  std::optional<std::string> ideBuild;
  std::optional<std::string> protocolCapabilityID;
  std::optional<std::string> jdkVersion;
  std::optional<std::string> generationFingerprint;
  std::optional<std::string> requestKind;
  std::optional<std::string> scopeParameterFingerprint;
  bool fsNeedsRescan = false;
  std::optional<std::uint64_t> fsLastOrdinal;
  std::int64_t fsChangedCount = 0;
  std::int64_t fsDeletedCount = 0;
  bool projectLockOwned = false;
  bool brokerFenceOwned = false;
  bool compilerPreloadManaged = false;
  bool compilerPreloadDisabled = false;
  std::optional<bool> guidanceManaged;
  bool recoveryPending = false;
  std::optional<std::string> currentValue;
  bool changed = false;
  bool dryRun = false;
  std::vector<std::string> warningCodes;
  std::string message;
  bool operator==(const BuildAcceleratorReport&) const = default;

  bool idePreloadDisabled() const { return compilerPreloadDisabled; }
  bool managed() const { return compilerPreloadManaged; }

  // Whether an inspection, prepare or release report proves the wanted state for the requested
  // root: no request, no dry run, no change, the expected identity, a coherent lifecycle, and then
  // an exact active broker (wanted on) or the released shape (wanted off).
  bool confirmsInspection(bool desiredEnabled, std::string_view projectRoot) const;
  // On, healthy, owning Studio's compiler preload, with an exact broker proof and a phase that
  // agrees with `ready`.
  bool isEffectivelyActive() const;
  // Off and stopped, with nothing ready, in fallback, pending recovery or managed.
  bool hasReleasedShape() const;
  bool hasExpectedIdentity(std::string_view projectRoot) const;
  bool hasCoherentLifecycle() const;
  // A `set-build-accelerator` run did what was asked for the root: the requested value and dry-run
  // flag echoed, the identity and a coherent lifecycle; then (no dry run, no recovery pending) the
  // released shape for off, and for on an active broker or a recorded plan whose broker has not
  // started (stopped or preloading, nothing managed yet).
  bool confirmsUpdate(bool requestedEnabled, bool dryRun, std::string_view projectRoot) const;
  // The broker that starts on demand and has not started: coherent, off, stopped, "lazy", nothing
  // held or managed, the guidance managed, and exactly the warning "not_started".
  bool isExpectedOnDemandIdle() const;
  // An inspection (no request, no dry run, no change) of the root showing that idle broker.
  bool confirmsExpectedOnDemandIdleInspection(std::string_view projectRoot) const;
  // An inspection for a wanted broker that is still coming up (preloading or replacing its worker).
  bool requiresAutomaticFollowUpInspection(bool desiredEnabled, std::string_view projectRoot) const;
  // None when the report needs no warning for the wanted state.
  std::optional<std::string> lifecycleWarningMessage(bool desiredEnabled) const;
  // The warning for the report's own requested value (on when it has none).
  std::string unconfirmedUpdateMessage() const;
  std::string unconfirmedInspectionMessage(bool desiredEnabled) const;

  // The record alone, without the schema check.
  static Decoded<BuildAcceleratorReport> decode(const json::Value& value);
};

// The user texts of the Build Accelerator's warnings. A diagnostic is joined behind the base text
// with one space, unless it is blank or already begins with that text.
namespace BuildAcceleratorWarningPresentation {
// The base text chosen from the report for the wanted state, with the report's own message.
std::string message(const BuildAcceleratorReport& report, bool desiredEnabled);
std::string message(bool desiredEnabled, std::string_view diagnostic);
// The project's message after a confirmed plan change: a previous message that is not blank stays;
// otherwise what is still unconfirmed (none for off with the guidance confirmed).
std::optional<std::string> messageAfterConfirmedProfileUpdate(const std::optional<std::string>& previousMessage,
                                                              bool guidanceConfirmed, bool desiredEnabled);
}  // namespace BuildAcceleratorWarningPresentation

// The engine's standard output of the Lightweight IDE and Build Accelerator commands, with their
// schema checks ("Engine returned an unsupported ... report.").
EngineResult<LightweightIDEReport> decodeLightweightIDEReport(std::string_view text);
EngineResult<BuildAcceleratorReport> decodeBuildAcceleratorReport(std::string_view text);

}  // namespace velmora::mac
