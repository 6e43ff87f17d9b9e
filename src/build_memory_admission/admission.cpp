/*
 * Turns a memory claim, or a heap target with its budget, into a validated request template and
 * tries it against the admission store. Each try runs on a runtime blocking thread while the
 * caller waits in slices, checking its cancellation marker and deadline. An admitted record
 * becomes a BuildMemoryReservation only after the caller has acknowledged it through the waiter
 * guard. The acquiring paths retry in acquire_or_reuse_inner; the one-shot paths make a single try
 * and return lack of capacity, a busy store or a passed deadline as a result instead of an error.
 */
#include "build_memory_admission/admission.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/engine_preparation.hpp"
#include "build_memory_admission/validation.hpp"
#include "build_memory_calculator/calculator.hpp"
#include "process/cancellation_marker.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_admission {

namespace {

// The largest MiB count that can be shifted left by 20 without overflowing 64 bits, which is 2^44
// - 1.
constexpr std::uint64_t kMaximumMebibytesInBytes = std::numeric_limits<std::uint64_t>::max() >> 20;

// The marker (or the engine's interruption) as a wait's checkpoint: it ends a sleep early.
rt::Interrupt marker_interrupt(const std::optional<std::filesystem::path>& marker) {
  // The checkpoint holds its own copy of the marker path, so it does not depend on the caller's
  // reference. A marker that cannot be checked counts as a request to stop; the window check after
  // the wait then settles what is reported.
  rt::Interrupt interrupt;
  interrupt.checkpoint = [marker] {
    const auto requested = process::build_cancellation_requested(marker);
    return !requested || *requested;
  };
  interrupt.slice = kAdmissionWaitSlice;
  return interrupt;
}

// The earlier of the step and the deadline wins: a 500 ms step with 200 ms left waits 200 ms.
// Without a deadline the step alone counts.
rt::Deadline wait_bound(std::chrono::milliseconds step, std::optional<rt::Clock::time_point> deadline) {
  const rt::Deadline slice = rt::Deadline::after(step);
  return deadline ? slice.earliest(rt::Deadline::at(*deadline)) : slice;
}

// The worker side of one attempt, on a blocking-pool thread.
void run_attempt_worker(std::shared_ptr<AdmissionStore> store, std::shared_ptr<const MemoryTelemetryObserver> telemetry,
                        std::shared_ptr<const ProcessIdentityObserver> identity, ReservationRequest request,
                        std::optional<std::filesystem::path> marker, std::optional<rt::Clock::time_point> deadline,
                        const DormantCompilerResidentProbe* resident_probe, AttemptSwitches switches,
                        std::shared_ptr<WakeChannel> wake, std::shared_ptr<AdmissionAttemptControl> control,
                        rt::OneShot<AttemptResult>::Sender sender) {
  // From here the handoff owns the sender, the wake channel and the control. The attempt below
  // receives it too and may publish through it before returning.
  AdmissionResultHandoff handoff(std::move(sender), std::move(wake), std::move(control));
  std::uint64_t ceiling = 0;
  // Converts the host total from MiB to bytes, saturating instead of wrapping: 16384 MiB becomes
  // 17179869184 bytes. A request without a host total leaves the ceiling at 0.
  if (request.host_total_epoch_mebibytes) {
    ceiling = *request.host_total_epoch_mebibytes > kMaximumMebibytesInBytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : *request.host_total_epoch_mebibytes << 20;
  }
  std::optional<rt::Clock::time_point> probe_deadline;
  // The probe has to finish one acknowledgement window before the deadline, which leaves the
  // caller time to accept the result.
  if (deadline) probe_deadline = *deadline - kAcknowledgementWindow;
  // The compiler binding is passed on only when dormant reacquire is enabled; otherwise the
  // observer gets none, even if the request names a compiler.
  const DormantCandidateMemoryObserver observer(
      resident_probe, *telemetry, *identity,
      switches.dormant_reacquire ? request.compiler : std::optional<ProcessBinding>(), ceiling, probe_deadline);
  AttemptResult result =
      try_admission_attempt(*store, request, switches, marker, deadline, *identity, observer, handoff);
  // If the sender is still here, the attempt did not publish and its result is sent now. If it has
  // gone, nobody is left to receive a later error, so that error goes to standard error.
  if (handoff.has_sender()) {
    (void)handoff.publish(std::move(result));
  } else if (!result) {
    std::fprintf(stderr,
                 "build-memory admission result settlement failed; conservative registry state was preserved: %s\n",
                 result.error().text().c_str());
  }
}

}  // namespace

