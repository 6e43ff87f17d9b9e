/*
 * Takes one build request through a fixed sequence of stages and either hands it to a running or
 * newly spawned broker or ends with an outcome that says why not. Both public build entry points
 * end in the same stage machine, which holds the deadline, launch data and trimmed Application
 * name that its helpers read, so the stages must run in their written order. The foreground entry
 * also supplies a closure slot: a stage that closes admission writes its reason there, and the
 * wrapper reads it after the run and lets it override the outcome. The stop functions at the end
 * share only the settlement proof with that path.
 */
#include "jps_client/broker_client.hpp"

#include <algorithm>
#include <variant>

#include "jps_client/broker_delivery.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_client/broker_spawn.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_client/delivery_loop.hpp"
#include "jps_client/fallback_authority.hpp"
#include "jps_client/frozen_capability.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_client/live_status.hpp"
#include "jps_client/ready_fast_path.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace {

namespace fs = std::filesystem;
using Phase = HeadlessJpsPhase;
using Clock = rt::Clock;

// Counts bytes of the name as received, before trimming, so surrounding spaces and multi-byte
// characters use up the limit: 128 two-byte letters just fit.
constexpr std::size_t kApplicationNameBytes = 256;

// The wording for a run stopped at one stage. The cancel text is a whole sentence, while the
// deadline context is a fragment to be placed inside a longer message.
struct StageCheckpoint {
  std::string_view cancel_text;
  std::string_view deadline_context;
};
constexpr StageCheckpoint kA{"Build was cancelled before standalone JPS fast-path inspection.",
                        "before standalone JPS fast-path inspection"};
// Serves two stops: one found just before the fast path starts, and one the fast path reports
// itself.
constexpr StageCheckpoint kB{"Build was cancelled before standalone JPS fast-path reuse.",
                        "while inspecting standalone JPS fast-path readiness"};
constexpr StageCheckpoint kC{"Build was cancelled while inspecting standalone JPS ownership.",
                        "while inspecting standalone JPS ownership"};
constexpr StageCheckpoint kD{"Build was cancelled while inspecting standalone JPS startup state.",
                        "while inspecting standalone JPS startup state"};
// Used for stops reported by the spawn call itself; no separate boundary check is made under this
// wording.
constexpr StageCheckpoint kE{"Build was cancelled before the standalone JPS broker spawn.",
                        "before standalone JPS broker spawn"};

// One run of the stage machine: the request's copy and what every stage shares.
class BuildRun {
 public:
  // The request is copied because later stages rewrite its scope and flags. The lease, slot and
  // services are borrowed and must outlive the run.
  BuildRun(const HeadlessJpsBuildRequest& request, std::optional<Clock::time_point> deadline,
           const build_accelerator::BuildAcceleratorOperationLease* lease, AdmissionClosureSlot* slot,
           const HeadlessJpsBuildServices& services)
      : request_(request), deadline_(deadline), lease_(lease), slot_(slot), services_(services) {}

  HeadlessJpsBuildOutcome run();

 private:
  const ExactStopContext& context() const { return services_.context; }
  LaunchModel& model() const { return *services_.launch_model; }

  // The root is a parameter because early stages have just the caller's path, while later ones use
  // the root of the discovered launch.
  HeadlessJpsBuildOutcome at_checkpoint(const ForegroundJpsBoundaryStop& stop, const StageCheckpoint& at,
                                        const fs::path& root) const {
    return foreground_jps_boundary_outcome(stop, deadline_, root, at.cancel_text, at.deadline_context, slot_,
                                           context());
  }
  HeadlessJpsBuildOutcome unavailable(std::string reason, const fs::path& root) const {
    return pre_request_unavailable(std::move(reason), request_.dry_run, deadline_, root, request_.cancel_file, slot_,
                                   context());
  }
  // The slot gets a copy of the reason before the string is moved into the outcome. With a slot,
  // the foreground wrapper later turns that record into AdmissionClosed; without one, the returned
  // outcome is all the caller sees.
  HeadlessJpsBuildOutcome admission_closed(std::string reason) const {
    if (slot_) slot_->record({ForegroundJpsAdmissionClosure::Kind::OwnershipClosed, reason});
    return ownership_admission_closed_outcome(std::move(reason), slot_ != nullptr);
  }
  // A live status of the project's broker, asked with the boundary on both sides of it.
  std::variant<std::optional<HeadlessJpsStatus>, ForegroundJpsBoundaryStop> live_status(const fs::path& root) const {
    // Three results must be told apart: a stop, an empty optional when no live status was
    // obtained, and a status. The second boundary check is needed because the query can take long
    // enough for a cancel or deadline to arrive, and a status read across that moment is
    // discarded.
    if (auto stop = foreground_jps_boundary(request_.cancel_file, deadline_)) return *stop;
    auto status = live_broker_status_async(root, context().account_home, deadline_);
    if (auto stop = foreground_jps_boundary(request_.cancel_file, deadline_)) return *stop;
    if (!status) return std::optional<HeadlessJpsStatus>();
    return std::optional<HeadlessJpsStatus>(std::move(*status));
  }
  // The selection check of a live status, and the BuildMain it names (the READY identity's
  // builder, else the fence's).
  Result<std::optional<std::uint32_t>> named_builder(const HeadlessJpsStatus& status, const BrokerPaths& paths,
                                                     const SelectedScopeIdentity& scope) const;
  // Nothing when the running broker may be reused; else the run's end (a spawn follows a
  // rotation, signalled by an empty outcome and `rotated_`).
  std::optional<HeadlessJpsBuildOutcome> rotate_broker_for_memory_policy(const HeadlessJpsStatus& status,
                                                                         const BrokerPaths& paths,
                                                                         const SelectedScopeIdentity& scope);

