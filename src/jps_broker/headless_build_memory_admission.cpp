/*
 * Carries the broker's memory claim from plan to settlement by passing one fixed plan and identity
 * to the shared registry. First admission and compiler binding use the same background
 * acquisition, which retries in slices and answers through a one-shot receiver. Suspension first
 * compares the fence on disk with the prepared build under the fence's lock; re-taking the claim
 * first compares the validated memory figures with the current ones. The preload steps at the end
 * forward to an admission of their own, so the preload task can drive the gate, admission,
 * preparation, binding and suspension without knowing the registry.
 */
#include "jps_broker/headless_build_memory_admission.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "build_memory_policy/claim_recheck.hpp"
#include "jps_compiler/child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_compiler/prepared_jps_build.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

// How long one wait of a supervisor acquisition lasts before it looks whether anybody still
// waits for it.
constexpr std::chrono::seconds kAcquisitionSlice{1};

// A field missing on disk counts as a mismatch, so an incomplete fence record cannot pass as
// READY.
bool present_and_equal(const std::optional<std::string>& field, const std::string& expected) {
  return field && *field == expected;
}

// The pid alone is not enough, since the system can give it to a later process; the instance id
// must agree too.
bool present_and_equal(const std::optional<DurableProcessIdentity>& field, const DurableProcessIdentity& expected) {
  return field && field->pid == expected.pid && field->process_instance_id == expected.process_instance_id;
}

}  // namespace

std::string AttestedClaimNotAcquired::waiting_message() const {
  if (!capacity_observation) return "standalone JPS Build is waiting for a complete memory-admission observation";
  return fmt::format("standalone JPS Build is waiting for memory capacity: {}", *capacity_observation);
}

std::expected<HeadlessBuildMemoryAdmission, std::string> HeadlessBuildMemoryAdmission::for_broker(
    const ValidatedBuildMainLaunch& launch, const DurableProcessIdentity& supervisor, bool block_build_on_low_memory,
    const BrokerMemoryRegistryOpener& open_registry, const build_memory_policy::PlanSeams& seams) {
  // The plan is resolved before the registry is opened, so a launch without a valid plan never
  // reaches the registry.
  auto plan = resolve_headless_build_memory_plan(launch.heap_launch(), block_build_on_low_memory, seams);
  if (!plan) return std::unexpected(plan.error().text());
  auto registry = open_registry();
  if (!registry) return std::unexpected(registry.error().text());
  // The opener can succeed and still give a null pointer. It is refused here because the other
  // methods use the registry without checking it.
  if (!*registry) return std::unexpected(std::string("build-memory registry could not be opened"));
  // The registry enforces capacity unless told otherwise; the broker's setting decides.
  (*registry)->set_capacity_enforcement(block_build_on_low_memory);
  // The digest is copied out of the plan here, before the plan is moved into the admission on the
  // next line.
  BrokerClaimIdentity identity{plan->profile_digest, launch.project_root, supervisor};
  return HeadlessBuildMemoryAdmission(std::move(*plan), std::move(identity), std::move(*registry), seams);
}

std::expected<BuildMemoryCompilerBinding, std::string> HeadlessBuildMemoryAdmission::attested_compiler_binding(
    const PreparedJpsBuild& prepared) const {
  return attested_compiler_binding(prepared.launch().project_root, prepared.launch().build_process_heap_mebibytes,
                                   prepared.builder_identity());
}

// Gives a binding only when both the project and the heap agree with the plan: for a plan of 2048
// MiB, a BuildMain launched with 2048 is bound and one launched with 4096 is refused. The paths
// are compared as they stand, without being resolved, so both must be in the same form.
std::expected<BuildMemoryCompilerBinding, std::string> HeadlessBuildMemoryAdmission::attested_compiler_binding(
    const fs::path& project_root, std::uint64_t launched_heap_mebibytes,
    const DurableProcessIdentity& build_main) const {
  if (project_root != identity_.project_root || launched_heap_mebibytes != plan_.build_process_heap_mebibytes) {
    return std::unexpected(std::string(kAttestedCompilerMismatch));
  }
  return BuildMemoryCompilerBinding{launched_heap_mebibytes, build_main};
}

