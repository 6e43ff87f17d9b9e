#pragma once
// Who may build without the broker: an outcome that would let the fixed Gradle build run is
// passed on only after the project's broker was stopped and its settlement proved exactly;
// without the proof it becomes a failure that claims delivery, so nothing falls back.

#include <filesystem>
#include <optional>
#include <string>

#include "jps_records/build_records.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/foreground_boundary.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

using ExactStopResult = Result<ExactBrokerStopSettlementProof>;

inline constexpr std::string_view kCancelledBeforeSettlement =
    "Build was cancelled before exact standalone JPS settlement.";

HeadlessJpsBuildOutcome pre_request_unavailable(std::string reason);
// A Build that gives up before sending: the broker is stopped exactly (before the deadline,
// when there is one, after asking the boundary) and the reason stands only once that is proved.
HeadlessJpsBuildOutcome unavailable_after_exact_broker_stop_before(
    std::string reason, std::optional<rt::Clock::time_point> deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker, AdmissionClosureSlot* slot,
    const ExactStopContext& context);
// A dry run's reason is the outcome at once; otherwise as above.
HeadlessJpsBuildOutcome pre_request_unavailable(std::string reason, bool dry_run,
                                                std::optional<rt::Clock::time_point> deadline,
                                                const std::filesystem::path& project_root,
                                                const std::optional<std::filesystem::path>& cancel_marker,
                                                AdmissionClosureSlot* slot, const ExactStopContext& context);
HeadlessJpsBuildOutcome cancelled_after_exact_broker_stop(ExactStopResult stop, std::string_view cancel_text);
HeadlessJpsBuildOutcome complete_unavailable_after_exact_broker_stop(std::string reason, ExactStopResult stop);
// Completed and delivered outcomes pass unchanged; the others wait for the exact stop.
HeadlessJpsBuildOutcome authorize_broker_fallback_after_exact_stop(HeadlessJpsBuildOutcome outcome,
                                                                   std::optional<rt::Clock::time_point> deadline,
                                                                   const std::filesystem::path& project_root,
                                                                   const ExactStopContext& context);

}  // namespace velmora::headless_jps
