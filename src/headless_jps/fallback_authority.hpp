#pragma once
// Who may build without the broker: an outcome that would let the fixed Gradle build run is
// passed on only after the project's broker was stopped and its settlement proved exactly;
// without the proof it becomes a failure that claims delivery, so nothing falls back.

#include <filesystem>
#include <optional>
#include <string>

#include "headless_jps/build_records.hpp"
#include "headless_jps/exact_stop.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

using ExactStopResult = Result<ExactBrokerStopSettlementProof>;

inline constexpr std::string_view kCancelledBeforeSettlement =
    "Build was cancelled before exact standalone JPS settlement.";

HeadlessJpsBuildOutcome pre_request_unavailable(std::string reason);
HeadlessJpsBuildOutcome cancelled_after_exact_broker_stop(ExactStopResult stop, std::string_view cancel_text);
HeadlessJpsBuildOutcome complete_unavailable_after_exact_broker_stop(std::string reason, ExactStopResult stop);
// Completed and delivered outcomes pass unchanged; the others wait for the exact stop.
HeadlessJpsBuildOutcome authorize_broker_fallback_after_exact_stop(HeadlessJpsBuildOutcome outcome,
                                                                   std::optional<rt::Clock::time_point> deadline,
                                                                   const std::filesystem::path& project_root,
                                                                   const ExactStopContext& context);

}  // namespace velmora::headless_jps
