/*
 * Brings a project's persistent broker to a ready state, or stops it, for a selected application.
 * Both operations first resolve the same selection of launch, application, build scope and broker
 * paths, and compare the broker found with it before relying on that broker. Preparation adopts a
 * live broker or spawns one, then polls until it is ready, fails or runs out of time. Release
 * combines the live status with the durable fence to choose what to validate and how to stop. The
 * steps build on each other, so an error in one ends the operation.
 */
#include "jps_client/broker_preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "jps_state/fence_file.hpp"
#include "jps_client/frozen_capability.hpp"
#include "jps_client/live_status.hpp"
#include "jps_records/stop_preparation.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

// The launch comes first because the later steps read it: the application is validated against it,
// the scope is derived from it, and the broker paths use its project root rather than the one in
// the request. The name is trimmed once, so " App " becomes "App" before any comparison.
Result<BrokerSelection> resolve_broker_selection(const HeadlessJpsBrokerRequest& request,
                                                 const ExactStopContext& context, LaunchModel& launch_model) {
  BrokerSelection selection;
  selection.application = std::string(text::trim(request.application_name));
  selection.launch = TRY(launch_model.discover_build_main_launch_with_frozen_capability(
      request.project_root, request.ide_app_path, selection.application, std::nullopt));
  TRY(launch_model.validate_selected_application(selection.launch, selection.application));
  selection.scope = TRY(launch_model.resolve_build_scope(selection.launch, selection.application));
  selection.paths = TRY(broker_paths(selection.launch.project_root, context.account_home));
  return selection;
}

// The wait covers the polling loop alone; selection, the first status query and the spawn happen
// before its clock starts. Errors that leave through TRY release the spawn handle but do not stop
// the broker; the unhealthy-phase and timeout branches do stop one that this call started.
Result<HeadlessJpsStatus> prepare_headless_jps_broker(const HeadlessJpsBrokerRequest& request,
                                                      const ExactStopContext& context, LaunchModel& launch_model,
                                                      BrokerSelectionChecks& checks, std::chrono::milliseconds wait,
                                                      const std::optional<fs::path>& executable) {
  const BrokerSelection selection = TRY(resolve_broker_selection(request, context, launch_model));
  const fs::path& root = selection.launch.project_root;
  const auto failure = [](std::string text) { return VelmoraError::message(std::move(text)); };
  const auto check = [&](const HeadlessJpsStatus& status) {
    return checks.validate_live_or_durable_selection(selection.paths, selection.launch, selection.application,
                                                     selection.scope, status);
  };

  std::optional<SpawnedBroker> spawned;
  std::optional<HeadlessJpsStatus> carried;
  // A live broker is adopted only if it matches the selection; a mismatch ends the call instead of
  // starting a second broker beside it.
  if (auto live = live_broker_status_async(root, context.account_home)) {
    TRY(check(*live));
    frozen_capability::keep_before_spawn(selection.paths, selection.launch, selection.application);
    carried = std::move(*live);
  } else {
    // With no live broker to compare against, ownership is validated before the spawn, with no
    // builder identity known yet.
    TRY(launch_model.validate_selected_application_and_ownership(selection.launch, selection.application,
                                                                 std::nullopt));
    HeadlessJpsBrokerRequest spawn_request{root, selection.application, request.ide_app_path,
                                           request.block_build_on_low_memory};
    frozen_capability::keep_before_spawn(selection.paths, selection.launch, selection.application);
    auto started = spawn_persistent_broker(spawn_request, selection.paths, std::nullopt, std::nullopt, executable);
    if (auto* error = std::get_if<PersistentBrokerSpawnError>(&started))
      return failure(std::move(*error).into_reason());
    spawned.emplace(std::move(std::get<SpawnedBroker>(started)));
  }
  // Every return after a spawn hands the child to its reaper first.
  struct ReleaseOnReturn {
    // Held by reference and declared after the optional, so it is destroyed first and its
    // destructor still sees a live object. Declaring it earlier would break that.
    std::optional<SpawnedBroker>& spawned;
    ~ReleaseOnReturn() { release_client_spawn_run_handle_before_stop(spawned); }
  } release_on_return{spawned};
  // Remembered separately because the release function receives the optional by mutable reference;
  // later branches need to know who started the broker, not whether the handle is still held.
  const bool started = spawned.has_value();
  const auto settle = [&] {
    release_client_spawn_run_handle_before_stop(spawned);
    return stop_headless_jps_for_studio_inner(root, context);
  };

  // With a wait of 500 ms and quick status queries, passes run at about 0, 200, 400 and 500 ms.
  // The status is read before the deadline is tested, so even a wait of zero gets one look at the
  // broker.
  const auto deadline = rt::Clock::now() + wait;
  for (;;) {
    // The first pass uses up the status already obtained above; exchange leaves the variable
    // empty, so later passes query the broker again.
    std::optional<HeadlessJpsStatus> status = std::exchange(carried, std::nullopt);
    if (!status) {
      if (auto live = live_broker_status_async(root, context.account_home)) status = std::move(*live);
    }
    if (status) {
      // Repeated on each pass that has a status, because another broker may have taken over the
      // project since the last one.
      TRY(check(*status));
      const HeadlessJpsPhase phase = status->phase;
      if (phase == HeadlessJpsPhase::Unavailable || phase == HeadlessJpsPhase::Stopping ||
          phase == HeadlessJpsPhase::Failed) {
        std::string reason =
            status->warnings.empty() ? std::string("persistent JPS broker is not healthy") : status->warnings.front();
        // A broker that was running before this call is reported but not stopped; only one started
        // here is settled, and its final phase is added to the message.
        if (!started) return failure(std::move(reason));
        const HeadlessJpsStatus settled = settle();
        return failure(
            fmt::format("{}; newly started broker settled with phase {}", reason, diagnostic_name(settled.phase)));
      }
      // A Ready phase without both flags is not accepted, and it is not a failure either: polling
      // goes on until the flags are set or time runs out.
      if (phase == HeadlessJpsPhase::Ready && status->ready && status->healthy) {
        if (!status->identity || status->identity->application_name != selection.application) {
          return failure("existing JPS broker belongs to another selected Application");
        }
        // The builder identity exists only once the broker is ready, so the ownership check is
        // made with it here, even where it already ran without one before the spawn.
        const auto builder = TRY(checks.validate_ready_selection_identity(*status));
        TRY(launch_model.validate_selected_application_and_ownership(selection.launch, selection.application, builder));
        // Preparation sends no Build, so a status that claims a delivered one cannot be handed to
        // the caller as a fresh broker.
        if (status->request_delivered) {
          return failure("prepared JPS broker unexpectedly reports a delivered Build request");
        }
        return std::move(*status);
      }
    }
    // Only a child of this call can be inspected. Its early exit ends the wait at once, with the
    // exit status and log in the message, instead of using up the remaining time.
    if (spawned) {
      const auto liveness = inspect_broker_startup_liveness(&spawned->child);
      if (const auto* error = std::get_if<std::string>(&liveness)) {
        return failure("cannot inspect persistent JPS broker: " + *error);
      }
      if (const auto* exited = std::get_if<BrokerExited>(&liveness)) {
        return failure(broker_exited_before_ready_text(exited->wait_status,
                                                       spawned_broker_log_diagnostic(selection.paths, spawned)));
      }
    }
    if (rt::Clock::now() >= deadline) {
      if (!started) return failure("existing persistent JPS broker did not become READY before timeout");
      // The log text is collected before settle, which gives up the spawn handle that this call
      // reads.
      std::string diagnostic = spawned_broker_log_diagnostic(selection.paths, spawned);
      const HeadlessJpsStatus settled = settle();
      return failure(fmt::format("persistent JPS broker did not become READY before timeout and was settled ({}): {}",
                                 diagnostic_name(settled.phase), diagnostic));
    }
    (void)rt::sleep_until(rt::Deadline::at(std::min(deadline, rt::Clock::now() + std::chrono::milliseconds(200))),
                          rt::Interrupt::none());
  }
}

