/*
 * Starts a controller and a BuildMain and hands them over, ready for a request, as a
 * PreparedJpsBuild. prepare resolves the scope, compiles the controller, creates the attestation
 * channel and opens the preload in the fence; run_child_stage then learns the controller's port,
 * starts the builder with it and waits until both are ready. The four fence functions run in the
 * order begin, controller, builder, complete, and the later ones are given the state the earlier
 * ones left. From the controller's spawn until into_children, `children` holds the processes, and
 * a failed stage is reported through it. The stop flag is polled between steps.
 */
#include "jps_compiler/compiler_preparation.hpp"

#include <fmt/format.h>

#include "jps_state/broker_paths.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_capability/child_environment.hpp"
#include "jps_compiler/child_settlement.hpp"
#include "jps_launch/controller_compile.hpp"
#include "jps_launch/execution_launch.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_watch/macos_fsevents.hpp"
#include "jps_watch/preload_observation.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_state/process_settlement.hpp"
#include "process/command_spec.hpp"

namespace velmora::headless_jps {
namespace {

constexpr std::string_view kPortPrefix = "VLJPS\tPORT\t";
// Bounds how long a dead controller or a stop request can go unnoticed while no line arrives.
constexpr std::chrono::milliseconds kPortLineWait(200);

VelmoraError preparation_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// The phase a preload expects: its own preload phase, or Stopping, which it leaves alone.
Status require_preload_phase(const DurableBrokerFence& fence, bool replacement) {
  const DurableBrokerPhase expected =
      replacement ? DurableBrokerPhase::ReplacementPreloading : DurableBrokerPhase::Preloading;
  if (fence.phase == expected || fence.phase == DurableBrokerPhase::Stopping) return ok();
  return preparation_failure(fmt::format("durable broker preload phase changed unexpectedly from {} to {}",
                                         diagnostic_name(expected), diagnostic_name(fence.phase)));
}

// The three fields are written together so that the fence never mixes the request identity of two
// scopes.
void record_scope(DurableBrokerFence& fence, const ResolvedBuildScope& scope) {
  fence.request_kind = scope.request_kind;
  fence.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
  fence.request_fingerprint = scope.request_fingerprint;
}

}  // namespace

// Opens the preload before any of its children exist. Clearing the previous pair and naming the
// new session gives the controller step the state it expects to find: this session and no child.
Status begin_preload_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                              const ResolvedBuildScope& scope) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  TRY(require_preload_phase(fence, record.replacement));
  fence.controller.reset();
  fence.builder.reset();
  fence.session_id = std::string(record.session_id);
  record_scope(fence, scope);
  return refresh_durable_fence_ownership(fence);
}

Status record_preparing_controller_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                            const DurableProcessIdentity& controller) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  // The two empty values are the children expected at this point: neither may be recorded yet.
  TRY(validate_preparing_child_session_fence_state(fence, record.application, std::nullopt, std::nullopt,
                                                   record.session_id));
  fence.controller = controller;
  return ok();
}

Status record_preparing_builder_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                         const DurableProcessIdentity& controller,
                                         const DurableProcessIdentity& builder) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  // Expects the controller written by the step before and still no builder, which keeps the two
  // recordings in order.
  TRY(validate_preparing_child_session_fence_state(fence, record.application, controller, std::nullopt,
                                                   record.session_id));
  fence.builder = builder;
  return refresh_durable_fence_ownership(fence);
}

// Closes the preload once both children are ready. The checks come first, so a fence that has
// moved on to other children or another phase is refused before any field changes.
Status complete_preload_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                 const DurableProcessIdentity& controller, const DurableProcessIdentity& builder,
                                 const ResolvedBuildScope& scope) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  TRY(validate_preparing_child_session_fence_state(fence, record.application, controller, builder, record.session_id));
  TRY(require_preload_phase(fence, record.replacement));
  // A stop may have begun while the children were starting; writing Ready over it would lose that
  // stop.
  if (fence.phase != DurableBrokerPhase::Stopping) fence.phase = DurableBrokerPhase::Ready;
  // Nothing has been written to the new controller yet. The passive proof in live_selection.cpp
  // accepts a fence in this state only.
  fence.request_write_state = JpsRequestWriteState::NotAttempted;
  record_scope(fence, scope);
  return refresh_durable_fence_ownership(fence);
}

