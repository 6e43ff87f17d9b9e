/*
 * Brings a broker up in a fixed order and then serves until it ends, returning what serving
 * returns. Each step that fails ends the start-up at once, so a later step can rely on the earlier
 * ones: the lock before recovery, the endpoint and the watch before the fence, the fence before
 * the memory admission. The locals own the endpoint, the source snapshot and the Build context,
 * while the loop state only borrows them, so they live in this one function until `serve_broker`
 * returns. One factory makes the steps of the first preload and of each replacement.
 */
#include "jps_broker/broker_process.hpp"

#include "jps_client/broker_selection_checks.hpp"
#include "jps_watch/broker_source_watch.hpp"
#include "jps_broker/broker_startup.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_launch/project_launch_layout.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

namespace {

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

Status run_headless_jps_broker(const HeadlessJpsBrokerRequest& request, BrokerProcessServices& services) {
  const std::string application = TRY(trimmed_broker_application_name(request.application_name));
  LaunchModel& model = services.launch_model;
  const LaunchStatusInputs launch =
      TRY(model.discover_build_main_launch(request.project_root, request.ide_app_path, application));
  // Checked before the lock is taken, so a refusal here returns without settling a predecessor or
  // publishing an endpoint.
  TRY(model.validate_selected_application_and_ownership(launch, application, std::nullopt));
  const BrokerPaths paths = TRY(broker_paths(launch.project_root, services.account_home));
  // Held until the process ends: its descriptor is closed last.
  const platform::UniqueFd lock = TRY(acquire_broker_lock(paths));
  // Needs the lock, so that two brokers never settle the same leftovers at once, and comes before
  // this broker puts its own endpoint and fence under the same `paths`.
  TRY(settle_broker_predecessor(paths, launch.project_root, application, services.recovery));
  TRY(ensure_build_main_runtime_directories(launch.project_root, launch.compile_server_root, launch.fs_state_path));
  const BrokerEndpoint endpoint = TRY(publish_broker_endpoint(paths, launch.project_root));
  // From here on a failure leaves the endpoint's cleanup to remove the socket and token.
  const std::vector<std::filesystem::path> source_roots = TRY(discover_source_roots(launch.project_root));
  const std::vector<std::filesystem::path> output_roots = TRY(discover_output_roots(launch.project_root));
  // Only the presence of a policy matters here; its value is not kept.
  if (!model.make_policy(launch)) return failure(std::string(kBrokerMakePolicyUnavailable));
  TRY(model.resolve_build_scope(launch, application));
  // The watcher and the memory plan read the launch's full record, which only the engine's own
  // model keeps.
  if (!launch.validated) return failure(std::string(kBrokerLaunchUnvalidated));
  const ValidatedBuildMainLaunch& validated = *launch.validated;

  // Declared before `state`, which keeps a pointer to it, so it is destroyed after `state`.
  SourceSnapshot source;
  const SourceWatchBinding watch =
      TRY(watch_broker_with_restart_resume(source, validated, source_roots, output_roots, paths.checkpoint_path));

  // The fence records the socket's device and inode and whether a rescan is due, so the endpoint
  // must be published and the watch started first.
  DurableBrokerFence initial = TRY(initial_durable_broker_fence(
      launch, application, paths.socket_path, endpoint.socket.device, endpoint.socket.inode, output_roots,
      watch.rescan_required, request.block_build_on_low_memory));
  // From here on a failure leaves the fence for the next broker's recovery.
  std::shared_ptr<DurableBrokerFenceHandle> fence =
      TRY(DurableBrokerFenceHandle::create(paths.fence_path, std::move(initial)));
  // Read back from the handle because the admission below is made for the broker identity as the
  // fence records it.
  const DurableBrokerFence recorded = TRY(fence->snapshot());

  auto admission =
      HeadlessBuildMemoryAdmission::for_broker(validated, recorded.broker, request.block_build_on_low_memory,
                                               services.open_memory_registry, services.memory_seams);
  // The admission's error is text, so it is wrapped here into the error type this function
  // returns.
  if (!admission) return failure(std::move(admission.error()));

  BrokerLoopState state;
  state.launch = launch;
  state.application = application;
  // A borrowed descriptor number: `endpoint` keeps ownership of the listener, as it does of the
  // cleanup below.
  state.listener = endpoint.listener.get();
  state.token = endpoint.token;
  state.fence = fence;
  state.cleanup = endpoint.cleanup.get();
  state.source = &source;
  state.fs_needs_rescan = watch.rescan_required;
  // The same flag sets `fs_needs_rescan` and the disposition, so the two agree: a required rescan
  // reports Rescan, otherwise the broker reports Resumed.
  state.restart_disposition =
      watch.rescan_required ? HeadlessJpsRestartDisposition::Rescan : HeadlessJpsRestartDisposition::Resumed;
  state.restart_reason = watch.restart_reason;
  state.wake = TRY(BrokerWakeNotifier::create());
  state.ravuz_gate.emplace(TRY(ravuz_guard::Gate::open(paths)));
  // The preload holds a gate of its own on the same file: both only ever take it shared.
  auto preload_gate = std::make_shared<const ravuz_guard::Gate>(TRY(ravuz_guard::Gate::open(paths)));

  // The factory below captures these inputs by value, so a preload on its own task reads no local
  // of this function; the fence handle inside them stays shared.
  BrokerPreparationInputs inputs{.launch = launch,
                                 .application = application,
                                 .controller_cache = paths.controller_cache_directory,
                                 .fence = fence};
  // One preload's steps: the first at start-up, a replacement after each delivered Build.
  auto preload_steps = [admission = *admission, preload_gate, prepare = services.prepare, inputs,
                        account_home = services.account_home](bool replacement,
                                                              std::optional<GenerationDeliveryGuard> guard) {
    // The inputs are copied for each call and two fields are then set: the first preload gets
    // `replacement` false and no guard, a later one gets true and the guard it was handed.
    AdmissionPreloadSteps::Prepare prepare_one = [prepare, inputs, replacement, guard = std::move(guard)](
                                                     const std::atomic<bool>& stop)
        -> std::expected<PreparedJpsBuild, std::string> {
      // An absent preparation becomes an error of the preload when its steps run, not of the
      // start-up; calling the empty function would throw instead.
      if (!prepare) return std::unexpected(std::string("the broker was given no compiler preparation"));
      BrokerPreparationInputs given = inputs;
      given.replacement = replacement;
      given.delivery_guard = guard;
      return prepare(given, stop);
    };
    return std::make_unique<AdmissionPreloadSteps>(admission, preload_gate, std::move(prepare_one), account_home);
  };
  state.preload_phase = HeadlessJpsPhase::Preloading;
  // The first preload uses the state's own stop and done flags and its notifier, so `state.wake`
  // must already be set. A replacement is given its flags by whoever starts it.
  state.preload.emplace(TRY((spawn_preload_task<PreparedJpsBuild, BuildMemoryCompilerBinding>(
      preload_steps(false, std::nullopt), state.stop_requested, state.preload_done, state.wake))));
  state.periodic_clock = rt::Clock::now();

  BrokerBuildContext build;
  build.admission = *admission;
  build.history = services.operating_peak_history ? services.operating_peak_history()
                                                  : build_memory_tuning::BuildOperatingPeakHistory::at_default_path();
  build.memory_seams = services.memory_seams;
  build.block_build_on_low_memory = request.block_build_on_low_memory;
  build.inspect_ownership = services.supervision.inspect_ownership;
  build.server_activity = model.server_activity_check();
  build.account_home = services.account_home;
  build.worker = services.run_build ? services.run_build : prepared_build_run_worker(services.run_services);
  // Holds `state` by reference, which works because both are locals of this function and the
  // callback is reached through the context that `state` points to.
  build.start_replacement_preload = [&state, preload_steps](ReplacementPreloadFlags flags) {
    // This preparation takes no reuse hint: every preload claims the plan's full compiler memory.
    return spawn_preload_task<PreparedJpsBuild, BuildMemoryCompilerBinding>(
        preload_steps(true, std::move(flags.delivery_guard)), std::move(flags.stop),
                                                                            std::move(flags.done), state.wake);
  };
  // Set once the context is filled in; while this pointer is null, a Build request is not handled.
  state.build_context = &build;

  // A copy, so replacing the memory settlement leaves the caller's services as they were.
  BrokerEndServices end = services.end;
  end.settle_memory_after_children_terminal = [admission = *admission] {
    return admission.settle_after_children_terminal();
  };
  return serve_broker(state, services.supervision, end);
}

}  // namespace velmora::headless_jps
