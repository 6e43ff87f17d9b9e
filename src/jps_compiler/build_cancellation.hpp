#pragma once
// Cancelling a broker Build: whether its client asked for it (the shared flag or the cancel
// marker), the one "CANCEL\n" written to the controller without ever blocking on its pipe, the
// two deadlines that bound a committed Build (2 hours, then 15 s of grace once cancellation
// begins), and the texts a failed post-commit CANCEL leaves in the outcome.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

inline constexpr std::chrono::seconds kPostCommitBuildLimit{7200};
inline constexpr std::chrono::seconds kCancellationGrace{15};

// The flag seen set, or the marker there (a marker that cannot be examined counts as absent).
bool build_cancel_requested(const std::atomic<bool>& cancel, const std::optional<std::filesystem::path>& marker);

// One non-blocking write of "CANCEL\n" to the controller's standard input, its flags restored.
Status send_build_cancel(int controller_stdin);

class PostCommitBuildDeadlines {
 public:
  explicit PostCommitBuildDeadlines(rt::Clock::time_point delivered)
      : build_deadline_(delivered + kPostCommitBuildLimit) {}
  // True when this call began the cancellation: the grace runs from now, but never past the
  // build deadline's own grace.
  bool begin_cancellation(rt::Clock::time_point now);
  rt::Clock::time_point build_deadline() const noexcept { return build_deadline_; }
  std::optional<rt::Clock::time_point> cancellation_deadline() const noexcept { return cancellation_deadline_; }

 private:
  rt::Clock::time_point build_deadline_;
  std::optional<rt::Clock::time_point> cancellation_deadline_;
};

// Keeps the first failed post-commit CANCEL; later failures are dropped.
void record_first_post_commit_cancel_error(std::optional<std::string>& first, const Status& sent);
std::string combine_post_commit_cancel_delivery_error(std::string_view reason,
                                                      const std::optional<std::string>& first_error);
std::optional<std::string> post_commit_cooperative_cancel_failure_reason(const std::optional<std::string>& first_error);
bool observe_cooperative_cancel_after_settlement(bool cooperative_cancel_requested, const std::atomic<bool>& cancel,
                                                 const std::optional<std::filesystem::path>& marker);

}  // namespace velmora::headless_jps