  // Scope and the ignore flag are overwritten in step 11, so code after that sees the resolved
  // values, not the caller's.
  HeadlessJpsBuildRequest request_;
  std::optional<Clock::time_point> deadline_;
  const build_accelerator::BuildAcceleratorOperationLease* lease_;
  AdmissionClosureSlot* slot_;
  const HeadlessJpsBuildServices& services_;
  // Trimmed form, used for comparisons and scope checks. The request keeps the name as received,
  // and that form goes to the spawn and the delivery.
  std::string application_;
  // Default-constructed until step 6 fills it; both member helpers that judge a live broker read
  // it and so cannot run earlier.
  LaunchStatusInputs launch_;
  // Separates the two meanings of an empty result from the rotation helper: false means reuse the
  // broker, true means it was stopped and a new one is needed.
  bool rotated_ = false;
};

// Validates the selection first, so a builder is never named for a status that fails the check. A
// present identity is used when its Application equals the trimmed name; with no identity, or one
// for another Application, the builder comes from the durable fence.
Result<std::optional<std::uint32_t>> BuildRun::named_builder(const HeadlessJpsStatus& status, const BrokerPaths& paths,
                                                             const SelectedScopeIdentity& scope) const {
  TRY(services_.checks->validate_live_or_durable_selection(paths, launch_, application_, scope, status));
  if (status.identity && status.identity->application_name == application_) {
    return services_.checks->validate_ready_selection_identity(status);
  }
  auto fence = TRY(read_durable_broker_fence(paths.fence_path, launch_.project_root));
  // A missing fence is an error, not an empty builder, because an empty builder is what step 10
  // passes when no broker is live.
  if (!fence) return VelmoraError::message("live JPS broker has no durable exact-selection fence");
  return validate_durable_selection_identity(fence->fence, launch_, application_, scope);
}

// The order matters: the cheap reuse answer comes first, then everything that must hold before a
// broker may be stopped, and the stop last. Every refusal closes admission instead of reporting
// plain unavailability.
std::optional<HeadlessJpsBuildOutcome> BuildRun::rotate_broker_for_memory_policy(const HeadlessJpsStatus& status,
                                                                                 const BrokerPaths& paths,
                                                                                 const SelectedScopeIdentity& scope) {
  const fs::path& root = launch_.project_root;
  auto fence = read_durable_broker_fence(paths.fence_path, root);
  // An unreadable fence and an absent one both close admission, since without it the running
  // broker's memory policy cannot be compared with the request.
  if (!fence) return admission_closed(fence.error().text());
  if (!*fence) return admission_closed("live JPS broker has no durable memory-policy identity");
  auto rotate =
      broker_memory_policy_requires_rotation((*fence)->fence, request_.block_build_on_low_memory, lease_ != nullptr);
  if (!rotate) return admission_closed(rotate.error().text());
  // Reuse leaves here, before the lease tests, so a run without a lease can still use a broker
  // whose policy fits.
  if (!*rotate) return std::nullopt;
  if (!lease_)
    return admission_closed("changing the JPS broker memory policy requires the foreground Build operation lease");
  // Holding a lease is not enough: it must cover this very project root under the same account
  // home before its broker is stopped.
  if (auto owned = lease_->require_project_root(root, context().account_home); !owned) {
    return admission_closed(owned.error().text());
  }
  // Checks the selection again right before the stop, so that a broker serving a different
  // selection is not the one replaced.
  if (auto same = services_.checks->validate_live_or_durable_selection(paths, launch_, application_, scope, status);
      !same) {
    return admission_closed(same.error().text());
  }
  // Rotation is allowed in exactly these three phases. In any other phase the broker is left
  // running and the request is refused.
  if (status.phase != Phase::Preloading && status.phase != Phase::Ready &&
      status.phase != Phase::ReplacementPreloading) {
    return admission_closed("JPS broker memory policy cannot change while a Build is active or settling");
  }
  // The fallback deadline applies when the stage machine is called with a lease but no deadline.
  // The checkpoint is preserved here because a replacement broker follows, unlike in the stop
  // functions at the end, which invalidate it.
  auto proof = stop_and_prove_exact_broker_settlement_before(
      root, deadline_.value_or(Clock::now() + kForegroundJpsCeiling), request_.cancel_file,
      RestartCheckpointDisposition::PreserveAfterCleanRelease, context());
  if (!proof) return admission_closed(proof.error().text());
  (void)std::move(*proof).into_status();
  // Set only once settlement is proved, so a failed stop can never lead to a spawn beside the old
  // broker.
  rotated_ = true;
  return std::nullopt;
}