// One leading plus sign is dropped, so `+8080` gives 8080 while `++80` fails at the second sign.
// Leading zeros are accepted within the five digits: `00080` gives 80.
Result<std::uint16_t> parse_controller_port(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto invalid = [] { return preparation_failure("JPS controller published an invalid port"); };
  // Five digits make at most 99999, so the sum below cannot overflow 32 bits; 70000 gets through
  // the loop and is refused by the range check after it.
  if (digits.empty() || digits.size() > 5) return invalid();
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65'535) return invalid();
  return static_cast<std::uint16_t>(port);
}

// Takes exactly one line from the controller: the first to arrive must be the port line, and any
// other text ends the preparation. Quiet turns are used to look for an exit or a stop request.
Result<std::uint16_t> wait_for_controller_port(ControllerLineSource& lines, const platform::SpawnedChild& controller,
                                               const std::atomic<bool>& stop, rt::Deadline startup_deadline) {
  constexpr std::string_view kStopped = "standalone JPS preload was stopped while waiting for the controller port";
  constexpr std::string_view kExited = "JPS controller exited before publishing a port";
  if (stop.load(std::memory_order_acquire)) return preparation_failure(std::string(kStopped));
  while (true) {
    // Tested before each wait, so the last wait can run past the deadline by up to 200 ms.
    if (startup_deadline.passed()) return preparation_failure("JPS controller did not publish a loopback port");
    ControllerLineEvent event = lines.receive(kPortLineWait);
    if (std::holds_alternative<ControllerLineTimedOut>(event)) {
      // Looks without reaping, so that the exit status is still there for the later settlement to
      // collect.
      const auto exited = exited_without_reaping(controller);
      if (!exited) return preparation_failure(fmt::format("cannot inspect JPS controller: {}", exited.error()));
      if (*exited) return preparation_failure(std::string(kExited));
      if (stop.load(std::memory_order_acquire)) return preparation_failure(std::string(kStopped));
      continue;
    }
    // A closed line source means no port can follow, so it gets the same text as an observed exit.
    if (std::holds_alternative<ControllerLinesClosed>(event)) return preparation_failure(std::string(kExited));
    if (auto* failure = std::get_if<ControllerLineFailure>(&event))
      return preparation_failure(std::move(failure->reason));
    const std::string& line = std::get<ControllerLine>(event).text;
    if (!line.starts_with(kPortPrefix)) {
      return preparation_failure(fmt::format("JPS controller emitted an unexpected startup line `{}`", line));
    }
    // The line `VLJPS`, tab, `PORT`, tab, `51234` leaves `51234` to be parsed; trailing text after
    // the digits would be refused there.
    return parse_controller_port(std::string_view(line).substr(kPortPrefix.size()));
  }
}

// Translates the channel's items into the events the waiting code understands. No interrupt is
// passed in, so a wake is reported as a time-out.
ControllerLineEvent ProtocolChannelLines::receive(std::chrono::milliseconds timeout) {
  auto item = channel_->pop(rt::Deadline::after(timeout), rt::Interrupt::none());
  if (std::holds_alternative<rt::Closed>(item)) return ControllerLinesClosed{};
  if (std::holds_alternative<rt::Wake>(item)) return ControllerLineTimedOut{};
  ProtocolItem& received = std::get<ProtocolItem>(item);
  if (auto* line = std::get_if<ProtocolLine>(&received)) return ControllerLine{std::move(line->text)};
  return ControllerLineFailure{std::move(std::get<ProtocolError>(received).text)};
}

