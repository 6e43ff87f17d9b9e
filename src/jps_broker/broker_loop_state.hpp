#pragma once
// What the broker's request loop owns between its turns: the launch it serves, its endpoint, the
// one READY compiler, the preload beside it, the validation slot, the stop state and the error
// the broker will end with. Only the loop task reads or changes it; the workers meet it through
// the shared flags, the wake notifier and the fence handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "jps_broker/active_resident_memory_owner.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_broker/broker_shutdown.hpp"
#include "jps_broker/broker_validation.hpp"
#include "jps_state/broker_wake.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_broker/preload_task.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "jps_watch/source_journal.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"
#include "rt/one_shot.hpp"
#include "rt/synchronized.hpp"
#include "rt/task.hpp"

namespace velmora::headless_jps {

// A periodic read-only validation of the READY compiler, started with the RAvuz gate taken.
struct PeriodicValidationMarker {
  std::uint64_t id = 0;
};

// The identity the preload task publishes as it goes; Status reads it while the task runs.
struct PublishedPreloadIdentity {
  std::mutex mutex;
  std::optional<HeadlessJpsIdentity> identity;

  std::optional<HeadlessJpsIdentity> read() {
    std::lock_guard lock(mutex);
    return identity;
  }
};

struct BrokerBuildContext;  // broker_build_path.hpp

using DeliveryTimeCell = rt::Synchronized<std::optional<std::chrono::system_clock::time_point>>;

// The running build worker as the loop sees it.
struct BrokerBuildWorker {
  rt::Task task;
  rt::OneShot<PreparedJpsBuildExecution>::Receiver result;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<DeliveryTimeCell> delivery_time;
  bool batch_has_work = true;
  // The Build's connection, answered by the completion.
  platform::UniqueFd reply;
  // The compiler's attestation, read for the full-build assessment after the run.
  std::shared_ptr<GuardedBuildMainAttestation> attestation;
};

struct BrokerLoopState {
  LaunchStatusInputs launch;
  std::string application;
  int listener = -1;  // the broker's non-blocking listening socket
  // What the listener has accepted and not yet served; the validation waits serve it too.
  std::shared_ptr<BrokerConnectionIntake> connections;
  std::string token;
  std::shared_ptr<DurableBrokerFenceHandle> fence;
  BrokerCleanup* cleanup = nullptr;  // owned by the broker process
  std::optional<ravuz_guard::Gate> ravuz_gate;
  SourceSnapshot* source = nullptr;  // owned by the broker process

  // `preloading` or `replacement_preloading`.
  HeadlessJpsPhase preload_phase = HeadlessJpsPhase::Preloading;
  std::optional<PreparedJpsBuild> ready;
  std::optional<PreloadTask<PreparedJpsBuild>> preload;
  std::shared_ptr<std::atomic<bool>> preload_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PublishedPreloadIdentity> published_preload = std::make_shared<PublishedPreloadIdentity>();
  std::optional<HeadlessJpsIdentity> active_build_identity;
  bool build_worker_running = false;  // a build worker exists
  std::optional<BrokerBuildWorker> build_worker;
  BrokerBuildContext* build_context = nullptr;    // the Build path; none: Build connections are closed
  std::shared_ptr<std::atomic<bool>> build_stop;  // present with a build worker

  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BrokerWakeNotifier> wake;
  bool stopping = false;  // never cleared once set
  std::optional<RestartCheckpointDisposition> stop_disposition;
  bool clean_maintenance_at_stop = false;

  bool fs_needs_rescan = true;
  std::optional<HeadlessJpsRestartDisposition> restart_disposition;
  std::optional<HeadlessJpsRestartReason> restart_reason;

  std::optional<std::string> shutdown_error;
  std::vector<platform::UniqueFd> deferred_stop_repliers;  // answered at the end, in arrival order
  std::optional<broker_validation::DeferredBrokerCommand> deferred_command;

  // Taken by an accepted memory yield: the guard that gives Studio's preload back at the end, or
  // none when the yield found no preload to restore.
  std::optional<std::optional<build_accelerator::BuildAcceleratorPreloadRestoreGuard>> preload_restore_guard;

  // The active Build's resident-memory owner, and the one permit its probes share.
  std::shared_ptr<active_resident_memory::native::Owner> resident_memory_owner;
  std::shared_ptr<active_resident_memory::native::ProbePermits> probe_permits =
      std::make_shared<active_resident_memory::native::ProbePermits>(1);

  broker_validation::BrokerValidationSlot validation_slot;
  std::optional<PeriodicValidationMarker> periodic_validation;
  rt::Clock::time_point periodic_clock = rt::Clock::now();

  // Set once the health-bound IDE compiler-preload lease is active.
  bool preload_restore_pending() const noexcept { return cleanup && cleanup->preload_restore_pending(); }

  // Joins the shutdown error and starts stopping, without the clean maintenance a Stop may have
  // asked for.
  void fail(std::string_view text) {
    append_broker_shutdown_error(shutdown_error, text);
    stopping = true;
    clean_maintenance_at_stop = false;
  }
};

// Every status the loop sends carries its restart disposition and reason.
inline HeadlessJpsStatus with_restart_state(HeadlessJpsStatus status, const BrokerLoopState& state) {
  status.restart_disposition = state.restart_disposition;
  status.restart_reason = state.restart_reason;
  return status;
}

}  // namespace velmora::headless_jps
