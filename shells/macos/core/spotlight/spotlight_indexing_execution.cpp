/*
 * Maps the raw results of the status and switch commands to the few outcomes an executor needs,
 * and judges when a requested state has settled. The free functions keep no state: they supply the
 * query's arguments and environment, sort failures, and merge the indexing state with the privacy
 * entries. SpotlightIndexingVerification holds the state: it fixes the expected value and the
 * deadline when built, then takes one sample per record call until the answer is no longer
 * sampleAgain.
 */
#include "spotlight/spotlight_indexing_execution.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace SpotlightIndexingExecution {

std::vector<std::string> statusQueryArguments() {
  std::vector<std::string> arguments{"-s"};
  arguments.insert(arguments.end(), SpotlightIndexingPreference::volumePaths.begin(),
                   SpotlightIndexingPreference::volumePaths.end());
  return arguments;
}

// systemState looks for the English words "indexing", "enabled" and "disabled", so a translated
// reply would parse as unknown.
std::map<std::string, std::string> statusQueryEnvironment() { return {{"LC_ALL", "C"}}; }

SpotlightIndexingExecutionError executionError(const EngineCallError& error) {
  const auto* command = std::get_if<EngineCommandError>(&error);
  if (!command) return SpotlightIndexingExecutionError::failed;
  if (const auto* exit = command->as<EngineCommandError::NonZeroExit>()) {
    const std::string output = text::ascii_lower(exit->stderr);
    // The output is already lower case, so a marker added here must be too, or it never matches.
    for (const char* marker : {"(-128)", "user canceled", "user cancelled"})
      if (output.find(marker) != std::string::npos) return SpotlightIndexingExecutionError::authorizationCancelled;
    return SpotlightIndexingExecutionError::failed;
  }
  if (command->as<EngineCommandError::TimedOut>()) return SpotlightIndexingExecutionError::timedOut;
  return SpotlightIndexingExecutionError::failed;
}

SpotlightIndexingExecutionError executionError(const SpotlightError& error) {
  if (const auto* execution = std::get_if<SpotlightIndexingExecutionError>(&error.value)) return *execution;
  return SpotlightIndexingExecutionError::failed;
}

std::optional<SpotlightIndexingSystemState> currentState(SpotlightIndexingSystemState indexingState,
                                                         const SpotlightResult<SpotlightPaths>& excludedSystemVolumes) {
  if (excludedSystemVolumes) return SpotlightSystemPrivacyReconciler::compositeState(indexingState, *excludedSystemVolumes);
  if (const auto* other = std::get_if<SpotlightError::Other>(&excludedSystemVolumes.error().value);
      other && other->isCancellation)
    return std::nullopt;
  return indexingState;
}

}  // namespace SpotlightIndexingExecution

SpotlightIndexingVerification::SpotlightIndexingVerification(bool disabled, Clock::time_point start)
    : expected_(disabled ? SpotlightIndexingSystemState::disabled : SpotlightIndexingSystemState::enabled),
      deadline_(start + SpotlightIndexingExecution::verificationDeadline) {}

SpotlightIndexingVerification::Next SpotlightIndexingVerification::record(
    std::optional<SpotlightIndexingSystemState> state, bool corrected, Clock::time_point now) {
  // A failed read matches nothing: unknown is never expected.
  if (samples_.record(state.value_or(SpotlightIndexingSystemState::unknown), expected_, corrected))
    return Next::verified;
  // The deadline is looked at after the match, so a late sample that completes the run still
  // verifies. With a start at 0 s, a non-final sample at 179 s asks for another and one at exactly
  // 180 s fails.
  return now < deadline_ ? Next::sampleAgain : Next::verificationFailed;
}

}  // namespace velmora::mac