HeadlessJpsBuildOutcome BuildRun::run() {
  const fs::path given_root = request_.project_root;
  // 1-2: the deadline is capped, and asked first.
  if (deadline_) {
    // The cap can only shorten: with 600 s left the run gets 210 s, with 60 s left it keeps 60 s.
    // A missing deadline stays missing.
    deadline_ = std::min(*deadline_, Clock::now() + kForegroundJpsCeiling);
    // A dry run skips this check, so it is answered by the model even if the cancel file exists or
    // the deadline has passed.
    if (!request_.dry_run) {
      if (auto stop = foreground_jps_boundary(request_.cancel_file, deadline_)) {
        return at_checkpoint(*stop, kA, given_root);
      }
    }
  }
  // 3: the Application.
  if (!valid_broker_application_name(request_.application_name)) {
    // Must come before trimming, because validity is judged on the untrimmed name.
    return unavailable("application_name is empty or invalid", given_root);
  }
  application_ = std::string(text::trim(request_.application_name));
  // 4: a dry run touches no broker.
  if (request_.dry_run) return model().dry_run(request_);
  // 5: a READY broker may take the Build at once.
  if (request_.scope != HeadlessJpsBuildScope::ProjectRebuild) {
    // Without a deadline the cancel file is not looked at here; the later status queries check it
    // in every case.
    if (deadline_) {
      if (auto stop = foreground_jps_boundary(request_.cancel_file, deadline_)) {
        return at_checkpoint(*stop, kB, given_root);
      }
    }
    // Holds an outcome that ends the run, a stop, or neither. In the last case the full sequence
    // below goes on as if the fast path had not been tried.
    auto fast = try_ready_broker_fast_path(request_, deadline_, slot_, context(), model(), *services_.checks);
    if (auto* outcome = std::get_if<HeadlessJpsBuildOutcome>(&fast)) return std::move(*outcome);
    if (auto* stop = std::get_if<ForegroundJpsBoundaryStop>(&fast)) return at_checkpoint(*stop, kB, given_root);
  }
  // 6-9: the launch, its Make policy, the expected scope and the broker's locations.
  auto launch = model().discover_build_main_launch_with_frozen_capability(given_root, request_.ide_app_path,
                                                                          application_, std::nullopt);
  if (!launch) return unavailable(launch.error().text(), given_root);
  launch_ = std::move(*launch);
  const fs::path root = launch_.project_root;
  const auto policy = model().make_policy(launch_);
  if (!policy) return unavailable("selected Application Make policy was not resolved", root);
  // Resolved from the Make policy's scope and flag, not from the request's. This is the scope a
  // live broker's selection is compared with, even for a project rebuild.
  auto scope = model().resolve_request_scope(launch_, application_, policy->scope, policy->no_error_check);
  if (!scope) return unavailable(scope.error().text(), root);
  {
    // 10: ownership. These locations serve this step only.
    auto paths = broker_paths(root, context().account_home);
    if (!paths) return unavailable(paths.error().text(), root);
    auto read = live_status(root);
    if (auto* stop = std::get_if<ForegroundJpsBoundaryStop>(&read)) return at_checkpoint(*stop, kC, root);
    // Stays empty when no broker is live; the ownership check below runs either way.
    std::optional<std::uint32_t> builder;
    if (auto& status = std::get<std::optional<HeadlessJpsStatus>>(read)) {
      auto named = named_builder(*status, *paths, *scope);
      if (!named) return unavailable(named.error().text(), root);
      builder = *named;
    }
    if (auto owned = model().validate_selected_application_and_ownership(launch_, application_, builder); !owned) {
      return unavailable(owned.error().text(), root);
    }
  }
  // 11: the scope the request is sent with.
  if (request_.scope == HeadlessJpsBuildScope::ProjectRebuild) {
    // A rebuild drops the caller's ignore flag. The scope is resolved here only to learn whether
    // it can be; the resolved value is not kept, and the request keeps its ProjectRebuild scope.
    request_.ignore_gosu_fail_on_error = false;
    if (auto rebuild = model().resolve_request_scope(launch_, request_.application_name,
                                                     HeadlessJpsBuildScope::ProjectRebuild, false);
        !rebuild) {
      return HeadlessJpsBuildOutcome::unavailable(rebuild.error().text());
    }
  } else {
    request_.scope = policy->scope;
    request_.ignore_gosu_fail_on_error = policy->no_error_check;
  }
  // 12: only a foreground Build under its lease that may wait for memory reclaims it.
  std::unique_ptr<BrokerMemoryReclamation> reclaimer;
  // The request's flag alone is not enough: without a lease no reclaimer is made and a null
  // pointer goes to the wait.
  if (lease_ && request_.block_build_on_low_memory) {
    if (!deadline_) return unavailable("foreground JPS reclamation lost its absolute operation deadline", root);
    auto made = services_.reclaimer_for_launch
                    ? services_.reclaimer_for_launch(launch_, request_.cancel_file, *lease_, *deadline_)
                    : stand_in_reclamation_for_launch(launch_, *lease_, context().account_home);
    if (!made) return unavailable(std::move(made.error()), root);
    reclaimer = std::move(*made);
  }
  // 13: the locations the broker is reached at, and what a spawn would start.
  auto located = broker_paths(root, context().account_home);
  if (!located) return unavailable(located.error().text(), root);
  const BrokerPaths paths = std::move(*located);
  const HeadlessJpsBrokerRequest spawn_request{root, request_.application_name, request_.ide_app_path,
                                               request_.block_build_on_low_memory};
  // 14-15: a running broker is reused, or replaced for another memory policy.
  std::optional<HeadlessJpsStatus> carried;
  {
    // The status is read afresh, since the broker may have started, stopped or changed phase since
    // the ownership step.
    auto read = live_status(root);
    if (auto* stop = std::get_if<ForegroundJpsBoundaryStop>(&read)) return at_checkpoint(*stop, kD, root);
    carried = std::move(std::get<std::optional<HeadlessJpsStatus>>(read));
  }
  if (carried) {
    if (auto ended = rotate_broker_for_memory_policy(*carried, paths, *scope)) return std::move(*ended);
    // After a rotation the status describes a broker that has been stopped. Dropping it is what
    // makes the next step spawn and keeps the old state from reaching the readiness wait.
    if (rotated_) carried.reset();
  }
  // 16: a spawn when no broker runs (its own exclusion decides over a stale fence).
  std::optional<SpawnedBroker> spawned;
  if (!carried) {
    frozen_capability::keep_before_spawn(paths, launch_, application_);
    auto started =
        spawn_persistent_broker(spawn_request, paths, request_.cancel_file, deadline_, services_.broker_executable);
    if (auto* error = std::get_if<PersistentBrokerSpawnError>(&started)) {
      using SpawnKind = PersistentBrokerSpawnError::Kind;
      using StopKind = ForegroundJpsBoundaryStop::Kind;
      // Spawn stops are turned into boundary stops so that they end like a stop at any other
      // stage. A plain failure leaves the switch and becomes an unavailable outcome with the
      // spawn's own reason.
      switch (error->kind) {
        case SpawnKind::Cancelled:
          return at_checkpoint({StopKind::Cancelled, {}}, kE, root);
        case SpawnKind::DeadlineReached:
          return at_checkpoint({StopKind::DeadlineReached, {}}, kE, root);
        case SpawnKind::StoppedFailed:
          return at_checkpoint({StopKind::Failed, error->text}, kE, root);
        case SpawnKind::Failed:
          break;
      }
      return unavailable(std::move(*error).into_reason(), root);
    }
    spawned.emplace(std::move(std::get<SpawnedBroker>(started)));
  }
  // 17: the readiness wait and the delivery.
  ReadinessInputs inputs;
  // The request is copied with the scope and flag settled in step 11.
  inputs.request = request_;
  inputs.paths = paths;
  inputs.root = root;
  inputs.deadline = deadline_;
  inputs.slot = slot_;
  // From here exactly one of the carried status and the spawned broker is set: a reused broker
  // brings its status, a new one its spawn handle.
  inputs.carried_status = std::move(carried);
  // A borrowed pointer; the local owner stays alive until the call below returns.
  inputs.reclaimer = reclaimer.get();
  return wait_for_ready_broker_and_deliver(std::move(inputs), spawned, context());
}

}  // namespace

