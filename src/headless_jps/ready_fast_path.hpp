#pragma once
// The ready fast path of a foreground broker Build: a broker whose live status is a coherent
// READY snapshot of the selected project, Application and IDE gets the Build at once, with no
// preparation and no memory admission on the client side. Whatever cannot be proved about that
// broker makes the path decline, leaving nothing behind, and the caller takes its full road.

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "headless_jps/broker_selection_checks.hpp"
#include "headless_jps/build_records.hpp"
#include "headless_jps/exact_stop.hpp"
#include "headless_jps/foreground_boundary.hpp"
#include "headless_jps/launch_model.hpp"
#include "headless_jps/status_records.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct ReadyFastPathNotTaken {};
// Not taken; stopped at the boundary while the live status was awaited; or the Build's outcome.
using ReadyFastPathResult = std::variant<ReadyFastPathNotTaken, ForegroundJpsBoundaryStop, HeadlessJpsBuildOutcome>;

ReadyFastPathResult try_ready_broker_fast_path(const HeadlessJpsBuildRequest& request,
                                               std::optional<rt::Clock::time_point> deadline,
                                               AdmissionClosureSlot* slot, const ExactStopContext& context,
                                               LaunchModel& launch_model = engine_launch_model(),
                                               BrokerSelectionChecks& checks = engine_broker_selection_checks());

}  // namespace velmora::headless_jps