// Pairs the PID with the instance id observed for it now, so a later process that reuses the PID
// does not match the binding. A dead process and one whose identity cannot be read are both
// refused, with different messages.
Result<ProcessBinding> current_exact_binding(const ProcessIdentityObserver& identity, std::uint32_t pid) {
  const ProcessIdentityState state = identity.state(pid);
  switch (state.kind) {
    case ProcessIdentityStateKind::Absent:
      return VelmoraError::message(
          fmt::format("cannot prepare build-memory admission because owner PID {} is not live", pid));
    case ProcessIdentityStateKind::Unverifiable:
      return VelmoraError::message(fmt::format(
          "cannot prepare build-memory admission because exact identity for owner PID {} is unavailable", pid));
    case ProcessIdentityStateKind::Live:
      break;
  }
  ProcessBinding binding{pid, state.process_instance_id};
  TRY(validate_process_binding(binding));
  return binding;
}

// Uses the system observers and makes the calling process the owner, so its PID is what later
// templates look up and bind.
Result<BuildMemoryAdmission> BuildMemoryAdmission::app_local(bool capacity_enforcement) {
  auto store = TRY(open_app_local_admission_store());
  return BuildMemoryAdmission(std::move(store), std::make_shared<SystemMemoryTelemetryObserver>(),
                              std::make_shared<SystemProcessIdentityObserver>(), static_cast<std::uint32_t>(::getpid()),
                              capacity_enforcement);
}

BuildMemoryAdmission::BuildMemoryAdmission(std::shared_ptr<AdmissionStore> store,
                                           std::shared_ptr<const MemoryTelemetryObserver> telemetry,
                                           std::shared_ptr<const ProcessIdentityObserver> identity,
                                           std::uint32_t owner_pid, bool capacity_enforcement,
                                           std::chrono::milliseconds retry_interval)
    : retry_interval_(retry_interval),
      store_(std::move(store)),
      telemetry_(std::move(telemetry)),
      identity_(std::move(identity)),
      owner_pid_(owner_pid),
      capacity_enforcement_(capacity_enforcement) {}

std::uint64_t BuildMemoryAdmission::claim_accounting_budget(const WorkloadClaim& claim) const {
  return build_memory_admission::claim_accounting_budget(claim, capacity_enforcement_);
}

// The encoding and size checks apply to the canonical path, since that is the string stored in the
// request. A short link to a very long path is therefore measured by its target.
Result<std::string> BuildMemoryAdmission::checked_project_root(const std::filesystem::path& project_root) const {
  std::string root = TRY(canonical_project_root(project_root)).string();
  if (!text::is_valid_utf8(root)) {
    return VelmoraError::message("build-memory admission requires a UTF-8 canonical project root");
  }
  if (root.size() > kMaximumProjectRootBytes) {
    return VelmoraError::message("build-memory admission project root exceeds its safety bound");
  }
  return root;
}

// Builds the template for work this process owns itself, so one binding serves as both owner and
// preparation owner and there is no compiler target. The values are checked before the file system
// and the process identity are consulted, so a malformed claim fails without either.
Result<ReservationRequestTemplate> BuildMemoryAdmission::own_claim_template(
    const WorkloadClaim& claim, const std::string& profile_digest, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& marker) const {
  TRY(validate_candidate_claim_with_capacity_enforcement(claim, capacity_enforcement_));
  const std::uint64_t budget = claim_accounting_budget(claim);
  TRY(validate_capacity_request(budget, claim.heap_mebibytes));
  TRY(validate_sha256_digest("build-memory profile digest", profile_digest));
  std::string root = TRY(checked_project_root(project_root));
  TRY(validate_cancellation_path(marker));
  TRY(fail_if_cancelled(marker));
  const ProcessBinding owner = TRY(current_exact_binding(*identity_, owner_pid_));
  return reservation_request_template(budget, claim.heap_mebibytes, profile_digest, std::move(root), owner, owner,
                                      std::nullopt, TemplateFlags{}, claim);
}

// Waits through the retry loop until admission, cancellation, the deadline or an error. Without a
// deadline, lack of capacity alone never ends it.
Result<BuildMemoryReservation> BuildMemoryAdmission::acquire_with_optional_claim(
    const WorkloadClaim& claim, const std::string& profile_digest, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& marker, std::optional<rt::Clock::time_point> deadline) const {
  const ReservationRequestTemplate request_template =
      TRY(own_claim_template(claim, profile_digest, project_root, marker));
  return acquire_or_reuse_inner(request_template, marker, deadline);
}