namespace {

using execution_launch::JpsExecutionLaunch;
using Failure = std::unexpected<std::string>;

// The helpers report a VelmoraError while prepare returns plain text; this carries the text
// across.
Failure failed(const VelmoraError& error) { return Failure(error.text()); }

bool stopped(const std::atomic<bool>& stop) { return stop.load(std::memory_order_acquire); }

// What the child stage hands over besides the children.
struct ChildStageResult {
  std::shared_ptr<ProtocolChannel> lines;
  TailCapture controller_stderr;
  TailCapture builder_stdout;
  TailCapture builder_stderr;
  std::uint64_t fs_state_ordinal = 0;
  // Travels in the result so that the pipe stays open after the stage; an early return destroys
  // the result and closes the controller's input.
  platform::UniqueFd controller_stdin;
};

// Borrows prepare's locals for the length of the child stage and must not outlive that call.
// record() builds the fence record from the same values each time, so that all fence steps speak
// of one session.
struct PreparationContext {
  const JpsBuildPreparation& preparation;
  const ResolvedBuildScope& scope;
  const JpsExecutionLaunch& execution;
  const CompiledController& compiled;
  const std::string& session_id;
  BuildMainAttestation& attestation;
  // Null for a preload that is not observed: the stage then starts no observation and
  // ChannelPreloadProgress::advance succeeds at once.
  PreloadObservation* observation = nullptr;
  PreloadFenceRecord record() const {
    return {preparation.launch, preparation.application, session_id, preparation.replacement};
  }
};

// The builder's preload as its channel reports it, advanced first by its observation when the
// preload is observed.
class ChannelPreloadProgress final : public BuilderPreloadProgress {
 public:
  ChannelPreloadProgress(PreloadObservation* observation, BuildMainAttestation& attestation)
      : observation_(observation), attestation_(attestation) {}
  Status advance(rt::Deadline startup_deadline, const std::atomic<bool>& stop) override {
    // Without an observation there is nothing to advance, yet preload_settled still asks the
    // attestation, so readiness keeps that condition either way.
    if (!observation_) return ok();
    return observation_->advance(attestation_, startup_deadline, stop);
  }
  Result<bool> preload_settled() override { return attestation_.preload_settled(); }

