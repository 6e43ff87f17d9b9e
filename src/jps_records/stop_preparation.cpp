/*
 * Waits for a stop flag by polling, and separately decides from a live status whether a release
 * preserves the restart checkpoint.
 */
#include "jps_records/stop_preparation.hpp"

namespace velmora::headless_jps {

// A flag already set returns without sleeping. The acquire load makes writes before a release
// store of the flag visible to the caller.
void wait_for_preload_stop(const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace velmora::headless_jps

namespace velmora::headless_jps::stop_preparation {

RestartCheckpointDisposition release_disposition(const std::optional<HeadlessJpsStatus>& live,
                                                 std::string_view released_request_kind) {
  // The order matters: live and its identity are tested before they are dereferenced. A status
  // that is Ready but has request_delivered set, or lacks either pid or the session id, yields
  // Invalidate.
  const bool clean = live && released_request_kind != "project_rebuild" && live->phase == HeadlessJpsPhase::Ready &&
                     live->ready && live->healthy && !live->fallback && !live->request_delivered && live->identity &&
                     live->identity->controller_pid && live->identity->builder_pid && live->identity->session_id;
  return clean ? RestartCheckpointDisposition::PreserveAfterCleanRelease : RestartCheckpointDisposition::Invalidate;
}

}  // namespace velmora::headless_jps::stop_preparation
