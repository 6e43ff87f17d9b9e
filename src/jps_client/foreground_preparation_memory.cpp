/*
 * Carries the last capacity observation of a memory wait into the messages of a wait that timed
 * out.
 */
#include "jps_client/foreground_preparation_memory.hpp"

namespace velmora::headless_jps {

// The slot must outlive this object, and its deadline closure must be recorded before this runs,
// or the observation is not appended.
ForegroundMemoryWaitDiagnostic::~ForegroundMemoryWaitDiagnostic() {
  if (slot_ && observation_) slot_->append_to_deadline_message("; last capacity observation: " + *observation_);
}

void ForegroundMemoryWaitDiagnostic::remember(std::string_view observation) {
  // As a first observation the generic text is still stored.
  if (observation == kIncompleteMemoryObservation && observation_) return;
  observation_ = std::string(observation);
}

HeadlessJpsBuildOutcome memory_wait_timeout_before_jps_delivery(std::string_view observation, std::string_view suffix) {
  HeadlessJpsBuildOutcome outcome;
  outcome.kind = HeadlessJpsBuildOutcome::Kind::Failed;
  outcome.reason =
      "standalone JPS Build memory admission did not become available before timeout; the READY broker was retained "
      "and no fallback was authorized: ";
  outcome.reason += observation;
  outcome.reason += suffix;
  return outcome;
}

}  // namespace velmora::headless_jps