Result<OneShotAdmission> BuildMemoryAdmission::try_acquire_with_claim_once_inner(
    const WorkloadClaim& claim, const std::string& profile_digest, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& marker) const {
  const ReservationRequestTemplate request_template =
      TRY(own_claim_template(claim, profile_digest, project_root, marker));
  // No deadline and no dormant reacquire: the single attempt can end early only by cancellation or
  // an error.
  return one_shot(try_admission_from_template(request_template, marker, std::nullopt, false));
}

// Sorts one attempt into three results: a reservation when admitted, a reason when capacity is
// lacking, and neither when the store was busy or the deadline passed. Callers must therefore read
// an empty result as "not now", not as a failure. Other errors, cancellation among them unless it
// counts as a deadline error, are passed on.
Result<OneShotAdmission> BuildMemoryAdmission::one_shot(AttemptResult attempt) const {
  if (!attempt) {
    if (admission_deadline_error(attempt.error())) return OneShotAdmission{};
    return std::move(attempt).error();
  }
  switch (attempt->kind) {
    case TryAdmission::Kind::Admitted: {
      OneShotAdmission out;
      // The reservation shares the store and identity observer, so both stay alive as long as it
      // does, even after this admission object has gone.
      out.reservation.emplace(std::move(attempt->record), store_, identity_, attempt->borrowed);
      return out;
    }
    case TryAdmission::Kind::CapacityUnavailable:
      return OneShotAdmission{std::nullopt, std::move(attempt->reason)};
    default:
      break;
  }
  return OneShotAdmission{};
}

// The claim supplies both numbers: its heap is the target, and the budget is worked out from the
// claim and the enforcement setting. No deadline is passed, so the wait ends by admission,
// cancellation or an error.
Result<BuildMemoryReservation> BuildMemoryAdmission::acquire_or_reuse_for_supervisor_with_claim(
    const WorkloadClaim& claim, const ProcessBinding& owner, const std::optional<BuildMemoryCompilerBinding>& compiler,
    const std::filesystem::path& project_root, const std::string& profile_digest,
    const std::optional<std::filesystem::path>& marker, bool full_budget) const {
  TRY(validate_candidate_claim_with_capacity_enforcement(claim, capacity_enforcement_));
  return acquire_or_reuse_for_supervisor_with_optional_claim(claim.heap_mebibytes, claim_accounting_budget(claim),
                                                             owner, compiler, project_root, profile_digest, marker,
                                                             std::nullopt, full_budget, claim);
}

Result<BuildMemoryReservation> BuildMemoryAdmission::acquire_or_reuse_for_supervisor_with_optional_claim(
    std::uint64_t target, std::uint64_t budget, const ProcessBinding& owner,
    const std::optional<BuildMemoryCompilerBinding>& compiler, const std::filesystem::path& project_root,
    const std::string& profile_digest, const std::optional<std::filesystem::path>& marker,
    std::optional<rt::Clock::time_point> deadline, bool full_budget, const std::optional<WorkloadClaim>& claim) const {
  const ReservationRequestTemplate request_template = TRY(supervised_template(
      target, budget, owner, compiler, project_root, profile_digest, marker, deadline, full_budget, claim));
  return acquire_or_reuse_inner(request_template, marker, deadline);
}

Result<OneShotAdmission> BuildMemoryAdmission::try_acquire_bound_claim_once(
    const WorkloadClaim& claim, const ProcessBinding& supervisor, const BuildMemoryCompilerBinding& compiler,
    const std::filesystem::path& project_root, const std::string& profile_digest,
    const std::optional<std::filesystem::path>& marker, rt::Clock::time_point deadline,
    const DormantCompilerResidentProbe* resident_probe) const {
  TRY(validate_candidate_claim_with_capacity_enforcement(claim, capacity_enforcement_));
  auto request_template = supervised_template(claim.heap_mebibytes, claim_accounting_budget(claim), supervisor,
                                              compiler, project_root, profile_digest, marker, deadline, false, claim);
  // Template errors go through one_shot as well, so a deadline that passes during preparation
  // gives the same empty result as one that passes during the attempt. An invalid claim has
  // already been returned as an error above.
  if (!request_template) return one_shot(std::move(request_template).error());
  return one_shot(try_admission_from_template(*request_template, marker, deadline, true, resident_probe));
}

