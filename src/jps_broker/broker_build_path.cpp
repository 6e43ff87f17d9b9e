/*
 * Carries one Build request from admission to a running worker. handle_broker_build puts the
 * request through a series of refusals and a read-only proof about the READY compiler.
 * admit_with_memory then freezes the source batch, proves and reacquires the memory claim, takes
 * the compiler out of state.ready and spawns the task that calls run_build_worker. Plain refusals
 * and cancellations answer the client and leave the compiler READY, while a compiler or journal
 * that can no longer be vouched for goes through retire, which also stops the broker. Connection,
 * gate permit and compiler are moved along this path, so each step must read what it needs before
 * the move.
 */
#include "jps_broker/broker_build_path.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <variant>

#include "build_accelerator/fence.hpp"
#include "jps_broker/broker_control_requests.hpp"
#include "jps_broker/broker_request_loop.hpp"
#include "jps_watch/broker_source_watch.hpp"
#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_state/fence_generation.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"

namespace velmora::headless_jps {

namespace bv = broker_validation;
namespace fs = std::filesystem;
using Kind = BrokerDispatchReply::Kind;
using Outcome = HeadlessJpsBuildOutcome;

namespace {

// revalidation() joins this to a cause as "prefix: cause" for retirements that follow the
// pre-admission proof; retirements inside admit_with_memory carry their own texts.
constexpr std::string_view kRevalidation =
    "cannot revalidate the request-free READY JPS compiler before Build admission";

// The write result is dropped, so a client that has gone away does not change the admission
// decision or the broker state already set.
void reply(int connection, Kind kind, BrokerWireResponse response) {
  (void)write_broker_dispatch_reply({kind, std::move(response)}, connection);
}

// Unlike error(), this says that admission is closed for now. It answers a changed memory policy
// and an ownership block, two cases in which the compiler is kept.
BrokerWireResponse closed(std::string reason) {
  BrokerWireResponse response;
  response.body = BrokerWireResponse::BuildAdmissionClosed{std::move(reason)};
  return response;
}

BrokerWireResponse error(std::string reason) { return broker_admission_error(std::move(reason)); }

BrokerWireResponse build_reply(Outcome outcome) {
  BrokerWireResponse response;
  response.body = BrokerWireResponse::Build{std::move(outcome)};
  return response;
}

// request_delivered = false tells the client that the compiler received nothing, so this outcome
// fits only the exits before the hand-over.
Outcome cancelled_before_delivery(std::string text) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::Cancelled;
  outcome.stdout_text = std::move(text);
  outcome.request_delivered = false;
  return outcome;
}

// A Stop that interrupted a validation is served at the next turn; a command kept earlier is
// closed with it.
void keep_deferred(BrokerLoopState& state, bv::DeferredBrokerCommand command) {
  state.deferred_command = std::move(command);
}

// Restores the frozen batch; a failure is joined to the reason.
std::string restore_and_join(SourceSnapshot& source, std::string reason) {
  if (Status restored = source.discard_build_batch(); !restored) {
    return combine_reason(reason, restored.error().text());
  }
  return reason;
}

// The pre-commit retirement of a compiler already taken out of the READY slot.
void retire_taken(BrokerLoopState& state, PreparedJpsBuild ready, std::string reason, int connection) {
  // Settlement runs first, while the compiler is still whole, and the call sets shutdown_error and
  // stopping through its reference parameters. The response is prepared here but sent last.
  BrokerWireResponse response =
      plan_broker_precommit_retirement(std::move(reason), ready, state.shutdown_error, state.stopping);
  state.clean_maintenance_at_stop = false;
  signal_broker_shutdown(*state.stop_requested, state.build_stop.get());
  { PreparedJpsBuild dropped = std::move(ready); }
  // Sent after the shutdown signal and after the block above has destroyed the compiler object, so
  // a client reading this answer finds the broker already stopping.
  reply(connection, Kind::precomputed, std::move(response));
}

// Needs an engaged state.ready. The reset matters because moving out of an optional leaves it
// engaged with a moved-from value, and a later "is there a READY compiler" test would still
// succeed.
void retire(BrokerLoopState& state, std::string reason, int connection) {
  PreparedJpsBuild ready = std::move(*state.ready);
  state.ready.reset();
  retire_taken(state, std::move(ready), std::move(reason), connection);
}

std::string revalidation(std::string_view reason) { return fmt::format("{}: {}", kRevalidation, reason); }

// The attestation channel as the active Build's resident probe.
class AttestationResidentProbe final : public active_resident_memory::native::ResidentProbe {
 public:
  explicit AttestationResidentProbe(std::shared_ptr<GuardedBuildMainAttestation> attestation)
      : attestation_(std::move(attestation)) {}
  // A null attestation becomes the error "attestation_missing" instead of a dereference, and a
  // failed observation is passed on as its text.
  std::expected<std::uint64_t, std::string> observe(std::uint32_t pid) override {
    if (!attestation_) return std::unexpected(std::string("attestation_missing"));
    auto bytes = observe_active_compiler_resident(*attestation_, pid);
    if (!bytes) return std::unexpected(bytes.error().text());
    return *bytes;
  }

