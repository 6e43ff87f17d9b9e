#pragma once
// The broker side of preparing and releasing a project's Build Accelerator. Prepare reuses a
// live broker of the selection or starts one and waits for a request-free READY state; it stops
// only a broker it started. Release checks the selection against whatever broker or fence the
// project has, then stops the broker with an exact settlement proof; the restart checkpoint
// survives only a clean release of a READY broker.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_client/broker_selection_checks.hpp"
#include "jps_client/broker_spawn.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

// What prepare and release select: the trimmed Application, its launch, its Make scope and the
// project's broker paths (the private state directory made sure of).
struct BrokerSelection {
  std::string application;
  LaunchStatusInputs launch;
  SelectedScopeIdentity scope;
  BrokerPaths paths;
};

Result<BrokerSelection> resolve_broker_selection(const HeadlessJpsBrokerRequest& request,
                                                 const ExactStopContext& context, LaunchModel& launch_model);

// The READY, request-free status of the project's broker: a live broker of the selection is
// reused, else one is started; `wait` bounds its readiness (counted from the first status or the
// spawn). `executable` is the engine's own unless given (tests start a fake broker).
Result<HeadlessJpsStatus> prepare_headless_jps_broker(const HeadlessJpsBrokerRequest& request,
                                                      const ExactStopContext& context,
                                                      LaunchModel& launch_model = engine_launch_model(),
                                                      BrokerSelectionChecks& checks = engine_broker_selection_checks(),
                                                      std::chrono::milliseconds wait = std::chrono::seconds(210),
                                                      const std::optional<std::filesystem::path>& executable = {});

// The settled status of the exact stop.
Result<HeadlessJpsStatus> release_headless_jps_broker(const HeadlessJpsBrokerRequest& request,
                                                      const ExactStopContext& context,
                                                      LaunchModel& launch_model = engine_launch_model(),
                                                      BrokerSelectionChecks& checks = engine_broker_selection_checks());

}  // namespace velmora::headless_jps
