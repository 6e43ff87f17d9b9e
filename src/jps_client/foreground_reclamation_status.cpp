/*
 * Runs one status request on a blocking worker and polls it in short waits, so the caller keeps
 * reacting to cancellation and to its deadline while the worker is busy. Each round asks the
 * boundary first, waits at most one tick, then either loops or handles the outcome. A boundary
 * stop outranks whatever the request produced, and its text becomes the returned error.
 */
#include "jps_client/foreground_reclamation_status.hpp"

#include <algorithm>

#include "jps_client/broker_transport.hpp"
#include "jps_client/foreground_boundary.hpp"
#include "jps_client/live_status.hpp"
#include "rt/runtime.hpp"

namespace velmora::headless_jps {
namespace {

constexpr auto kStatusBound = std::chrono::milliseconds(750);
constexpr auto kBoundaryTick = std::chrono::milliseconds(50);
constexpr std::string_view kTimedOut = "timed out probing a foreground broker-reclamation candidate";

using StatusAnswer = std::expected<HeadlessJpsStatus, std::string>;

}  // namespace

std::optional<std::string> foreground_dispatch_boundary(const std::optional<std::filesystem::path>& cancel_marker,
                                                        std::optional<rt::Clock::time_point> deadline,
                                                        std::string_view stage) {
  const auto stop = foreground_jps_boundary(cancel_marker, deadline);
  if (!stop) return std::nullopt;
  switch (stop->kind) {
    case ForegroundJpsBoundaryStop::Kind::Cancelled:
      return std::string(stage) + " was cancelled before dispatch";
    case ForegroundJpsBoundaryStop::Kind::DeadlineReached:
      return std::string(stage) + ": reached the foreground admission deadline before dispatch";
    case ForegroundJpsBoundaryStop::Kind::Failed:
      break;
  }
  // Just the failed marker inspection gets here; its text goes out without the stage name.
  return stop->text;
}

StatusAnswer live_broker_status_for_foreground_reclamation(std::optional<rt::Clock::time_point> deadline,
                                                           const std::filesystem::path& project_root,
                                                           const std::optional<std::filesystem::path>& cancel_marker,
                                                           const std::optional<std::filesystem::path>& account_home) {
  const auto bound = foreground_broker_io_deadline(deadline, kStatusBound);
  // The request cuts itself at the bound; a result that comes after a boundary stop is dropped.
  auto request = rt::Runtime::current().blocking(
      [root = project_root, home = account_home, bound] { return live_broker_status_async(root, home, bound); });
  for (;;) {
    if (auto stop = foreground_dispatch_boundary(cancel_marker, deadline, kForegroundStatusStage)) {
      return std::unexpected(std::move(*stop));
    }
    auto tick = rt::Clock::now() + kBoundaryTick;
    // Clipping the wait wakes the loop at the deadline itself: with 20 ms left it waits 20 ms, not
    // 50, and the next boundary check sees the deadline.
    if (deadline) tick = std::min(tick, *deadline);
    auto outcome = request.wait(rt::Deadline::at(tick), rt::Interrupt::none());
    if (std::holds_alternative<rt::Wake>(outcome)) {
      // The request gets one tick past its own bound to hand over its answer: with the bound 750
      // ms away, the first wake at 800 ms or later gives up.
      if (rt::Clock::now() >= bound + kBoundaryTick) return std::unexpected(std::string(kTimedOut));
      continue;
    }
    if (auto stop = foreground_dispatch_boundary(cancel_marker, deadline, kForegroundStatusStage)) {
      return std::unexpected(std::move(*stop));
    }
    auto* answer = std::get_if<StatusAnswer>(&outcome);
    // An error that arrives at or after the bound is reported as the timeout, while an earlier one
    // keeps its own text. A status that arrives late is still returned.
    if (!answer || (!*answer && rt::Clock::now() >= bound)) return std::unexpected(std::string(kTimedOut));
    return std::move(*answer);
  }
}

}  // namespace velmora::headless_jps
