#pragma once
// The broker side of releasing a project's Build Accelerator: the selection is resolved and
// checked against whatever broker or fence the project has, then the broker is stopped with an
// exact settlement proof. The restart checkpoint survives only a clean release of a READY broker.

#include <filesystem>
#include <string>

#include "error/result.hpp"
#include "headless_jps/broker_paths.hpp"
#include "headless_jps/broker_selection_checks.hpp"
#include "headless_jps/broker_spawn.hpp"
#include "headless_jps/exact_stop.hpp"
#include "headless_jps/launch_model.hpp"
#include "headless_jps/status_records.hpp"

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

// The settled status of the exact stop.
Result<HeadlessJpsStatus> release_headless_jps_broker(const HeadlessJpsBrokerRequest& request,
                                                      const ExactStopContext& context,
                                                      LaunchModel& launch_model = engine_launch_model(),
                                                      BrokerSelectionChecks& checks = engine_broker_selection_checks());

}  // namespace velmora::headless_jps