// Without a compiler this asks for the supervisor's plain reservation; with one, for the
// reservation bound to that process. The thread works on copies and a shared registry handle, so
// it may outlive this admission.
rt::OneShot<Result<PreloadReservation>>::Receiver HeadlessBuildMemoryAdmission::start_acquisition(
    std::optional<BuildMemoryCompilerBinding> compiler) const {
  auto [sender, receiver] = rt::OneShot<Result<PreloadReservation>>::make();
  try {
    // Waits in slices so that an abandoned acquisition ends within one slice; a reservation that
    // arrives after its receiver went stays with the supervisor in the registry.
    std::thread([registry = registry_, plan = plan_, identity = identity_, compiler = std::move(compiler),
                 sender = std::move(sender)]() mutable {
      while (!sender.receiver_gone()) {
        // If capacity comes after 2.5 seconds, two slices end empty and the third returns the
        // reservation.
        auto attempt = registry->acquire_for_supervisor(plan, identity, compiler, rt::Clock::now() + kAcquisitionSlice);
        // An error ends the acquisition at once; only an attempt that ran out of time without a
        // reservation is repeated.
        if (!attempt) {
          (void)std::move(sender).send(Result<PreloadReservation>(std::move(attempt).error()));
          return;
        }
        if (attempt->reservation) {
          (void)std::move(sender).send(Result<PreloadReservation>(std::move(attempt->reservation)));
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the sender is gone with the lambda and the receiver reads closed.
  }
  // The receiver is a structured binding, which a plain return would not move implicitly.
  return std::move(receiver);
}

// No compiler is named because the preload asks for this before BuildMain has been prepared.
rt::OneShot<Result<PreloadReservation>>::Receiver HeadlessBuildMemoryAdmission::start_supervisor_admission() const {
  return start_acquisition(std::nullopt);
}

Status HeadlessBuildMemoryAdmission::require_claim_unchanged() const {
  // The capacity setting is read from the registry at each call, so the check follows the setting
  // in force now, not the one at construction.
  return build_memory_policy::require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
      identity_.project_root, plan_.profile, plan_.claim, plan_.structural_heap_limit_mebibytes,
      registry_->capacity_enforcement(), seams_);
}

rt::OneShot<Result<PreloadReservation>>::Receiver HeadlessBuildMemoryAdmission::start_compiler_binding(
    const BuildMemoryCompilerBinding& binding) const {
  return start_acquisition(binding);
}

AttestedCompilerBindOutcome HeadlessBuildMemoryAdmission::bind_attested_compiler(
    const BuildMemoryCompilerBinding& binding, const std::atomic<bool>& stop) const {
  auto bound = await_bind_before_stop<PreloadReservation>(stop, start_compiler_binding(binding));
  // A stop gives up waiting but does not undo the binding: the registry may still record it while
  // the last slice runs.
  if (std::holds_alternative<BindStopped>(bound)) return AttestedCompilerBindStopped{};
  auto& reservation = std::get<Result<PreloadReservation>>(bound);
  if (!reservation) return reservation.error().text();
  return AttestedCompilerBound{std::move(*reservation)};
}

// Proves that the fence on disk and the prepared build describe the same idle compiler, then
// suspends its claim. The first mismatch, failed proof or stop returns an error before the
// registry is called, so the claim stays as it was.
Status HeadlessBuildMemoryAdmission::suspend_attested_compiler_claim_while_ready(
    const PreparedJpsBuild& prepared, const BuildMemoryCompilerBinding& binding, DurableBrokerFenceHandle& fence,
    const std::atomic<bool>& stop, const std::function<void()>& after_boundary) const {
  // The handle holds its lock from the re-read (which proves the file is the one it wrote) to the
  // end of this check, the registry call included, so no fence update can come between.
  return fence.validate([&](const DurableBrokerFence& on_disk) -> Status {
    TRY(validate_durable_fence_generation(on_disk, prepared.launch()));
    const ResolvedBuildScope& scope = prepared.scope();
    // The write state must be NotAttempted both in memory and on disk: a request that may have
    // reached the compiler means that it could be working and still need its memory. The other
    // fields tie the record to this broker, controller, BuildMain, session and request scope, so
    // that the fence of another generation cannot release this claim.
    const bool boundary = !stop.load(std::memory_order_acquire) &&
                          prepared.request_write_state() == JpsRequestWriteState::NotAttempted &&
                          on_disk.phase == DurableBrokerPhase::Ready &&
                          on_disk.request_write_state == JpsRequestWriteState::NotAttempted &&
                          on_disk.broker.pid == identity_.supervisor.pid &&
                          on_disk.broker.process_instance_id == identity_.supervisor.process_instance_id &&
                          on_disk.application_name == prepared.application() &&
                          present_and_equal(on_disk.controller, prepared.controller_identity()) &&
                          present_and_equal(on_disk.builder, prepared.builder_identity()) &&
                          present_and_equal(on_disk.session_id, prepared.session_id()) &&
                          present_and_equal(on_disk.request_kind, scope.request_kind) &&
                          present_and_equal(on_disk.scope_parameter_fingerprint, scope.scope_parameter_fingerprint) &&
                          present_and_equal(on_disk.request_fingerprint, scope.request_fingerprint);
    // A stop that was already set ends here too, with the same text as a mismatch.
    if (!boundary) {
      return VelmoraError::message(
          "standalone JPS preload lost its exact request-free READY boundary before memory-claim suspension");
    }
    TRY(verify_durable_fence_ownership(on_disk));
    if (after_boundary) after_boundary();
    // The ownership proof takes time, so a stop that came during it is caught here. After this
    // look the suspension goes ahead even if a stop arrives.
    if (stop.load(std::memory_order_acquire)) {
      return VelmoraError::message("standalone JPS preload was stopped before memory-claim suspension");
    }
    // Called inside the callback so that the fence's lock still covers it; after the callback
    // another fence update could come first.
    return suspend_attested_compiler_claim(binding);
  });
}

Status HeadlessBuildMemoryAdmission::suspend_attested_compiler_claim(const BuildMemoryCompilerBinding& binding) const {
  Status suspended = registry_->suspend_bound_supervisor_claim(identity_, binding);
  // Only the text of the registry's error is passed on, in a plain message error.
  if (!suspended) return VelmoraError::message(suspended.error().text());
  return ok();
}

// The order of the values follows the fields of MemoryProfileFigures. The result serves both as
// the input of the validation and as the value its outcome is compared with later.
broker_validation::MemoryProfileFigures HeadlessBuildMemoryAdmission::memory_profile_figures() const {
  return {plan_.claim, identity_.project_root, plan_.profile, plan_.structural_heap_limit_mebibytes,
          registry_->capacity_enforcement()};
}

std::expected<AttestedClaimReacquisition, std::string>
HeadlessBuildMemoryAdmission::try_reacquire_attested_compiler_claim(
    const broker_validation::ValidatedMemoryProfile& profile, const BuildMemoryCompilerBinding& binding,
    const std::optional<WarmBuildOperatingPeakPlan>& warm_peak, const std::optional<fs::path>& cancel_marker) const {
  // Equality covers the capacity setting as well, so a profile validated before that setting
  // changed is refused without an attempt at the registry.
  if (!profile.matches_with_capacity_enforcement(memory_profile_figures())) {
    return std::unexpected(
        std::string("read-only memory-profile validation does not match the exact compiler admission claim"));
  }
  // Stays empty both without a warm peak plan and with one that has not learned a peak; the
  // registry then gets no operating figure.
  const std::optional<std::uint64_t> operating =
      warm_peak ? warm_peak->learned_operating_peak_mebibytes : std::optional<std::uint64_t>();
  // The deadline is counted from this call, so time spent on the validation does not shorten the
  // attempt.
  auto attempt = registry_->try_acquire_bound_claim_once(plan_, identity_, binding, operating, cancel_marker,
                                                         rt::Clock::now() + kReacquisitionAttempt);
  if (!attempt) return std::unexpected(attempt.error().text());
  if (attempt->reservation) return AttestedClaimAcquired{std::move(attempt->reservation)};
  // Running out of time or capacity is an answer and not an error, so the caller can tell a Build
  // that has to wait from one that failed.
  return AttestedClaimNotAcquired{std::move(attempt->capacity_observation)};
}

// Nothing here checks that the children are gone; the caller must have proved it first. Only the
// supervisor's identity is passed, so no compiler binding is needed.
Status HeadlessBuildMemoryAdmission::settle_after_children_terminal() const {
  Status settled = registry_->settle_supervisor_after_children_terminal(identity_);
  if (!settled) return VelmoraError::message(settled.error().text());
  return ok();
}

// The gate is dereferenced unchecked, so these steps must be constructed with one.
PreloadGateOutcome AdmissionPreloadSteps::take_gate(const std::atomic<bool>& stop) {
  return take_preload_gate(*gate_, stop);
}

Status AdmissionPreloadSteps::check_lease_plan() {
  return check_preload_lease_plan(admission_.project_root(), account_home_);
}

rt::OneShot<Result<PreloadReservation>>::Receiver AdmissionPreloadSteps::start_admission() {
  return admission_.start_supervisor_admission();
}

Status AdmissionPreloadSteps::require_claim_unchanged() { return admission_.require_claim_unchanged(); }

// The preparation is the function given at construction and must not be empty, since calling an
// empty std::function throws. It gets the stop flag so that it can end early.
std::expected<PreparedJpsBuild, std::string> AdmissionPreloadSteps::prepare(const std::atomic<bool>& stop) {
  return prepare_(stop);
}

std::expected<BuildMemoryCompilerBinding, std::string> AdmissionPreloadSteps::attested_binding(
    const PreparedJpsBuild& prepared) {
  return admission_.attested_compiler_binding(prepared);
}

rt::OneShot<Result<PreloadReservation>>::Receiver AdmissionPreloadSteps::start_binding(
    const BuildMemoryCompilerBinding& binding) {
  return admission_.start_compiler_binding(binding);
}

Status AdmissionPreloadSteps::suspend_claim_while_ready(PreparedJpsBuild& prepared,
                                                        const BuildMemoryCompilerBinding& binding,
                                                        const std::atomic<bool>& stop) {
  // The handle is dereferenced on the next line, so a build whose fence was already cleared is
  // refused here and its claim is not suspended.
  if (!prepared.fence()) return VelmoraError::message("durable broker fence is already cleared");
  return admission_.suspend_attested_compiler_claim_while_ready(prepared, binding, *prepared.fence(), stop);
}

}  // namespace velmora::headless_jps
