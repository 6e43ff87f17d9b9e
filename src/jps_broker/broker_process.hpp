#pragma once
// The `headless-jps-broker` process: one per project and Application. Its start-up proves it
// alone owns the project's JPS compilation, holds the broker lock for its whole life, settles
// what a dead predecessor left, publishes its token and owner-only socket, starts the source
// watcher, records itself in the fence, takes its memory admission and starts the preload; then
// it serves until it stops and ends in order. A second broker for the same project is refused at
// the lock (or, once the first has a builder, by the ownership proof) and changes nothing.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/operating_peak_history.hpp"
#include "error/result.hpp"
#include "jps_broker/broker_build_path.hpp"
#include "jps_broker/broker_control_requests.hpp"
#include "jps_broker/broker_serving.hpp"
#include "jps_client/broker_spawn.hpp"
#include "jps_broker/broker_supervision.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_broker/headless_build_memory_admission.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_state/stale_recovery.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kBrokerMakePolicyUnavailable = "selected Application Make policy is unavailable";
inline constexpr std::string_view kBrokerLaunchUnvalidated = "headless JPS broker launch has no validated record";

// What a preload prepares its compiler from.
struct BrokerPreparationInputs {
  LaunchStatusInputs launch;
  std::string application;
  std::filesystem::path controller_cache;
  std::shared_ptr<DurableBrokerFenceHandle> fence;
  bool replacement = false;  // a replacement preload after a Build
  // A replacement preload's guard over the native watcher: its preload is observed.
  std::optional<GenerationDeliveryGuard> delivery_guard{};
};

// Prepares one controller/BuildMain pair, giving up once `stop` is set.
using BrokerPreparation = std::function<std::expected<PreparedJpsBuild, std::string>(
    const BrokerPreparationInputs& inputs, const std::atomic<bool>& stop)>;

struct BrokerProcessServices {
  LaunchModel& launch_model;
  StaleRecoveryServices recovery;
  std::optional<std::filesystem::path> account_home{};  // the account database's unless given
  BrokerPreparation prepare{};
  BrokerMemoryRegistryOpener open_memory_registry{};
  build_memory_policy::PlanSeams memory_seams{};
  BrokerSupervisionServices supervision{};
  // Its memory settlement is the broker's own admission's, whatever is given here.
  BrokerEndServices end{};
  // What a Build's run asks of the world beyond the broker (the process scan's probes and scans,
  // host memory's sampler).
  PreparedJpsBuild::RunServices run_services{};
  // Runs an admitted Build on the handed-over compiler: `PreparedJpsBuild::run` over
  // `run_services` unless given.
  BuildWorkerBody run_build{};
  // The operating-peak history the Builds learn from (the default tuning store's unless given).
  std::function<build_memory_tuning::BuildOperatingPeakHistory()> operating_peak_history{};
};

Status run_headless_jps_broker(const HeadlessJpsBrokerRequest& request, BrokerProcessServices& services);

}  // namespace velmora::headless_jps
