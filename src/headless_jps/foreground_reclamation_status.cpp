/*
 * Asks for a broker's live status on a worker while the calling thread keeps watching for
 * cancellation and the foreground deadline. The wait is cut into short ticks, with the boundary
 * checked before each one and once more when an answer arrives. The caller thus gets the status
 * result, a boundary message or a timeout text.
 */
#include "headless_jps/foreground_reclamation_status.hpp"

#include <algorithm>

#include "headless_jps/broker_transport.hpp"
#include "headless_jps/foreground_boundary.hpp"
#include "headless_jps/live_status.hpp"
#include "rt/runtime.hpp"

namespace velmora::headless_jps {
namespace {

constexpr auto kStatusBound = std::chrono::milliseconds(750);
constexpr auto kBoundaryTick = std::chrono::milliseconds(50);
constexpr std::string_view kTimedOut = "timed out probing a foreground broker-reclamation candidate";

using StatusAnswer = std::expected<HeadlessJpsStatus, std::string>;

std::string boundary_text(const ForegroundJpsBoundaryStop& stop, std::string_view stage) {
  switch (stop.kind) {
    case ForegroundJpsBoundaryStop::Kind::Cancelled:
      return std::string(stage) + " was cancelled before dispatch";
    case ForegroundJpsBoundaryStop::Kind::DeadlineReached:
      return std::string(stage) + ": reached the foreground admission deadline before dispatch";
    case ForegroundJpsBoundaryStop::Kind::Failed:
      break;
  }
  // A Failed stop brings its own text, which is returned without the stage name.
  return stop.text;
}

}  // namespace

StatusAnswer live_broker_status_for_foreground_reclamation(std::optional<rt::Clock::time_point> deadline,
                                                           const std::filesystem::path& project_root,
                                                           const std::optional<std::filesystem::path>& cancel_marker,
                                                           const std::optional<std::filesystem::path>& account_home) {
  const auto bound = foreground_broker_io_deadline(deadline, kStatusBound);
  // The request cuts itself at the bound; a result that comes after a boundary stop is dropped.
  auto request = rt::Runtime::current().blocking(
      [root = project_root, home = account_home, bound] { return live_broker_status_async(root, home, bound); });
  for (;;) {
    if (const auto stop = foreground_jps_boundary(cancel_marker, deadline)) {
      return std::unexpected(boundary_text(*stop, kForegroundStatusStage));
    }
    auto tick = rt::Clock::now() + kBoundaryTick;
    // The tick is clipped to the deadline so the loop wakes on time: with 20 ms left it waits 20
    // ms, not 50.
    if (deadline) tick = std::min(tick, *deadline);
    auto outcome = request.wait(rt::Deadline::at(tick), rt::Interrupt::none());
    if (std::holds_alternative<rt::Wake>(outcome)) {
      // One extra tick lets a request that ends itself at the bound still deliver its answer. With
      // the bound 750 ms away, the loop gives up on a wake at 800 ms or later.
      if (rt::Clock::now() >= bound + kBoundaryTick) return std::unexpected(std::string(kTimedOut));
      continue;
    }
    if (const auto stop = foreground_jps_boundary(cancel_marker, deadline)) {
      return std::unexpected(boundary_text(*stop, kForegroundStatusStage));
    }
    auto* answer = std::get_if<StatusAnswer>(&outcome);
    // An error arriving at or after the bound is reported as the timeout, hiding its own text; a
    // successful status that late is still returned.
    if (!answer || (!*answer && rt::Clock::now() >= bound)) return std::unexpected(std::string(kTimedOut));
    return std::move(*answer);
  }
}

}  // namespace velmora::headless_jps