 private:
  PreloadObservation* observation_;
  BuildMainAttestation& attestation_;
};

// The child's whole environment: HOME, PATH and LANG, nothing inherited.
Result<platform::SpawnRequest> child_command(const process::CommandSpec& spec) {
  platform::SpawnRequest request = process::prepare_command(spec);
  TRY(apply_credential_free_child_environment(request));
  return request;
}

// Runs from a spawned controller to a completed preload. An early return leaves the started
// processes in `children`, where prepare picks them up to finish the failure. Each child goes
// through the same order: identity bound, identity recorded in the fence, pipes taken over.
Result<ChildStageResult> run_child_stage(const PreparationContext& context, PreparingJpsBuildChildren& children) {
  const JpsBuildPreparation& preparation = context.preparation;
  const std::atomic<bool>& stop = *preparation.stop;
  const PreloadFenceRecord record = context.record();
  DurableBrokerFenceHandle& fence = *preparation.fence;
  platform::SpawnedChild& controller = *children.controller();

  const DurableProcessIdentity controller_identity = TRY(bind_spawned_child_identity(controller, "JPS controller"));
  // Given to `children` before the fence update, so that the identity is known there even if that
  // update fails.
  children.bind_controller_identity(controller_identity);
  TRY(fence.update([&](DurableBrokerFence& copy) {
    return record_preparing_controller_in_fence(copy, record, controller_identity);
  }));

  if (!controller.stdin_pipe) return preparation_failure("JPS controller stdin is unavailable");
  if (!controller.stdout_pipe) return preparation_failure("JPS controller stdout is unavailable");
  if (!controller.stderr_pipe) return preparation_failure("JPS controller stderr is unavailable");
  ChildStageResult result;
  result.controller_stdin = std::move(controller.stdin_pipe);
  // Drained from here on, because a child blocks on writing once its pipe is full.
  result.controller_stderr = spawn_tail_reader(std::move(controller.stderr_pipe));
  children.attach_controller_stderr(result.controller_stderr);
  result.lines = make_protocol_channel();
  spawn_protocol_reader(std::move(controller.stdout_pipe), result.lines);
  // One bound for the rest of the startup: waiting for the port, starting the observation and
  // waiting for readiness all draw on it, so a slow port leaves less time for the builder.
  const rt::Deadline startup_deadline = rt::Deadline::after(kControllerStartupBound);

  ProtocolChannelLines lines(result.lines);
  const std::uint16_t port = TRY(wait_for_controller_port(lines, controller, stop, startup_deadline));
  // Read while this preparation has no BuildMain yet, so the ordinal describes the state the
  // builder starts from.
  result.fs_state_ordinal = TRY(fs_state_ordinal::read_fs_state_ordinal(preparation.launch.fs_state_path)).ordinal;
  // Proved again because compiling the controller and waiting for its port took time in which
  // another owner could have appeared. There is still no builder of our own to exempt.
  TRY(validate_selected_application_and_ownership(preparation.launch, preparation.application, std::nullopt,
                                                  preparation.prove_ownership));
  if (stopped(stop)) return preparation_failure("standalone JPS preload was stopped before BuildMain spawn");

  // Can be formed only now, since the port is known once the controller has published it. The two
  // configure calls below then edit this same list before it is moved into the command.
  std::vector<std::string> arguments =
      TRY(context.execution.builder_command(port, context.session_id, TRY(random_uuid())));
  TRY(reader_compatibility::configure_builder(arguments, context.compiled.cache_directory,
                                              context.compiled.correction));
  // Filled by the attestation along with the arguments and passed on in the request, so the
  // descriptors stay open in the builder.
  std::vector<platform::KeptFd> keep;
  TRY(context.attestation.configure_builder(arguments, keep, context.compiled.cache_directory));
  process::CommandSpec builder_spec(context.execution.java_executable.string());
  builder_spec.append_args(std::move(arguments));
  builder_spec.cwd = context.execution.project_root;
  platform::SpawnRequest builder_request = TRY(child_command(builder_spec));
  // BuildMain gets no input, so it cannot read from the broker's own standard input.
  builder_request.in = platform::Stdio::null();
  builder_request.keep = std::move(keep);
  TRY(validate_bound_build_process_heap(preparation.launch.heap_launch()));
  auto spawned = platform::spawn(builder_request);
  if (!spawned)
    return preparation_failure(fmt::format("cannot start standalone BuildMain: {}", spawned.error().text()));
  // Handed over before the next step that can fail, so that a running builder is not held by a
  // local variable alone.
  children.install_builder(std::move(*spawned));
  platform::SpawnedChild& builder = *children.builder();

  const DurableProcessIdentity builder_identity = TRY(bind_spawned_child_identity(builder, "BuildMain"));
  children.bind_builder_identity(builder_identity);
  TRY(fence.update([&](DurableBrokerFence& copy) {
    return record_preparing_builder_in_fence(copy, record, controller_identity, builder_identity);
  }));
  // The channel was created before there was a builder, so the process it belongs to is bound
  // here, once the pid exists.
  TRY(context.attestation.bind_spawned_builder(static_cast<std::uint32_t>(builder.pid)));

  if (!builder.stdout_pipe) return preparation_failure("BuildMain stdout is unavailable");
  if (!builder.stderr_pipe) return preparation_failure("BuildMain stderr is unavailable");
  result.builder_stdout = spawn_tail_reader(std::move(builder.stdout_pipe));
  result.builder_stderr = spawn_tail_reader(std::move(builder.stderr_pipe));
  children.attach_builder_tails(result.builder_stdout, result.builder_stderr);
  // Comes after both fence updates, so the published progress does not name a child the fence has
  // yet to record.
  TRY(children.publish_progress_identity(context.scope));

  if (context.observation) {
    TRY(context.observation->start(preparation.launch, preparation.application, context.attestation,
                                   startup_deadline, stop));
  }
  // READY alone is not enough: the builder's own preload and clean-up must have settled too.
  ChannelPreloadProgress progress(context.observation, context.attestation);
  // Reads on from the same line source that delivered the port, under what is left of the startup
  // bound.
  TRY(children.wait_until_ready(startup_deadline, stop, lines, &progress));

  const Status completed = fence.update([&](DurableBrokerFence& copy) {
    return complete_preload_in_fence(copy, record, controller_identity, builder_identity, context.scope);
  });
  if (!completed) {
    return preparation_failure(fmt::format("cannot persist completed JPS preload phase: {}", completed.error().text()));
  }
  return result;
}

// Steps 10 and 11: the attestation channel over every root the builder may write.
Result<std::unique_ptr<BuildMainAttestation>> create_attestation(const ValidatedBuildMainLaunch& launch,
                                                                 const std::string& session_id) {
  const std::vector<std::filesystem::path> watch_roots = launch.generation_watch_roots();
  const AttestationVolumeTarget target = TRY(buildmain_attestation_volume_target(
      launch.project_root, launch.compile_server_root, launch.fs_state_path, watch_roots));
  // Joins the compile server root, the discovered module outputs, the generation's watch roots and
  // the write roots it owns. A directory found by two of these is listed twice; nothing here
  // removes duplicates.
  std::vector<std::filesystem::path> roots{launch.compile_server_root};
  auto outputs = module_roots::discover_outputs(launch.project_root);
  if (!outputs) return preparation_failure(std::move(outputs.error().text));
  roots.insert(roots.end(), outputs->begin(), outputs->end());
  roots.insert(roots.end(), watch_roots.begin(), watch_roots.end());
  const std::vector<std::filesystem::path> owned = TRY(launch.generation_owned_write_roots());
  roots.insert(roots.end(), owned.begin(), owned.end());
  // The device number goes through 32 unsigned bits so that a negative one is not sign-extended:
  // -1 becomes 4294967295 instead of the largest 64-bit value.
  return BuildMainAttestation::create(launch.project_root, roots, session_id, launch.generation_fingerprint,
                                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(target.volume_device)),
                                      target.device_relative_project);
}

}  // namespace