 private:
  // Shared ownership keeps the attestation alive for the probe after the compiler itself has been
  // moved to the worker.
  std::shared_ptr<GuardedBuildMainAttestation> attestation_;
};

// The caller passes compiler.scope(), not the scope proved for the request, so after a full
// rebuild has been bound the two fingerprints are those the compiler holds.
full_build_memory::Context admitted_context(const ValidatedBuildMainLaunch& launch, const std::string& application,
                                            const ResolvedBuildScope& scope, std::uint64_t heap) {
  full_build_memory::Context context;
  context.project_root = launch.project_root;
  context.application_name = application;
  context.ide_build = launch.product_build;
  context.ide_home = launch.ide_home;
  context.java_executable = launch.java_executable;
  context.jdk_version = launch.jdk_version;
  context.generation_fingerprint = launch.generation_fingerprint;
  context.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
  context.request_fingerprint = scope.request_fingerprint;
  context.compiler_heap_mib = heap;
  context.gosu_test_compilation_enabled = launch.compile_tests;
  return context;
}

// A read-only proof about the READY compiler in the validation slot, the broker answering its
// control requests meanwhile from the READY status.
bv::BrokerValidationOutcome validate_ready_compiler(BrokerLoopState& state, const BrokerBuildContext& context,
                                                    bv::ValidationJob job,
                                                    const std::optional<fs::path>& cancel_marker) {
  // state.ready must be engaged, since its identity is read here. The deadline starts at this
  // call, so the request proof and the memory proof each get their own bound: with a bound of 30
  // seconds, one Build could spend up to 30 on each.
  bv::BrokerValidationWait wait{
      .deadline = rt::Deadline::after(context.validation_bound),
      .slot = state.validation_slot,
      .listener = state.listener,
      .token = state.token,
      .status = broker_loop_status(state),
      .identity = state.ready->identity(),
      .job = std::move(job),
      .wake = state.wake,
      .cancel_marker = cancel_marker,
      .connections = state.connections.get(),
  };
  return bv::validate_with_broker_control(wait);
}

// The memory half of admission and the hand-over, for a request whose Build evidence allows it.
void admit_with_memory(BrokerLoopState& state, BrokerBuildContext& context, const HeadlessJpsBuildRequest& request,
                       ResolvedBuildScope scope, ravuz_guard::Permit permit, platform::UniqueFd connection) {
  // A borrowed number, good for replies until connection is moved into the worker record. On an
  // earlier return the parameter goes out of scope and its descriptor with it.
  const int fd = connection.get();
  HeadlessBuildMemoryAdmission& admission = *context.admission;
  SourceSnapshot& source = *state.source;
  const ValidatedBuildMainLaunch& launch = *state.launch.validated;

  // 1. Bind.
  auto binding = admission.attested_compiler_binding(*state.ready);
  // Nothing has been frozen or taken yet, so an error reply is enough and the compiler stays in
  // state.ready for the next request.
  if (!binding) {
    reply(fd, Kind::response,
          error(fmt::format("cannot bind READY JPS compiler to Build memory admission: {}", binding.error())));
    return;
  }
  // 2. Freeze.
  auto frozen = source.delta_before_build();
  // From the freeze until the worker is spawned, every exit has to give the batch back to the
  // journal, or its changes would be missing from a later Build. Even a failed freeze passes
  // through restore_and_join before the compiler is retired.
  if (!frozen) {
    retire(state,
           restore_and_join(source,
                            fmt::format("cannot create a transactional JPS source delta: {}", frozen.error().text())),
           fd);
    return;
  }
  FsDelta batch = std::move(*frozen);
  // 3. Plan.
  std::optional<WarmBuildOperatingPeakPlan> peak_plan;
  // Without history peak_plan stays empty: the reacquisition then gets no learned figure, and a
  // waiting reply carries none either.
  if (context.history) {
    WarmBuildPeakInputs inputs;
    inputs.profile = admission.plan().profile;
    inputs.generation_fingerprint = launch.generation_fingerprint;
    inputs.scope_kind = scope.request_kind;
    inputs.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
    inputs.full_claim_mebibytes = admission.plan().claim.predicted_peak_mebibytes;
    // The sizes are read now because the batch is later moved into the hand-over. Three changed
    // paths and one deleted path with both flags clear give 3, 1 and no full rescan.
    inputs.changed_paths = batch.changed.size();
    inputs.deleted_paths = batch.deleted.size();
    inputs.delta_requires_full_rescan = batch.rescan || batch.continuity_lost;
    inputs.fs_needs_rescan = state.fs_needs_rescan;
    peak_plan = plan_warm_build_operating_peak(*context.history, inputs);
  }
  // 4. Continuity.
  if (batch.continuity_lost) {
    // After a gap in the watcher's record the batch may lack a file that did change, and an
    // incremental compile from it could leave stale output. The compiler is therefore retired, not
    // fed a partial batch.
    retire(state,
           restore_and_join(source,
                            "JPS source watcher lost a complete incremental interval; the prepared generation was "
                            "retired before request delivery"),
           fd);
    return;
  }
  // 5. The memory profile, proved read-only.
  bv::MemoryProfileValidationInputs inputs;
  // The cast assigns only the figures part of inputs. The same figures are read afresh after the
  // proof, so a claim that changed in between fails the comparison there.
  static_cast<bv::MemoryProfileFigures&>(inputs) = admission.memory_profile_figures();
  // The job captures its inputs and seams instead of the broker state, because the broker goes on
  // answering control requests while the job runs.
  bv::ValidationJob job = [inputs = std::move(inputs),
                           seams = context.memory_seams](const std::atomic<bool>& cancel) -> bv::ValidationResult {
    auto validated = inputs.validate(cancel, seams);
    if (!validated) return std::unexpected(validated.error().text());
    return bv::MemoryProfile{std::move(*validated)};
  };
  bv::BrokerValidationOutcome outcome = validate_ready_compiler(state, context, std::move(job), request.cancel_file);
  // 6. The batch stays frozen only for a proved profile.
  const auto* completed = std::get_if<bv::Completed>(&outcome);
  // proved points into outcome and is used down to the reacquisition, so outcome must neither be
  // moved from nor destroyed before then. It is null for a deferred, cancelled or failed proof and
  // for evidence of another type.
  const auto* proved = completed ? std::get_if<bv::MemoryProfile>(&completed->evidence) : nullptr;
  if (Status restored = restore_source_batch_unless_profile_validated(source, proved != nullptr); !restored) {
    // This return skips the deferred branch below, so the command has to be kept here or a Stop
    // that arrived during the proof would be lost.
    if (auto* deferred = std::get_if<bv::Deferred>(&outcome)) keep_deferred(state, std::move(deferred->command));
    retire(state,
           fmt::format("source journal could not restore the frozen JPS batch after memory-profile validation: {}",
                       restored.error().text()),
           fd);
    return;
  }
  // 7, 8. What the proof came to.
  std::optional<std::string> memory_failure;
  // For a deferred or cancelled proof proved is null, so the step above has already put the batch
  // back. The compiler was not touched and stays READY; only the answer is left to send.
  if (auto* deferred = std::get_if<bv::Deferred>(&outcome)) {
    keep_deferred(state, std::move(deferred->command));
    reply(
        fd, Kind::build_outcome,
        build_reply(cancelled_before_delivery("JPS Build was cancelled during read-only memory-profile validation.")));
    return;
  }
  if (std::holds_alternative<bv::Cancelled>(outcome)) {
    reply(
        fd, Kind::build_outcome,
        build_reply(cancelled_before_delivery("JPS Build was cancelled during read-only memory-profile validation.")));
    return;
  }
  // Memory_failure takes the first cause that applies: the job failed, it completed with other
  // evidence, or the profile does not match the admission's present figures. It stays empty only
  // for a matching proof, and that is what makes dereferencing proved below valid.
  if (auto* failed = std::get_if<bv::Failed>(&outcome)) {
    memory_failure = failed->reason;
  } else if (proved == nullptr) {
    memory_failure = "memory-profile validation returned no exact claim proof";
  } else if (!proved->profile.matches_with_capacity_enforcement(admission.memory_profile_figures())) {
    memory_failure = "read-only memory-profile validation does not match the exact compiler admission claim";
  }
  // 9. One bounded reacquisition of the claim.
  std::expected<AttestedClaimReacquisition, std::string> reacquired = std::unexpected(memory_failure.value_or(""));
  // reacquired starts out as an error holding memory_failure, so a failed proof and a failed
  // reacquisition share the error path below. After a matching proof the call's result replaces
  // that starting value.
  if (!memory_failure) {
    reacquired =
        admission.try_reacquire_attested_compiler_claim(proved->profile, *binding, peak_plan, request.cancel_file);
  }
  if (!reacquired) {
    const std::string text =
        fmt::format("cannot reacquire READY JPS compiler memory admission: {}", reacquired.error());
    // A memory refusal alone does not cost the compiler: once the batch is back in the journal, a
    // later request can try again. Only a failed restore leads to retirement.
    if (Status restored = source.discard_build_batch(); !restored) {
      retire(state,
             fmt::format("{}; source journal could not restore the frozen batch: {}", text, restored.error().text()),
             fd);
      return;
    }
    reply(fd, Kind::response, error(text));
    return;
  }
  if (auto* waiting = std::get_if<AttestedClaimNotAcquired>(&*reacquired)) {
    // The changes go back before the client is told to wait, so that the Build that follows the
    // wait can still pick them up.
    if (Status restored = source.discard_build_batch(); !restored) {
      retire(state,
             fmt::format("source journal could not restore the memory-wait JPS batch: {}", restored.error().text()),
             fd);
      return;
    }
    BrokerWireResponse response;
    response.body = BrokerWireResponse::BuildAdmissionWaiting{
        .reason = waiting->waiting_message(),
        .operating_physical_mebibytes = peak_plan ? peak_plan->learned_operating_peak_mebibytes : std::nullopt};
    reply(fd, Kind::response, std::move(response));
    return;
  }
  // Reserved: the reservation goes at once; the compiler belongs to this Build from here on.
  std::get<AttestedClaimAcquired>(*reacquired).reservation.reset();
  // state.ready is empty from here on, so later failures must use retire_taken with the local
  // compiler; retire would dereference an empty optional.
  PreparedJpsBuild compiler = std::move(*state.ready);
  state.ready.reset();

  // 10. A full rebuild's scope.
  if (request.scope == HeadlessJpsBuildScope::ProjectRebuild) {
    // Binding has to come before compiler.scope() is read for the full-build context below. A
    // failure cannot return the compiler to READY any more, so the batch is put back and the
    // compiler is retired.
    if (Status bound = compiler.bind_full_rebuild_scope(scope); !bound) {
      (void)source.discard_build_batch();
      retire_taken(state, std::move(compiler), bound.error().text(), fd);
      return;
    }
  }
  // 11. The restart checkpoint goes before any byte reaches the compiler.
  if (Status invalidated = invalidate_restart_checkpoint_before_request(source); !invalidated) {
    // A checkpoint that outlived this point could describe a state that the coming compile is
    // about to change, and a restarted broker might resume from it. If it cannot be invalidated,
    // no request is sent.
    retire_taken(
        state, std::move(compiler),
        restore_and_join(source, fmt::format("durable restart checkpoint could not be invalidated before JPS request "
                                             "delivery: {}",
                                             invalidated.error().text())),
        fd);
    return;
  }

  // 12. Hand-over.
  const bool rescan = state.fs_needs_rescan || batch.rescan;
  // An empty batch still counts as work when a rescan is pending: no changed paths, no deleted
  // paths and state.fs_needs_rescan set give true, while the same batch with no rescan flag gives
  // false.
  const bool batch_has_work = rescan || !batch.changed.empty() || !batch.deleted.empty();
  // One flag for each direction. stop is shared with the hand-over, the memory owner and
  // state.build_stop, so a shutdown can reach the worker; done is raised by the task and shared
  // with the owner and the worker record.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  PreparedJpsBuild::RunSlots slots;
  // The identity, the process ids, the session, the probe, the fence, the full-build context and
  // the attestation are all read before compiler is moved into the hand-over. Any read placed
  // after that move would see a moved-from object.
  state.active_build_identity = compiler.identity();
  const ResolvedHeadlessBuildMemoryPlan& plan = admission.plan();
  active_resident_memory::native::ActiveBuild active{
      .target = {.project_root = admission.project_root().string(),
                 .profile_digest = plan.profile_digest,
                 .broker_pid = admission.supervisor().pid,
                 .broker_instance = admission.supervisor().process_instance_id,
                 .compiler_pid = compiler.builder_identity().pid,
                 .compiler_instance = compiler.builder_identity().process_instance_id,
                 .full_claim_mebibytes = plan.claim.predicted_peak_mebibytes,
                 .largest_heap_mebibytes = plan.claim.largest_heap_mebibytes},
      .generation = launch.generation_fingerprint,
      .session = compiler.session_id(),
      .probe = std::make_shared<AttestationResidentProbe>(compiler.attestation()),
      .fence = compiler.fence(),
  };
  // The broker side keeps this owner, while the worker carries a RetirementGuard made from
  // owner->retired(). Resetting the hand-over in the task releases that guard together with the
  // gate permit.
  std::shared_ptr<active_resident_memory::native::Owner> owner =
      active_resident_memory::native::Owner::for_active(std::move(active), done, stop);
  std::optional<full_build_memory::Context> full_build = full_build_memory::Context::for_rebuild(
      compiler.scope().request_kind,
      admitted_context(launch, state.application, compiler.scope(), plan.build_process_heap_mebibytes));
  std::shared_ptr<GuardedBuildMainAttestation> attestation = compiler.attestation();
  GenerationDeliveryGuard guard = source.generation_delivery_guard();

  // Held through a unique_ptr so that the closure is its single owner: the worker body can move
  // parts out by reference, and the task can drop the rest at a chosen moment, before the result
  // is sent.
  auto hand_over = std::make_unique<BuildHandOver>(BuildHandOver{
      .build = std::move(compiler),
      .batch = std::move(batch),
      .rescan = rescan,
      .cancel_marker = request.cancel_file,
      .stop = stop,
      .guard = std::move(guard),
      .slots = slots,
      .peak_plan = peak_plan,
      .full_build = std::move(full_build),
      .compiler_heap_mebibytes = plan.build_process_heap_mebibytes,
      .full_claim_mebibytes = plan.claim.predicted_peak_mebibytes,
      .permit = std::move(permit),
      .retirement = active_resident_memory::native::RetirementGuard(owner->retired()),
  });
  auto [sender, receiver] = rt::OneShot<PreparedJpsBuildExecution>::make();
  auto task =
      rt::Task::spawn("velmora-jps-build", [body = context.worker, hand_over = std::move(hand_over), done,
                                            wake = state.wake, sender = std::move(sender)](std::stop_token) mutable {
        PreparedJpsBuildExecution execution = run_build_worker(body, *hand_over);
        // done rises before the result is sent, so a reader that sees it set may still have to
        // wait for the receiver to deliver.
        done->store(true);
        if (wake) wake->notify_one();
        // The RAvuz permit and the retirement guard go once the execution is made.
        hand_over.reset();
        (void)std::move(sender).send(std::move(execution));
      });
  if (!task) {
    // The closure, and with it the compiler and the permit, went with the failed spawn.
    state.active_build_identity.reset();
    state.fail(fmt::format("cannot start the JPS build worker: {}", task.error().text()));
    (void)source.discard_build_batch();
    // The dereference relies on state.fail above having filled shutdown_error. The broker fails as
    // a whole here because the compiler was destroyed with the closure and there is none to put
    // back into READY.
    reply(fd, Kind::response, error(*state.shutdown_error));
    return;
  }
  // Published only once the task exists. While build_worker is set, further Build requests are
  // turned away as already building. No reply is written here: the connection moves into the
  // record and stays open for the Build's answer.
  state.build_stop = stop;
  state.resident_memory_owner = std::move(owner);
  state.build_worker_running = true;
  state.build_worker = BrokerBuildWorker{.task = std::move(*task),
                                         .result = std::move(receiver),
                                         .done = std::move(done),
                                         .delivery_time = slots.delivery_time,
                                         .batch_has_work = batch_has_work,
                                         .reply = std::move(connection),
                                         .attestation = std::move(attestation)};
}


}  // namespace

