/*
 * Supplies the cancellation decisions and the failure texts for a Build whose request has been
 * delivered. A request is noticed through the flag or the marker, begin_cancellation fixes the
 * grace deadline once, and the first failed CANCEL is kept so that the text functions can join it
 * to the outcome. The deadlines are the only state held here; the rest works on what the caller
 * passes in.
 */
#include "jps_compiler/build_cancellation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "jps_compiler/controller_protocol.hpp"
#include "jps_state/owned_child_settlement.hpp"

namespace velmora::headless_jps {

namespace {

std::string post_commit_delivery_failure(const std::string& error) {
  return "post-COMMIT CANCEL delivery failed: " + error;
}

}  // namespace

bool build_cancel_requested(const std::atomic<bool>& cancel, const std::optional<std::filesystem::path>& marker) {
  // Tested first, so a set flag costs no file system call.
  if (cancel.load(std::memory_order_acquire)) return true;
  struct stat st {};
  return marker && ::stat(marker->c_str(), &st) == 0;
}

// The controller protocol's one non-blocking write, which never waits on a controller that
// stopped reading.
Status send_build_cancel(int controller_stdin) { return send_cancel(controller_stdin); }

bool PostCommitBuildDeadlines::begin_cancellation(rt::Clock::time_point now) {
  // A repeated request must not extend the grace, so the first deadline stays.
  if (cancellation_deadline_) return false;
  // With delivery at 0 s the build deadline is 7200 s. A cancellation at 100 s gets until 115 s;
  // one begun at 7300 s gets 7215 s, which has already passed.
  cancellation_deadline_ = std::min(now + kCancellationGrace, build_deadline_ + kCancellationGrace);
  return true;
}

void record_first_post_commit_cancel_error(std::optional<std::string>& first, const Status& sent) {
  if (!first && !sent) first = sent.error().text();
}

std::string combine_post_commit_cancel_delivery_error(std::string_view reason,
                                                      const std::optional<std::string>& first_error) {
  if (!first_error) return std::string(reason);
  return combine_reason(reason, post_commit_delivery_failure(*first_error));
}

std::optional<std::string> post_commit_cooperative_cancel_failure_reason(
    const std::optional<std::string>& first_error) {
  if (!first_error) return std::nullopt;
  return combine_reason("standalone JPS cooperative cancellation was requested but its CANCEL was not delivered",
                        post_commit_delivery_failure(*first_error));
}

bool observe_cooperative_cancel_after_settlement(bool cooperative_cancel_requested, const std::atomic<bool>& cancel,
                                                 const std::optional<std::filesystem::path>& marker) {
  // A cancellation seen earlier stays seen even if the marker has gone since; otherwise both
  // sources are read once more, to catch a request that came during settlement.
  return cooperative_cancel_requested || build_cancel_requested(cancel, marker);
}

}  // namespace velmora::headless_jps