// Builds the template for work owned by another process. The given owner must still be the same
// live process, while the supervisor binding is read afresh from owner_pid_. A compiler, if given,
// is proved live in the same way before it becomes the target.
Result<ReservationRequestTemplate> BuildMemoryAdmission::supervised_template(
    std::uint64_t target, std::uint64_t budget, const ProcessBinding& owner,
    const std::optional<BuildMemoryCompilerBinding>& compiler, const std::filesystem::path& project_root,
    const std::string& profile_digest, const std::optional<std::filesystem::path>& marker,
    std::optional<rt::Clock::time_point> deadline, bool full_budget, const std::optional<WorkloadClaim>& claim) const {
  TRY(validate_capacity_request(budget, target));
  TRY(validate_sha256_digest("build-memory profile digest", profile_digest));
  std::string root = TRY(checked_project_root(project_root));
  TRY(validate_cancellation_path(marker));
  TRY(require_active_admission_window(marker, deadline));
  TRY(validate_process_binding(owner));
  TRY(require_exact_binding_current(*identity_, owner));
  const ProcessBinding supervisor = TRY(current_exact_binding(*identity_, owner_pid_));
  std::optional<CompilerTarget> compiler_target;
  if (compiler) {
    const ValidatedCompilerBinding validated = TRY(ValidatedCompilerBinding::try_from(*compiler));
    TRY(require_exact_binding_current(*identity_, validated.binding));
    // A compiler's maximum heap is compared for equality, not as an upper limit: with a target of
    // 2048 MiB, one reporting 4096 MiB is refused. A compiler that reports no maximum passes.
    if (validated.maximum_heap_mebibytes && *validated.maximum_heap_mebibytes != target) {
      return VelmoraError::message(fmt::format(
          "exact compiler maximum heap of {} MiB does not match the requested build-memory target of {} MiB",
          *validated.maximum_heap_mebibytes, target));
    }
    compiler_target = CompilerTarget{validated.binding, validated.maximum_heap_mebibytes};
  }
  return reservation_request_template(budget, target, profile_digest, std::move(root), owner, supervisor,
                                      compiler_target, TemplateFlags{full_budget, true}, claim);
}

// Repeats the attempt until it is admitted or the window closes. The last capacity reason is kept
// and added to the final error, so a timeout can also say what was lacking. A busy attempt leaves
// that reason unchanged.
Result<BuildMemoryReservation> BuildMemoryAdmission::acquire_or_reuse_inner(
    const ReservationRequestTemplate& request_template, const std::optional<std::filesystem::path>& marker,
    std::optional<rt::Clock::time_point> deadline) const {
  std::optional<std::string> last_capacity;
  const rt::Interrupt interrupt = marker_interrupt(marker);
  for (;;) {
    if (Status window = require_active_admission_window(marker, deadline); !window) {
      return admission_error_with_last_capacity(std::move(window).error(), last_capacity);
    }
    AttemptResult attempt = try_admission_from_template(request_template, marker, deadline, false);
    if (!attempt) return admission_error_with_last_capacity(std::move(attempt).error(), last_capacity);
    if (attempt->kind == TryAdmission::Kind::Admitted) {
      return BuildMemoryReservation(std::move(attempt->record), store_, identity_, attempt->borrowed);
    }
    if (attempt->kind == TryAdmission::Kind::CapacityUnavailable) last_capacity = std::move(attempt->reason);
    // Checked again because the attempt itself may have used up the time; this reports it without
    // another sleep. The result of the sleep can be ignored, since the top of the loop makes the
    // same check.
    if (Status window = require_active_admission_window(marker, deadline); !window) {
      return admission_error_with_last_capacity(std::move(window).error(), last_capacity);
    }
    (void)rt::sleep_until(wait_bound(retry_interval_, deadline), interrupt);
  }
}