// The services are bound once and the returned body can serve one Build after another.
// Completeness is tested on each call, not at binding, so a broker with missing probes still
// starts and answers each Build as unavailable.
BuildWorkerBody prepared_build_run_worker(PreparedJpsBuild::RunServices services) {
  return [services = std::move(services)](BuildHandOver& h) {
    const bool complete = services.probes.rediscover_generation && services.probes.live_server_activity &&
                          services.probes.ensure_ownership && services.prove_ownership && services.scan_ownership;
    // A broker started without the world's probes cannot prove a request boundary: nothing is sent.
    if (!complete) return h.build.unavailable_before_request("the broker was given no Build request services");
    // Moves the build, the batch and the guard out of h, so the caller must already have taken
    // whatever else it needs from h.build.
    return PreparedJpsBuild::run(std::move(h.build), std::move(h.batch), h.rescan, h.cancel_marker, h.stop,
                                 std::move(h.guard), h.slots, services);
  };
}

PreparedJpsBuildExecution run_build_worker(const BuildWorkerBody& body, BuildHandOver& hand_over) {
  // Taken before the body runs, since the body may move the build away. The shared pointer keeps
  // the attestation alive for the telemetry read after the Build.
  std::shared_ptr<GuardedBuildMainAttestation> attestation = hand_over.build.attestation();
  PreparedJpsBuildExecution execution;
  execution.outcome =
      body ? body(hand_over) : hand_over.build.unavailable_before_request("the JPS build worker has no request runner");
  // Two kinds of absence are folded into one: a cell that cannot be read and a cell that was left
  // empty both give nullopt. A missing measurement is therefore no error for the Build.
  const std::optional<std::uint64_t> request_peak =
      hand_over.slots.request_peak_mebibytes->with([](auto& cell) { return cell; }).value_or(std::nullopt);
  execution.outcome =
      memory_observation::append(std::move(execution.outcome), request_peak, hand_over.compiler_heap_mebibytes,
                                 hand_over.full_claim_mebibytes, hand_over.rescan);
  if (hand_over.full_build) {
    std::optional<full_build_memory::HeapTelemetry> heap;
    std::optional<bool> source_writes_owned;
    if (attestation) {
      // try_to_lock keeps the finished worker from waiting on another holder. If the lock is busy,
      // or the attestation is poisoned or empty, both values stay unset and the assessment is made
      // without them.
      std::unique_lock lock(attestation->lock, std::try_to_lock);
      if (lock.owns_lock() && !attestation->poisoned && attestation->attestation) {
        heap = attestation->attestation->finished_heap_telemetry();
        source_writes_owned = attestation->attestation->finished_source_writes_owned();
      }
    }
    execution.assessment =
        full_build_memory::Assessment::make(std::move(*hand_over.full_build), request_peak, heap, source_writes_owned);
  }
  if (hand_over.peak_plan) {
    execution.operating_peak_key = hand_over.peak_plan->key;
    execution.learned_operating_peak_mebibytes = hand_over.peak_plan->learned_operating_peak_mebibytes;
  }
  execution.request_peak_mebibytes = request_peak;
  execution.settlement_time =
      hand_over.slots.settlement_time->with([](auto& cell) { return cell; }).value_or(std::nullopt);
  return execution;
}