// Works from checks that change nothing towards the first lasting step, the fence update. A
// failure before that update returns with neither the controller nor BuildMain spawned and without
// a fence change made here. Once the controller runs, a failure goes through finish_failure.
// `preparation` is owned by this call, and its launch, Application and fence are moved into the
// result at the end.
std::expected<PreparedJpsBuild, std::string> PreparedJpsBuild::prepare(JpsBuildPreparation preparation) {
  const ValidatedBuildMainLaunch& launch = preparation.launch;
  const std::atomic<bool>& stop = *preparation.stop;
  if (auto valid = validate_selected_application(launch, preparation.application); !valid) return failed(valid.error());
  // No builder belongs to this preparation yet, so none is exempted from the proof.
  if (auto owned = preparation.prove_ownership(launch.project_root, std::nullopt); !owned) return failed(owned.error());
  // The policy is dereferenced for the scope just below, so its absence has to be ruled out first.
  if (!launch.make_policy) return Failure("selected Application Make policy is unavailable");
  const BuildScopeSelection selection{launch.application_module, launch.osgi_group_module, launch.project_root,
                                      launch.include_tests, launch.compile_tests};
  auto scope = resolve_build_scope_for_selection(selection, preparation.application, launch.make_policy->scope,
                                                 launch.make_policy->no_error_check);
  if (!scope) return failed(scope.error());
  if (stopped(stop)) return Failure("standalone JPS preload was stopped before spawn");

  // The reader correction, the private cache root and the compile lock, under one deadline; the
  // lock is released before any child starts.
  auto compiled = ensure_controller_compiled(launch, preparation.controller_cache_root, stop);
  if (!compiled) return failed(compiled.error());
  if (stopped(stop)) return Failure("standalone JPS preload was stopped after controller preparation");

  // The same id goes to the attestation, the controller, the builder and the fence, which ties all
  // four to this one preparation.
  auto session_id = random_uuid();
  if (!session_id) return failed(session_id.error());
  auto attestation = create_attestation(launch, *session_id);
  if (!attestation) return failed(attestation.error());
  // A guard over the native watcher observes a replacement builder's preload; any other guard is
  // released here.
  std::unique_ptr<PreloadObservation> observation;
  // The exchange leaves `preparation` without a guard, so the guard ends with this statement
  // unless the observation takes it over.
  if (auto guard = std::exchange(preparation.delivery_guard, std::nullopt); guard && guard->native_watcher()) {
    // A first preload that arrives with a watching guard is refused, not run unobserved.
    if (!preparation.replacement) return Failure("preload provenance is replacement-only");
    auto configured = PreloadObservation::configure(std::move(*guard), launch, **attestation);
    if (!configured) return failed(configured.error());
    observation = std::move(*configured);
  }
  const JpsExecutionLaunch execution = JpsExecutionLaunch::original(launch);
  // Built before the fence is opened, so that a failure here does not leave a session recorded in
  // it.
  auto controller_arguments = execution.controller_arguments(compiled->cache_directory, *session_id);
  if (!controller_arguments) return failed(controller_arguments.error());
  if (stopped(stop)) return Failure("standalone JPS preload was stopped before controller spawn");

  const PreparationContext context{preparation, *scope,        execution,         *compiled,
                                   *session_id, **attestation, observation.get()};
  // Recorded before the spawn, so that the fence already names the session by the time a process
  // of it exists.
  if (auto begun = preparation.fence->update(
          [&](DurableBrokerFence& copy) { return begin_preload_in_fence(copy, context.record(), *scope); });
      !begun) {
    return failed(begun.error());
  }

  process::CommandSpec controller_spec(execution.java_executable.string());
  // Called before the arguments are appended, so any launcher options it adds stand ahead of them,
  // where java expects its options.
  apply_jps_controller_memory_bounds(controller_spec);
  controller_spec.append_args(std::move(*controller_arguments));
  controller_spec.cwd = execution.project_root;
  auto controller_request = child_command(controller_spec);
  if (!controller_request) return failed(controller_request.error());
  // The controller takes its commands on standard input, CANCEL among them, so unlike the builder
  // it needs a pipe.
  controller_request->in = platform::Stdio::pipe();
  auto controller = platform::spawn(*controller_request);
  if (!controller) return Failure(fmt::format("cannot start standalone JPS controller: {}", controller.error().text()));

  PreparingJpsBuildChildren children(std::move(*controller), launch, preparation.application, *session_id,
                                     preparation.fence, preparation.identity_cell);
  auto stage = run_child_stage(context, children);
  // The text returned is the one finish_failure makes from the stage's error, since `children`
  // still holds whatever was started.
  if (!stage) return Failure(children.finish_failure(stage.error().text()));

  // Ends the role of `children` as holder of the processes; from here they belong to the parts of
  // the result.
  PreparingJpsBuildChildren::Children handed = children.into_children();
  Parts parts;
  parts.protocol_lines = std::move(stage->lines);
  // The context borrowed the launch, Application, scope and session id throughout the stage, so
  // they may be moved from only now that it has returned.
  parts.launch = std::move(preparation.launch);
  parts.application = std::move(preparation.application);
  parts.scope = std::move(*scope);
  parts.session_id = std::move(*session_id);
  parts.controller_identity = std::move(handed.controller_identity);
  parts.builder_identity = std::move(handed.builder_identity);
  parts.controller = std::move(handed.controller);
  parts.builder = std::move(handed.builder);
  parts.controller_stderr = std::move(stage->controller_stderr);
  parts.builder_stdout = std::move(stage->builder_stdout);
  parts.builder_stderr = std::move(stage->builder_stderr);
  parts.attestation = std::make_shared<GuardedBuildMainAttestation>();
  parts.attestation->attestation = std::move(*attestation);
  parts.fence = std::move(preparation.fence);
  parts.fs_state_ordinal = stage->fs_state_ordinal;
  // Passed on because losing this descriptor would close the controller's input.
  parts.controller_stdin = std::move(stage->controller_stdin);
  return PreparedJpsBuild(std::move(parts));
}

}  // namespace velmora::headless_jps
