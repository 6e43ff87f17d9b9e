/*
 * Turns the status record of an SQL apply job into a typed value and back, and computes what the
 * row of a script generation shows. Decoding goes through one field table, while encoding writes
 * the same keys by hand, so a new field has to be added in both places. The phase names live in a
 * single table that serves both directions. The generation row fixes its counts at construction,
 * and the progress calculation relies on that.
 */
#include "server_ops/sql_apply_status.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;
using Phase = SQLApplyJobPhase;

// The rows must stand in the order of the enum's declaration, because rawValue uses the enum value
// as an index. For example, cancelRequested has the value 2 and finds "cancel_requested" in the
// third row. A phase added in the middle of the enum needs its row at the same position.
constexpr std::array<std::pair<std::string_view, Phase>, 7> kPhases{{
    {"not_found", Phase::notFound},
    {"running", Phase::running},
    {"cancel_requested", Phase::cancelRequested},
    {"cancelled", Phase::cancelled},
    {"completed", Phase::completed},
    {"failed", Phase::failed},
    {"stale", Phase::stale},
}};

}  // namespace

// The index is not checked, so the phase must be one of the declared enumerators.
std::string_view rawValue(Phase phase) { return kPhases[static_cast<std::size_t>(phase)].first; }
bool isActive(Phase phase) { return phase == Phase::running || phase == Phase::cancelRequested; }

Decoded<SQLApplyJobStatus> SQLApplyJobStatus::decode(const json::Value& value) {
  using R = SQLApplyJobStatus;
  // Built on the first call and reused afterwards. The optional keys here match the std::optional
  // members, which encode leaves out when they hold nothing.
  static const auto kTable =
      decoding::table<R>("SQLApplyJobStatus", decoding::required("project_root", &R::projectRoot, string),
                         decoding::required("bundle", &R::bundle, string),
                         decoding::required("phase", &R::phase, [](const Value& v) { return closedEnum(v, kPhases); }),
                         decoding::optional("application_name", &R::applicationName, string),
                         decoding::optional("environment", &R::environment, string),
                         decoding::optional("script_directory", &R::scriptDirectory, string),
                         decoding::optional("current_script", &R::currentScript, string),
                         decoding::required("current_index", &R::currentIndex, integer<std::int64_t>),
                         decoding::required("total_scripts", &R::totalScripts, integer<std::int64_t>),
                         decoding::optional("started_at_unix_ms", &R::startedAtUnixMs, integer<std::uint64_t>),
                         decoding::required("updated_at_unix_ms", &R::updatedAtUnixMs, integer<std::uint64_t>),
                         decoding::optional("completed_at_unix_ms", &R::completedAtUnixMs, integer<std::uint64_t>),
                         decoding::optional("process_pid", &R::processPid, integer<std::uint32_t>),
                         decoding::optional("child_pid", &R::childPid, integer<std::uint32_t>),
                         decoding::required("cancel_requested", &R::cancelRequested, boolean),
                         decoding::optional("message", &R::message, string));
  return kTable.decode(value);
}

std::string SQLApplyJobStatus::encode() const {
  // The ordered variant keeps keys in the order of assignment, so equal records give equal text.
  nlohmann::ordered_json out;
  out["project_root"] = projectRoot;
  out["bundle"] = bundle;
  out["phase"] = rawValue(phase);
  if (applicationName) out["application_name"] = *applicationName;
  if (environment) out["environment"] = *environment;
  if (scriptDirectory) out["script_directory"] = *scriptDirectory;
  if (currentScript) out["current_script"] = *currentScript;
  out["current_index"] = currentIndex;
  out["total_scripts"] = totalScripts;
  if (startedAtUnixMs) out["started_at_unix_ms"] = *startedAtUnixMs;
  out["updated_at_unix_ms"] = updatedAtUnixMs;
  if (completedAtUnixMs) out["completed_at_unix_ms"] = *completedAtUnixMs;
  if (processPid) out["process_pid"] = *processPid;
  if (childPid) out["child_pid"] = *childPid;
  out["cancel_requested"] = cancelRequested;
  if (message) out["message"] = *message;
  // Without an indent argument the result is compact, on a single line. dump throws when a string
  // is not valid UTF-8.
  return out.dump();
}

// A missing script count stays missing and does not become 0, so "unknown" and "none generated"
// remain distinct.
SQLGenerationRowState::SQLGenerationRowState(SQLGenerationOperationPhase phase_, std::string outputDirectory_,
                                             std::int64_t currentStep_, std::int64_t totalSteps_,
                                             std::optional<std::int64_t> generatedScriptCount_, std::string message_)
    : phase(phase_),
      outputDirectory(std::move(outputDirectory_)),
      currentStep(std::max<std::int64_t>(currentStep_, 0)),
      totalSteps(std::max<std::int64_t>(totalSteps_, 0)),
      generatedScriptCount(generatedScriptCount_ ? std::optional(std::max<std::int64_t>(*generatedScriptCount_, 0))
                                                 : std::nullopt),
      message(std::move(message_)) {}

std::optional<double> SQLGenerationRowState::fractionCompleted() const {
  // Guards the division below; a negative total passed to the constructor also ends up here as 0.
  if (totalSteps == 0) return std::nullopt;
  // Step 3 of 4 gives 0.75; a step count that overshoots, such as 5 of 4, is held at 1.0.
  return std::clamp(static_cast<double>(currentStep) / static_cast<double>(totalSteps), 0.0, 1.0);
}

// Both flags get the same value: one running operation of any of the four kinds blocks both
// actions.
SQLBundleActionAvailability::SQLBundleActionAvailability(bool canUseSQL, bool isRunningCommand, bool isApplying,
                                                         bool isGenerating, bool isPreparingApply) {
  canRunSQL = canGenerateScripts = canUseSQL && !isRunningCommand && !isApplying && !isGenerating && !isPreparingApply;
}

}  // namespace velmora::mac