// reason is both input and output. Without a settlement failure, reason "A" is left alone and
// returned in an Error body. With failure "B", reason becomes the combination of "A" and "B", and
// that text goes out as an admission error.
BrokerWireResponse broker_precommit_error(const std::optional<std::string>& settlement_failure, std::string& reason) {
  if (!settlement_failure) {
    BrokerWireResponse response;
    response.body = BrokerWireResponse::Error{reason, false};
    return response;
  }
  reason = combine_reason(reason, *settlement_failure);
  return error(reason);
}

// The response must be made before reason is moved, because broker_precommit_error reads it and
// may extend it. shutdown_error thus ends up with the same text that the client receives.
BrokerWireResponse plan_broker_precommit_retirement(std::string reason, PreparedJpsBuild& ready,
                                                    std::optional<std::string>& shutdown_error, bool& stopping) {
  const std::optional<std::string> settlement = ready.settle_before_unexecuted_return();
  BrokerWireResponse response = broker_precommit_error(settlement, reason);
  shutdown_error = std::move(reason);
  stopping = true;
  return response;
}

// The launch, application, process identity and scope are captured when the job is built, in place
// of the compiler object itself, so the job can run while the broker serves control requests.
bv::ValidationJob build_request_job(const PreparedJpsBuild& ready, HeadlessJpsBuildRequest request,
                                    ReadyJpsOwnershipInspection inspect_ownership,
                                    ServerActivityCheck server_activity) {
  return [launch = ready.launch(), application = ready.application(),
          own = OwnBuildMainIdentity{ready.builder_identity().pid, ready.builder_identity().process_instance_id},
          request = std::move(request), scope = ready.scope(), inspect_ownership = std::move(inspect_ownership),
          server_activity = std::move(server_activity)](const std::atomic<bool>& cancel) -> bv::ValidationResult {
    ReadonlyBuildValidation validated = validate_broker_build_readonly(launch, application, own, request, scope,
                                                                       inspect_ownership, server_activity, cancel);
    // A foreign request and an ownership note come back as evidence, which handle_broker_build can
    // answer while keeping the compiler. This enum's Refused leaves the switch and becomes an
    // error value instead; it is not bv::Refused, which here carries the foreign request's
    // message.
    switch (validated.kind) {
      case ReadonlyBuildValidation::Kind::Validated:
        // The ordinal falls back to 0 when the validation has none. The scope is dereferenced
        // directly, so a Validated result must carry one.
        return bv::BuildRequest{
            .dry_run = request.dry_run,
            .fs_state_ordinal = validated.fs_state_ordinal ? validated.fs_state_ordinal->ordinal : 0,
            .scope = std::move(*validated.scope)};
      case ReadonlyBuildValidation::Kind::ForeignRequest:
        return bv::Refused{std::move(validated.message)};
      case ReadonlyBuildValidation::Kind::OwnershipNote:
        return bv::AdmissionBlocked{std::move(validated.message)};
      case ReadonlyBuildValidation::Kind::Refused:
        break;
    }
    return std::unexpected(std::move(validated.message));
  };
}

