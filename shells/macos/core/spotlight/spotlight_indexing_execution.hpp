#pragma once
// The rules of the system command executor that switches Spotlight indexing of the Data volume:
// how its status query is run, how a failed command run turns into one execution error (the
// administrator prompt dismissed, a time-out, anything else), how the composite state is judged
// when the privacy list cannot be read, and when repeated samples verify the requested state.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/engine_command.hpp"
#include "spotlight/spotlight_indexing_preference.hpp"
#include "spotlight/spotlight_system_privacy.hpp"

namespace velmora::mac {

namespace SpotlightIndexingExecution {

inline constexpr std::chrono::seconds statusQueryTimeout{30};
inline constexpr std::chrono::seconds commandTimeout{300};
inline constexpr std::size_t capturedBytesPerStream = 8192;
inline constexpr std::chrono::seconds verificationDeadline{180};
inline constexpr std::chrono::seconds pauseBetweenSamples{1};
inline constexpr int requiredMatchingSamples = 2;

// "-s" and the indexed volumes; the tool's wording unlocalised.
std::vector<std::string> statusQueryArguments();
std::map<std::string, std::string> statusQueryEnvironment();

// A failed run of the command: a non-zero exit whose output holds "(-128)", "user canceled" or
// "user cancelled" (any letter case) is the dismissed prompt; a time-out stays one; anything else
// failed.
SpotlightIndexingExecutionError executionError(const EngineCallError& error);
// The other failures of a change: a cancellation is `failed`, an execution error passes through.
SpotlightIndexingExecutionError executionError(const SpotlightError& error);

// The composite state once the privacy list was asked: without it, the Data volume's state alone;
// none when that read was cancelled (the caller ends with a cancellation).
std::optional<SpotlightIndexingSystemState> currentState(SpotlightIndexingSystemState indexingState,
                                                         const SpotlightResult<SpotlightPaths>& excludedSystemVolumes);

}  // namespace SpotlightIndexingExecution

// Waiting for the requested state: two matching samples in a row, the later needing no privacy
// correction, before the deadline. A sample whose reads failed counts as not matching.
class SpotlightIndexingVerification {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Next { verified, sampleAgain, verificationFailed };

  SpotlightIndexingVerification(bool disabled, Clock::time_point start);
  SpotlightIndexingSystemState expectedState() const { return expected_; }
  // `state`: the sample's composite state, none when one of its reads failed; `corrected`: the
  // reconciliation changed an entry in this sample.
  Next record(std::optional<SpotlightIndexingSystemState> state, bool corrected, Clock::time_point now);

 private:
  SpotlightIndexingSystemState expected_;
  Clock::time_point deadline_;
  SpotlightSystemPrivacyStabilityTracker samples_{SpotlightIndexingExecution::requiredMatchingSamples};
};

}  // namespace velmora::mac
