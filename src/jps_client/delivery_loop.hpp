#pragma once
// The last stage of a foreground broker Build: wait until the reused or just spawned broker is
// READY for exactly the selected Application, deliver the Build, and deliver again on a new
// connection while the broker answers that admission waits for memory. The foreground boundary
// is asked at every step, the startup deadline ends the wait, and every end first hands a
// spawned broker to its reaper. With a memory reclaimer, memory is reclaimed from other
// projects' request-free brokers while the broker preloads or its Build admission waits.
// Blocking.

#include <filesystem>
#include <optional>

#include "jps_state/broker_paths.hpp"
#include "jps_client/broker_spawn.hpp"
#include "jps_records/build_records.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/foreground_boundary.hpp"
#include "jps_client/foreground_preparation_memory.hpp"
#include "jps_client/foreground_reclaimer.hpp"
#include "jps_records/status_records.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct ReadinessInputs {
  HeadlessJpsBuildRequest request;
  BrokerPaths paths;
  std::filesystem::path root;
  std::optional<rt::Clock::time_point> deadline;
  AdmissionClosureSlot* slot = nullptr;
  std::optional<HeadlessJpsStatus> carried_status;  // read at the startup stage of a reused broker
  BrokerMemoryReclamation* reclaimer = nullptr;
};

HeadlessJpsBuildOutcome wait_for_ready_broker_and_deliver(ReadinessInputs inputs, std::optional<SpawnedBroker>& spawned,
                                                          const ExactStopContext& context);

}  // namespace velmora::headless_jps