bool valid_broker_application_name(std::string_view name) {
  // UTF-8 validity is settled before the byte loop, which relies on it to treat C2 as the first
  // byte of a two-byte character.
  if (name.size() > kApplicationNameBytes || !text::is_valid_utf8(name) || text::trim(name).empty()) return false;
  for (std::size_t at = 0; at < name.size(); ++at) {
    const auto byte = static_cast<unsigned char>(name[at]);
    // Also refuses tabs and line breaks at either end, because the loop walks the untrimmed name.
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xc2 && at + 1 < name.size()) {
      // For example, C2 85 is refused, while C2 A0 (a no-break space) and C3 A9 (é) pass this
      // test.
      const auto next = static_cast<unsigned char>(name[at + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// A recorded closure wins over whatever the run returned; the outcome passes through unchanged
// only when none was recorded.
ForegroundHeadlessJpsBuildResult complete_foreground_headless_jps_build_result(
    HeadlessJpsBuildOutcome outcome, const std::optional<ForegroundJpsAdmissionClosure>& closure) {
  if (!closure) return outcome;
  if (closure->kind == ForegroundJpsAdmissionClosure::Kind::CancelledUnsettled) {
    // Built from scratch, so nothing of the run's own outcome survives except through the closure
    // message.
    HeadlessJpsBuildOutcome cancelled;
    cancelled.kind = HeadlessJpsBuildOutcome::Kind::Cancelled;
    cancelled.stdout_text =
        "Build was cancelled before JPS request delivery; fallback authority was withheld because exact broker "
        "settlement was not proved: " +
        closure->message;
    cancelled.request_delivered = false;
    return cancelled;
  }
  return AdmissionClosed{closure->message};
}

ForegroundHeadlessJpsBuildResult run_foreground_headless_jps_build(
    const HeadlessJpsBuildRequest& request, const build_accelerator::BuildAcceleratorOperationLease& lease,
    rt::Clock::time_point deadline, const HeadlessJpsBuildServices& services) {
  // Checked before the run starts, so a lease for another project ends as plain unavailability,
  // with no closure recorded and no broker contacted.
  if (auto owned = lease.require_project_root(request.project_root, services.context.account_home); !owned) {
    return HeadlessJpsBuildOutcome::unavailable(owned.error().text());
  }
  AdmissionClosureSlot slot;
  auto outcome = run_headless_jps_build_inner(request, deadline, &lease, &slot, services);
  // The slot is read after the run has returned, since stages write to it while running.
  return complete_foreground_headless_jps_build_result(std::move(outcome), slot.get());
}

HeadlessJpsBuildOutcome run_headless_jps_build_inner(const HeadlessJpsBuildRequest& request,
                                                     std::optional<rt::Clock::time_point> deadline,
                                                     const build_accelerator::BuildAcceleratorOperationLease* lease,
                                                     AdmissionClosureSlot* slot,
                                                     const HeadlessJpsBuildServices& services) {
  return BuildRun(request, deadline, lease, slot, services).run();
}

HeadlessJpsBuildOutcome run_headless_jps_build(const HeadlessJpsBuildRequest& request,
                                               const HeadlessJpsBuildServices& services) {
  // With no deadline, no ceiling is applied. With no lease, a broker that needs another memory
  // policy is refused instead of rotated, and no reclaimer is made.
  return run_headless_jps_build_inner(request, std::nullopt, nullptr, nullptr, services);
}

std::optional<std::string> stop_headless_jps_and_require_settled(const std::filesystem::path& project_root,
                                                                 const ExactStopContext& context) {
  auto proof = stop_and_prove_exact_broker_settlement(project_root, RestartCheckpointDisposition::Invalidate, context);
  if (!proof) return proof.error().text();
  (void)std::move(*proof).into_status();
  return std::nullopt;
}

std::optional<std::string> stop_headless_jps_and_require_settled_before(
    rt::Clock::time_point deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker, const ExactStopContext& context) {
  // The caller's deadline is passed on as given; the foreground ceiling is not applied here.
  auto proof = stop_and_prove_exact_broker_settlement_before(project_root, deadline, cancel_marker,
                                                             RestartCheckpointDisposition::Invalidate, context);
  if (!proof) return proof.error().text();
  (void)std::move(*proof).into_status();
  return std::nullopt;
}

}  // namespace velmora::headless_jps
