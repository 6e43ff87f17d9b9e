#pragma once
// How the broker loop looks after its READY compiler: a finished preload is validated read-only
// (the loop keeps serving control requests meanwhile) before it becomes READY, and an idle READY
// compiler is checked about once a second, its children every time and its Application and
// READY ownership by a validation in the slot while the RAvuz compiler gate is free. Nothing
// found here is answered to a client: it becomes the broker's shutdown error and the broker
// starts stopping, so that the next Build falls back or gets a fresh broker.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "error/result.hpp"
#include "jps_broker/broker_loop_state.hpp"
#include "jps_broker/broker_validation.hpp"
#include "jps_launch/generation_revalidation.hpp"
#include "jps_broker/preload_task.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_broker/ravuz_guard.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kPreloadValidatingWarning = "JPS preload is validating its exact compiler generation";
inline constexpr std::chrono::seconds kPreloadValidationBound{180};
inline constexpr std::chrono::seconds kPeriodicReadyCheckInterval{1};

struct BrokerSupervisionServices {
  // The read-only proof that a freshly prepared compiler's generation still matches the project.
  std::function<broker_validation::ValidationJob(const PreparedJpsBuild&)> generation_job;
  // The periodic proof that the READY compiler's Application and READY ownership still hold; the
  // permit goes with the job and is released when the job's inputs go.
  std::function<broker_validation::ValidationJob(const PreparedJpsBuild&, ravuz_guard::Permit)> ownership_job;
  // Whether only the broker's own BuildMain owns the project's JPS; a Build's proof asks it too.
  ReadyJpsOwnershipInspection inspect_ownership;
  // Takes the health-bound IDE compiler-preload lease of the project.
  std::function<Status(const std::filesystem::path&)> activate_compiler_preload;
  std::chrono::milliseconds validation_bound = kPreloadValidationBound;
};

// The two proofs over the launch's own checks and the given ownership inspection, and the Build
// Accelerator's lease.
BrokerSupervisionServices engine_broker_supervision_services(ReadyJpsOwnershipInspection inspect_ownership);

// What awaiting the preload task gave: its result, or the text of the task's own failure.
using PreloadTaskResult = std::expected<PreloadResult<PreparedJpsBuild>, std::string>;

// Loop step 1: when the preload task has finished, takes it and handles its result.
void look_after_finished_preload(BrokerLoopState& state, const BrokerSupervisionServices& services);
void handle_preload_completion(BrokerLoopState& state, PreloadTaskResult result,
                               const BrokerSupervisionServices& services);

// Loop step 3: one poll of the validation slot; a completion of the periodic validation is judged.
void look_after_validation_slot(BrokerLoopState& state);

// Loop step 4. Fails only when the RAvuz gate cannot be read: the broker then ends at once.
Status run_periodic_ready_check(BrokerLoopState& state, const BrokerSupervisionServices& services);

}  // namespace velmora::headless_jps
