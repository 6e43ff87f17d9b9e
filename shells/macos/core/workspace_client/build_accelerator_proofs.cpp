// What a Build Accelerator report proves: that it is about the requested project and its profile
// files, that its lifecycle fields agree with each other, and that the broker is exactly active or
// completely released. None of this throws: a report that proves nothing is simply not accepted.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

namespace {

using Phase = BuildAcceleratorPhase;

// Checks only the form: exactly 64 hex digits in either letter case. A missing value or a 63-digit
// one fails.
bool isSHA256(const std::optional<std::string>& text) {
  return text && text->size() == 64 && std::ranges::all_of(*text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Comparing with the trimmed copy refuses surrounding whitespace instead of cleaning it up, so "
// 17.0.2" fails where "17.0.2" passes. The limit of 512 counts bytes, not characters.
bool isExactRuntimeText(const std::optional<std::string>& value) {
  return value && !value->empty() && text::trim(*value) == *value && value->size() <= 512 &&
         !unicode::containsControlCharacter(*value);
}

// Tests only which fields are present and how they fit the phase; hasExactActiveBrokerProof looks
// at what the six proof fields contain.
bool hasCoherentRuntimeProofShape(const BuildAcceleratorReport& r) {
  if (r.fsChangedCount < 0 || r.fsDeletedCount < 0) return false;
  // A rescan is needed exactly when no last ordinal is known, so a report with both an ordinal and
  // the rescan flag fails, and so does one with neither.
  if (r.fsNeedsRescan != !r.fsLastOrdinal.has_value()) return false;
  const std::array present{r.ideBuild.has_value(),    r.protocolCapabilityID.has_value(),
                           r.jdkVersion.has_value(),  r.generationFingerprint.has_value(),
                           r.requestKind.has_value(), r.scopeParameterFingerprint.has_value()};
  const auto count = std::ranges::count(present, true);
  // The proof is all or nothing: four of the six fields present is refused, while zero or six goes
  // on. The cast keeps the comparison between signed values.
  if (count != 0 && count != static_cast<long>(present.size())) return false;
  // Without proof fields nobody may claim the fence. With all six, an unowned fence passes in any
  // phase, but an owned one passes only in the three phases listed below.
  if (count == 0) return !r.brokerFenceOwned;
  return !r.brokerFenceOwned || r.phase == Phase::ready || r.phase == Phase::building ||
         r.phase == Phase::replacementPreloading;
}

// Stricter than the shape check: the fence must be owned, the strategy must be "jps", and each of
// the six fields must also have valid content.
bool hasExactActiveBrokerProof(const BuildAcceleratorReport& r) {
  if (r.strategy != "jps" || !r.brokerFenceOwned) return false;
  if (!isExactRuntimeText(r.ideBuild) || !isExactRuntimeText(r.protocolCapabilityID) ||
      !isExactRuntimeText(r.jdkVersion))
    return false;
  if (!isSHA256(r.generationFingerprint)) return false;
  static constexpr std::array<std::string_view, 3> kRequestKinds{"application_make", "application_make_including_osgi",
                                                                 "application_make_including_osgi_no_error_check"};
  // The match is exact and case-sensitive, so a new request kind counts as unproven until it is
  // added to the list.
  if (!r.requestKind || std::ranges::find(kRequestKinds, *r.requestKind) == kRequestKinds.end()) return false;
  return isSHA256(r.scopeParameterFingerprint);
}

constexpr std::string_view kReleaseBase =
    "Build Accelerator could not fully stop the broker and restore Studio compiler preload.";
constexpr std::string_view kNotFullyActive = "Build Accelerator is not fully active.";
constexpr std::string_view kFallback =
    "Build Accelerator is using the slower Gradle fallback; JPS/Gosu acceleration is not active.";

// A diagnostic that is blank or already starts with the base sentence yields the base alone, so
// that sentence is not shown twice.
std::string joined(std::string_view base, std::string_view diagnostic) {
  const auto d = text::trim(diagnostic);
  if (d.empty() || d.starts_with(base)) return std::string(base);
  return std::string(base) + " " + std::string(d);
}

// The order decides the text: a wanted release hides the phase entirely, and the fallback flag
// wins over whatever phase is reported.
std::string_view baseText(const BuildAcceleratorReport& r, bool desiredEnabled) {
  if (!desiredEnabled) return kReleaseBase;
  if (r.fallbackActive) return kFallback;
  switch (r.phase) {
    case Phase::stopped:
      return "Build Accelerator is enabled but its JPS/Gosu broker is stopped.";
    case Phase::preloading:
      return "Build Accelerator is preloading its JPS/Gosu worker.";
    case Phase::ready:
      // With both flags good, the message is needed for some other reason, such as an incomplete
      // broker proof or a warning code, so the text stays general.
      return r.ready && r.healthy ? kNotFullyActive : "Build Accelerator broker readiness has not been verified.";
    case Phase::building:
      return r.healthy ? kNotFullyActive : "Build Accelerator broker health has not been verified during the build.";
    case Phase::replacementPreloading:
      return "Build Accelerator is preparing its replacement JPS/Gosu worker.";
    case Phase::gradleFallback:
      return kFallback;
    case Phase::recoveryPending:
      return "Build Accelerator recovery is pending.";
  }
  // Each listed phase returns above, so only a value outside that list gets here.
  return kNotFullyActive;
}

}  // namespace

// The requested root is normalized before the comparison, but the reported one must already be in
// normalized form. A report that names the right folder in another spelling is refused.
bool BuildAcceleratorReport::hasExpectedIdentity(std::string_view requestedRoot) const {
  if (schemaVersion != currentSchemaVersion) return false;
  const auto requested = normalizedAbsolutePath(requestedRoot);
  const auto reported = normalizedAbsolutePath(projectRoot);
  if (!requested || !reported || *requested != *reported || projectRoot != *reported) return false;
  // The three flags add up to 0 to 3. A report without profile paths passes on its root alone; one
  // or two paths are refused, which also makes the dereferences below valid.
  const int present = profileConfigPath.has_value() + settingsPath.has_value() + statePath.has_value();
  if (present == 0) return true;
  if (present != 3) return false;
  for (const auto* path : {&*profileConfigPath, &*settingsPath, &*statePath}) {
    const auto normalized = normalizedAbsolutePath(*path);
    if (!normalized || *normalized != *path) return false;
  }
  const auto& profile = *profileConfigPath;
  // The profile must lie inside the project, and both files must sit at their fixed places under
  // it, so paths from another profile cannot be mixed in.
  return isDescendantOrEqual(profile, *reported) && *settingsPath == joinedProjectPath(profile, "options/ide.general.xml") &&
         *statePath == joinedProjectPath(profile, ".velmora-build-accelerator.json");
}

// Cross-checks fields that state the same fact twice. It does not say whether the broker is on or
// off; isEffectivelyActive and hasReleasedShape decide that.
bool BuildAcceleratorReport::hasCoherentLifecycle() const {
  if (compilerPreloadManaged && !compilerPreloadDisabled) return false;
  if (fallbackActive != (phase == Phase::gradleFallback)) return false;
  if (recoveryPending != (phase == Phase::recoveryPending)) return false;
  if (!hasCoherentRuntimeProofShape(*this)) return false;
  // The value is compared as text: "false" must go with a disabled preload and any other text with
  // an enabled one. A missing value is not held against the report.
  if (currentValue && compilerPreloadDisabled != (*currentValue == "false")) return false;
  return ready == (phase == Phase::ready);
}

bool BuildAcceleratorReport::isEffectivelyActive() const {
  if (!effectiveEnabled || !healthy || fallbackActive || recoveryPending || !compilerPreloadManaged ||
      !compilerPreloadDisabled || !hasExactActiveBrokerProof(*this))
    return false;
  // The ready flag must fit the phase here too, because lifecycleWarningMessage calls this without
  // running hasCoherentLifecycle first.
  switch (phase) {
    case Phase::building:
    case Phase::replacementPreloading:
      return !ready;
    case Phase::ready:
      return ready;
    default:
      return false;
  }
}

// The fence is not tested here. The confirming callers run hasCoherentLifecycle first, and that
// refuses an owned fence in the stopped phase.
bool BuildAcceleratorReport::hasReleasedShape() const {
  return !effectiveEnabled && phase == Phase::stopped && !ready && !fallbackActive && !recoveryPending &&
         !compilerPreloadManaged;
}

bool BuildAcceleratorReport::confirmsInspection(bool desiredEnabled, std::string_view requestedRoot) const {
  // This tests whether requestedEnabled is present, not its value: a report carrying a requested
  // value of false answers an update and cannot confirm an inspection.
  if (requestedEnabled || dryRun || changed || !hasExpectedIdentity(requestedRoot) || !hasCoherentLifecycle())
    return false;
  return desiredEnabled ? isEffectivelyActive() : hasReleasedShape();
}

bool BuildAcceleratorReport::confirmsUpdate(bool requested, bool dry, std::string_view requestedRoot) const {
  // A missing requestedEnabled equals neither true nor false, so a report that does not repeat the
  // request is refused.
  if (requestedEnabled != requested || dryRun != dry || !hasExpectedIdentity(requestedRoot) || !hasCoherentLifecycle())
    return false;
  // A planned change is confirmed by identity and coherence alone, whatever the phase.
  if (dry) return true;
  if (recoveryPending) return false;
  if (!requested) return hasReleasedShape();
  if (isEffectivelyActive()) return true;
  // The plan is recorded and the broker has not started yet.
  return !effectiveEnabled && !ready && !fallbackActive && !compilerPreloadManaged &&
         (phase == Phase::stopped || phase == Phase::preloading);
}

// Describes a broker that is enabled but waits for its first use. The warning list must be exactly
// the one code "not_started"; a second code makes the report fail.
bool BuildAcceleratorReport::isExpectedOnDemandIdle() const {
  return hasCoherentLifecycle() && !effectiveEnabled && phase == Phase::stopped && strategy == "lazy" && !ready &&
         !healthy && !fallbackActive && !recoveryPending && !projectLockOwned && !brokerFenceOwned &&
         !compilerPreloadManaged && !compilerPreloadDisabled && guidanceManaged == true &&
         warningCodes == std::vector<std::string>{"not_started"};
}

bool BuildAcceleratorReport::confirmsExpectedOnDemandIdleInspection(std::string_view requestedRoot) const {
  return !requestedEnabled && !dryRun && !changed && hasExpectedIdentity(requestedRoot) && isExpectedOnDemandIdle();
}

bool BuildAcceleratorReport::requiresAutomaticFollowUpInspection(bool desiredEnabled,
                                                                 std::string_view requestedRoot) const {
  // Only the two preloading phases call for another look. A replacementPreloading report may
  // already confirm as active and still ask for one.
  return desiredEnabled && !requestedEnabled && !dryRun && !changed && !fallbackActive && !recoveryPending &&
         hasExpectedIdentity(requestedRoot) && hasCoherentLifecycle() &&
         (phase == Phase::preloading || phase == Phase::replacementPreloading);
}

// No value means there is nothing to show. The idle case tolerates its own "not_started" code,
// whereas the active and released cases need an empty warning list. The project's identity is not
// checked here, so the caller has to do that.
std::optional<std::string> BuildAcceleratorReport::lifecycleWarningMessage(bool desiredEnabled) const {
  if (desiredEnabled && effectiveEnabled && isEffectivelyActive() && warningCodes.empty()) return std::nullopt;
  if (desiredEnabled && !effectiveEnabled && isExpectedOnDemandIdle()) return std::nullopt;
  if (!desiredEnabled && hasReleasedShape() && warningCodes.empty()) return std::nullopt;
  return BuildAcceleratorWarningPresentation::message(*this, desiredEnabled);
}

std::string BuildAcceleratorReport::unconfirmedUpdateMessage() const {
  // A report that names no requested value gets the wording for enabling.
  return BuildAcceleratorWarningPresentation::message(*this, requestedEnabled.value_or(true));
}

std::string BuildAcceleratorReport::unconfirmedInspectionMessage(bool desiredEnabled) const {
  return BuildAcceleratorWarningPresentation::message(*this, desiredEnabled);
}

// An earlier non-blank message is kept as it is. Otherwise enabling gives a text even with the
// guidance confirmed, since the broker is still awaited; only a confirmed disable gives none.
std::optional<std::string> BuildAcceleratorWarningPresentation::messageAfterConfirmedProfileUpdate(
    const std::optional<std::string>& previousMessage, bool guidanceConfirmed, bool desiredEnabled) {
  if (previousMessage && !text::trim(*previousMessage).empty()) return previousMessage;
  if (desiredEnabled)
    return message(true, guidanceConfirmed
                             ? "Waiting for the JPS/Gosu broker readiness watcher."
                             : "The AI-agent Build Accelerator rule and broker readiness have not both been confirmed.");
  if (!guidanceConfirmed) return message(false, "The AI-agent Build Accelerator rule has not been confirmed.");
  return std::nullopt;
}

std::string BuildAcceleratorWarningPresentation::message(const BuildAcceleratorReport& report, bool desiredEnabled) {
  return joined(baseText(report, desiredEnabled), report.message);
}

// For callers without a report: the base depends on the wanted value alone, so no phase text can
// appear.
std::string BuildAcceleratorWarningPresentation::message(bool desiredEnabled, std::string_view diagnostic) {
  return joined(desiredEnabled ? kNotFullyActive : kReleaseBase, diagnostic);
}

}  // namespace velmora::mac
