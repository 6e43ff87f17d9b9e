/*
 * Decides when a running build is to be cancelled, sends the controller its CANCEL record, and
 * words the failures of that delivery. A request comes from an atomic flag or from a marker file.
 * Once cancellation begins, PostCommitBuildDeadlines fixes a single deadline for it. The first
 * delivery error is kept and later joined to the reason the build ended with.
 */
#include "headless_jps/build_cancellation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "headless_jps/owned_child_settlement.hpp"
#include "headless_jps/private_files.hpp"

namespace velmora::headless_jps {

namespace {

constexpr std::string_view kCancelRecord = "CANCEL\n";

std::string post_commit_delivery_failure(const std::string& error) {
  return "post-COMMIT CANCEL delivery failed: " + error;
}

}  // namespace

// The flag is read first, so a set flag costs no file access. For the marker only existence
// counts, not content, and any stat failure reads as no request.
bool build_cancel_requested(const std::atomic<bool>& cancel, const std::optional<std::filesystem::path>& marker) {
  if (cancel.load(std::memory_order_acquire)) return true;
  struct stat st {};
  return marker && ::stat(marker->c_str(), &st) == 0;
}

Status send_build_cancel(int controller_stdin) {
  const int flags = ::fcntl(controller_stdin, F_GETFL);
  if (flags < 0) {
    return VelmoraError::message("cannot inspect JPS controller pipe flags before cancellation: " +
                                 os_error_text(errno));
  }
  // The flags are changed only if the pipe was blocking, and then put back to the exact value read
  // above, even after a failed write.
  const bool changed = (flags & O_NONBLOCK) == 0;
  if (changed && ::fcntl(controller_stdin, F_SETFL, flags | O_NONBLOCK) != 0) {
    return VelmoraError::message("cannot make JPS controller cancellation pipe nonblocking: " + os_error_text(errno));
  }
  // One write, never retried: a controller that stopped reading must not hold the broker.
  std::optional<std::string> write_error;
  const ssize_t written = ::write(controller_stdin, kCancelRecord.data(), kCancelRecord.size());
  if (written < 0) {
    // The error text is built at once, because the fcntl call that restores the flags may
    // overwrite errno.
    write_error = "cannot cancel JPS build without blocking: " + os_error_text(errno);
  } else if (static_cast<std::size_t>(written) != kCancelRecord.size()) {
    // The record has seven bytes, so a write that took three is reported as (3/7). The rest is not
    // sent.
    write_error = "nonblocking JPS cancellation wrote an incomplete record (" + std::to_string(written) + "/" +
                  std::to_string(kCancelRecord.size()) + ")";
  }
  std::optional<std::string> restore_error;
  if (changed && ::fcntl(controller_stdin, F_SETFL, flags) != 0) {
    restore_error = "cannot restore JPS controller pipe flags after cancellation: " + os_error_text(errno);
  }
  // The write error leads and a restore failure is appended to it; a restore failure alone still
  // fails the call, even though the record was delivered.
  if (write_error) return VelmoraError::message(combine_reason(*write_error, restore_error));
  if (restore_error) return VelmoraError::message(*restore_error);
  return ok();
}

// The first call fixes the deadline and later calls return false without moving it. The grace
// counts from now or from the build deadline, whichever is earlier: with a build deadline at 100 s
// and a call at 130 s, it ends at 100 s plus the grace.
bool PostCommitBuildDeadlines::begin_cancellation(rt::Clock::time_point now) {
  if (cancellation_deadline_) return false;
  cancellation_deadline_ = std::min(now + kCancellationGrace, build_deadline_ + kCancellationGrace);
  return true;
}

// Later errors are dropped, so the report names the failure that came first.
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

// A cancellation already requested stays requested; otherwise the flag and marker are looked at
// once more, which catches a request that arrived while the build was settling.
bool observe_cooperative_cancel_after_settlement(bool cooperative_cancel_requested, const std::atomic<bool>& cancel,
                                                 const std::optional<std::filesystem::path>& marker) {
  return cooperative_cancel_requested || build_cancel_requested(cancel, marker);
}

}  // namespace velmora::headless_jps