// ok() means that the request was answered or handed to a worker, even if the answer was a refusal
// or the broker is now stopping. An error Status comes only from a missing gate or a failing
// try_compiler and is left to the caller.
Status handle_broker_build(BrokerLoopState& state, BrokerBuildContext& context, HeadlessJpsBuildRequest request,
                           platform::UniqueFd connection) {
  const int fd = connection.get();
  // 1. Memory policy, before the gate is touched.
  if (request.block_build_on_low_memory != context.block_build_on_low_memory) {
    reply(fd, Kind::response,
          closed("JPS broker memory policy changed; retry Build with the current workspace setting"));
    return ok();
  }
  // 2. The RAvuz gate, shared; it travels with the Build.
  if (!state.ravuz_gate) return VelmoraError::message("broker has no RAvuz compiler gate");
  auto gate = state.ravuz_gate->try_compiler();
  if (!gate) return std::unexpected(gate.error());
  // The result has two layers: an outer error is a failure of the gate itself, while an empty
  // inner value means the gate is held elsewhere, which is an ordinary refusal.
  if (!*gate) {
    reply(fd, Kind::response, error("compile-excluded RAvuz owns the project; compiler remains READY"));
    return ok();
  }
  // Each return below releases the permit with this local. On success it moves through
  // admit_with_memory into the hand-over, so the gate stays held until the worker drops it.
  ravuz_guard::Permit permit = std::move(**gate);
  // 3. External fence.
  if (Status plan =
          build_accelerator::validate_build_accelerator_lease_plan(state.launch.project_root, context.account_home);
      !plan) {
    reply(fd, Kind::response, error(fmt::format("JPS Build is fenced by external execution: {}", plan.error().text())));
    return ok();
  }
  // 4. Identity; 5. busy.
  if (request.application_name != state.application) {
    reply(fd, Kind::response, error("broker Build identity/Application does not match"));
    return ok();
  }
  // Allows one Build worker at a time, and keeps new work off a broker that retire has already
  // marked as stopping.
  if (state.stopping || state.build_worker) {
    reply(fd, Kind::response, error("broker is stopping or already building"));
    return ok();
  }
  // 6. The selected Make policy decides the scope; a rebuild never ignores Gosu errors.
  const std::optional<SelectedMakePolicy> policy =
      state.launch.validated ? state.launch.validated->make_policy : std::nullopt;
  if (!policy) {
    reply(fd, Kind::response, error("selected Application Make policy is unavailable"));
    return ok();
  }
  // The request is rewritten in place before the validation job receives it and before
  // admit_with_memory reads its scope, so both see the same values. For anything but a project
  // rebuild, the client's own scope and ignore flag are overwritten by the policy.
  if (request.scope == HeadlessJpsBuildScope::ProjectRebuild) {
    request.ignore_gosu_fail_on_error = false;
  } else {
    request.scope = policy->scope;
    request.ignore_gosu_fail_on_error = policy->no_error_check;
  }
  // 7. READY.
  if (!state.ready) {
    reply(fd, Kind::response, error("JPS compiler is not READY"));
    return ok();
  }
  // 8. The request proved read-only against the frozen compiler.
  bv::ValidationJob job =
      context.build_job ? context.build_job(*state.ready, request)
                        : build_request_job(*state.ready, request, context.inspect_ownership, context.server_activity);
  bv::BrokerValidationOutcome outcome = validate_ready_compiler(state, context, std::move(job), request.cancel_file);
  // 9. The outcome decides.
  if (auto* deferred = std::get_if<bv::Deferred>(&outcome)) {
    keep_deferred(state, std::move(deferred->command));
    reply(fd, Kind::build_outcome,
          build_reply(cancelled_before_delivery("JPS Build was cancelled during read-only pre-admission validation.")));
    return ok();
  }
  if (std::holds_alternative<bv::Cancelled>(outcome)) {
    reply(fd, Kind::build_outcome,
          build_reply(cancelled_before_delivery("JPS Build was cancelled during read-only pre-admission validation.")));
    return ok();
  }
  // A failed proof differs from a refusal: it says that the compiler's state could not be
  // established, so the compiler is retired.
  if (auto* failed = std::get_if<bv::Failed>(&outcome)) {
    retire(state, revalidation(failed->reason), fd);
    return ok();
  }
  // std::get throws for any other alternative, so a further outcome type would need its own branch
  // above this line.
  bv::BrokerValidationEvidence& evidence = std::get<bv::Completed>(outcome).evidence;
  if (auto* refused = std::get_if<bv::Refused>(&evidence)) {
    reply(fd, Kind::response, error(std::move(refused->reason)));
    return ok();
  }
  if (auto* blocked = std::get_if<bv::AdmissionBlocked>(&evidence)) {
    // The answer below promises that the compiler was retained, so its request-free boundary has
    // to hold first; if it does not, the compiler is retired instead.
    if (Status boundary = state.ready->validate_request_free_ready_boundary(); !boundary) {
      retire(state, revalidation(boundary.error().text()), fd);
      return ok();
    }
    reply(fd, Kind::response,
          closed(fmt::format("JPS Build admission is blocked; the READY compiler was retained and no compiler request "
                             "or Gradle fallback was authorized: {}",
                             blocked->reason)));
    return ok();
  }
  auto* admitted = std::get_if<bv::BuildRequest>(&evidence);
  if (admitted == nullptr) {
    retire(state, revalidation("Build validation returned no exact request scope"), fd);
    return ok();
  }
  // Checked before the dry-run branch as well, because that reply states that the broker is READY.
  if (Status boundary = state.ready->validate_request_free_ready_boundary(); !boundary) {
    retire(state, revalidation(boundary.error().text()), fd);
    return ok();
  }
  // 10. A dry run ends here.
  if (admitted->dry_run) {
    // Nothing was compiled, so clean_success stays false. The ordinal comes from the validation
    // evidence, and the compiler remains in state.ready.
    Outcome dry;
    dry.kind = Outcome::Kind::Completed;
    dry.stdout_text = "Dry run: warm broker is READY; no request was delivered.";
    dry.duration_ms = 0;
    dry.fs_event_ordinal = admitted->fs_state_ordinal;
    dry.request_delivered = false;
    dry.clean_success = false;
    reply(fd, Kind::build_outcome, build_reply(std::move(dry)));
    return ok();
  }
  // Covers the pointers and the optional that admit_with_memory dereferences at its start. It
  // stands after the dry run, which therefore needs neither a memory admission nor a source
  // snapshot.
  if (!context.admission || !state.source || !state.launch.validated) {
    retire(state, "broker has no Build memory admission", fd);
    return ok();
  }
  admit_with_memory(state, context, request, std::move(admitted->scope), std::move(permit), std::move(connection));
  return ok();
}

}  // namespace velmora::headless_jps