AttemptResult BuildMemoryAdmission::try_admission_from_template(
    const ReservationRequestTemplate& request_template, const std::optional<std::filesystem::path>& marker,
    std::optional<rt::Clock::time_point> deadline, bool allow_dormant_reacquire,
    const DormantCompilerResidentProbe* resident_probe) const {
  TRY(require_active_admission_window(marker, deadline));
  // Every attempt makes its own request from the template, and nothing reaches the worker until
  // that request has been validated.
  ReservationRequest request = TRY(request_template.to_request());
  TRY(engine_preparation::validate_request(request));

  // The control and the wake channel are shared by this waiter and the worker. The guard is
  // created before the worker starts, so every later return, including those made by TRY, passes
  // through its destructor.
  auto control = std::make_shared<AdmissionAttemptControl>();
  auto wake = std::make_shared<WakeChannel>(0);
  AdmissionWaiterGuard guard(wake, control);
  auto [sender, receiver] = rt::OneShot<AttemptResult>::make();
  AttemptSwitches switches;
  switches.capacity_enforcement = capacity_enforcement_;
  switches.dormant_reacquire = allow_dormant_reacquire;
  // Claim-aware accounting needs enforcement and a predicted physical claim. A request that names
  // a compiler also needs dormant reacquire, so the retry loop, which passes false, runs
  // compiler-bound requests without it.
  switches.claim_aware = capacity_enforcement_ && request.predicted_physical_claim_mebibytes &&
                         (!request.compiler || allow_dormant_reacquire);
  // The worker always runs to its end; its own result travels through the handoff.
  (void)rt::Runtime::current().blocking([store = store_, telemetry = telemetry_, identity = identity_, request, marker,
                                         deadline, resident_probe, switches, wake, control,
                                         sender = std::move(sender)]() mutable {
    run_attempt_worker(std::move(store), std::move(telemetry), std::move(identity), std::move(request),
                       std::move(marker), deadline, resident_probe, switches, std::move(wake), std::move(control),
                       std::move(sender));
  });

  const rt::Interrupt interrupt = marker_interrupt(marker);
  for (;;) {
    TRY(require_active_admission_window(marker, deadline));
    // A wake without a result, from the end of a slice or from the marker, only leads back to the
    // window check, which decides whether to go on. Closed means the sender was destroyed without
    // sending anything.
    auto waited = receiver.wait(wait_bound(kAdmissionWaitSlice, deadline), interrupt);
    if (std::holds_alternative<rt::Wake>(waited)) continue;
    if (std::holds_alternative<rt::Closed>(waited)) {
      return VelmoraError::message(
          "build-memory admission worker failed before completing its bounded attempt: the result channel closed "
          "without a result");
    }
    AttemptResult result = std::move(std::get<AttemptResult>(waited));
    // The window is checked once more after the result arrives, so an admission that comes too
    // late is not accepted.
    TRY(require_active_admission_window(marker, deadline));
    // An admission counts only if the acknowledgement succeeds. Otherwise the caller is told busy
    // and gets no record, which the retry loop treats as a reason to try again.
    if (result && result->kind == TryAdmission::Kind::Admitted && !guard.acknowledge()) return TryAdmission::busy();
    return result;
  }
}

// Builds a request directly, without a template, and returns it without submitting it. The checks
// run in the same order as for an owned claim, and this process is both owner and preparation
// owner.
Result<ReservationRequest> BuildMemoryAdmission::foreground_capacity_request(
    const WorkloadClaim& claim, const std::string& profile_digest, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& marker) const {
  TRY(validate_candidate_claim_with_capacity_enforcement(claim, capacity_enforcement_));
  TRY(validate_sha256_digest("build-memory profile digest", profile_digest));
  std::string root = TRY(checked_project_root(project_root));
  TRY(validate_cancellation_path(marker));
  TRY(fail_if_cancelled(marker));
  // With enforcement, the ceiling is the hard heap limit worked out from the claim's host total;
  // without it, the calculator's fixed maximum applies whatever the host's size.
  const std::uint64_t ceiling =
      capacity_enforcement_
          ? build_memory_calculator::structural_memory_limits(claim.host_total_mebibytes).hard_heap_ceiling_mebibytes
          : build_memory_calculator::kMaximumHeapMebibytes;
  const ProcessBinding self = TRY(current_exact_binding(*identity_, owner_pid_));
  ReservationRequest request;
  request.id = TRY(random_uuid());
  request.owner = self;
  request.preparation_owner = self;
  request.profile_digest = profile_digest;
  request.project_root = std::move(root);
  request.heap_target_mebibytes = claim.heap_mebibytes;
  request.predicted_physical_claim_mebibytes = claim.predicted_physical_claim_mebibytes;
  request.operating_physical_claim_mebibytes = claim.operating_physical_claim_mebibytes;
  request.predicted_windows_commit_claim_mebibytes = claim.predicted_windows_commit_claim_mebibytes;
  request.host_total_epoch_mebibytes = claim.host_total_mebibytes;
  // Target and budget both take the ceiling, while heap_target_mebibytes keeps the heap actually
  // claimed. With a 4096 MiB claim and an 8192 MiB ceiling, the request asks for 8192 and still
  // records 4096.
  request.target_mebibytes = ceiling;
  request.admission_budget_mebibytes = ceiling;
  request.full_budget_target = true;
  request.borrowed = true;
  request.fixed_compiler_target = false;
  request.kind = RequestKind::Ordinary;
  request.created_at_unix_ms = unix_time_millis();
  return request;
}

}  // namespace velmora::build_memory_admission