Result<HeadlessJpsStatus> release_headless_jps_broker(const HeadlessJpsBrokerRequest& request,
                                                      const ExactStopContext& context, LaunchModel& launch_model,
                                                      BrokerSelectionChecks& checks) {
  const BrokerSelection selection = TRY(resolve_broker_selection(request, context, launch_model));
  const fs::path& root = selection.launch.project_root;
  std::optional<HeadlessJpsStatus> live;
  if (auto status = live_broker_status_async(root, context.account_home)) live = std::move(*status);
  // Read even when a live status exists, since the release scope is worked out from both. An
  // unreadable fence ends the release, while an absent one leaves the optional empty.
  auto read = TRY(read_durable_broker_fence(selection.paths.fence_path, root));
  std::optional<DurableBrokerFence> fence;
  if (read) fence = std::move(read->fence);
  const SelectedScopeIdentity released =
      TRY(launch_model.resolve_release_scope(fence, live ? std::optional(live->phase) : std::nullopt, selection.launch,
                                             selection.application, selection.scope));
  // The disposition depends on the kind of the resolved release scope, not on the scope first
  // selected.
  const RestartCheckpointDisposition disposition = stop_preparation::release_disposition(live, released.kind);
  // The live status is preferred and the fence stands in when there is none. With neither there is
  // nothing to compare, and the stop below still runs to prove the settlement.
  if (live) {
    TRY(checks.validate_live_or_durable_selection(selection.paths, selection.launch, selection.application, released,
                                                  *live));
  } else if (fence) {
    TRY(validate_durable_selection_identity(*fence, selection.launch, selection.application, released));
  }
  auto proof = TRY(stop_and_prove_exact_broker_settlement(root, disposition, context));
  return std::move(proof).into_status();
}

}  // namespace velmora::headless_jps
