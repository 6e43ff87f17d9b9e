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
#include "jps_client/broker_selection_checks.hpp"
#include "jps_records/build_records.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/foreground_boundary.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_records/status_records.hpp"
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
