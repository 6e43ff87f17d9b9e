/*
 * Translates a build broker's plan, identity and compiler binding into calls on the host
 * admission, and turns the answers back into broker claim attempts. A broker first acquires a
 * supervised reservation, can suspend the claim bound to a compiler and take it again with a
 * single attempt, and settles once its children have ended. Only the held admission object carries
 * state; the rest is conversion. Two outcomes are told apart by the wording of the admission's
 * error text, so that wording is part of the contract here.
 */
#include "build_memory_admission/broker_memory_registry.hpp"

#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/capacity.hpp"

namespace velmora::build_memory_admission {

namespace {

ProcessBinding process_binding(const headless_jps::DurableProcessIdentity& process) {
  return {process.pid, process.process_instance_id};
}

BuildMemoryCompilerBinding compiler_binding(const headless_jps::BuildMemoryCompilerBinding& compiler) {
  return {compiler.maximum_heap_mebibytes, compiler.process.pid, compiler.process.process_instance_id};
}

// The registry's refusal of a one-shot reuse whose record is not this exact READY compiler's.
constexpr std::string_view kNotTheCleanReadyClaim =
    "is not the clean exact READY broker/compiler claim required for one-shot reuse";

// Either half may be empty: without a reservation the attempt keeps its default one, and the
// capacity observation still travels along so the broker can see why nothing was granted.
headless_jps::BrokerClaimAttempt from_one_shot(OneShotAdmission admission) {
  headless_jps::BrokerClaimAttempt attempt;
  if (admission.reservation) {
    attempt.reservation = std::make_shared<BuildMemoryReservation>(std::move(*admission.reservation));
  }
  attempt.capacity_observation = std::move(admission.capacity_observation);
  return attempt;
}

}  // namespace

WorkloadClaim broker_workload_claim(const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan,
                                    std::optional<std::uint64_t> operating_physical_claim_mebibytes) {
  // The predicted peak fills both the physical and the commit claim. A plan with a 4096 MiB heap
  // and a 6144 MiB peak claims 6144 for each, and the operating claim stays absent unless the
  // caller passes one.
  return {plan.host_physical_mebibytes, plan.claim.largest_heap_mebibytes, plan.claim.predicted_peak_mebibytes,
          operating_physical_claim_mebibytes, plan.claim.predicted_peak_mebibytes};
}

void AdmissionBrokerMemoryRegistry::set_capacity_enforcement(bool on) { admission_.set_capacity_enforcement(on); }

Result<headless_jps::BrokerClaimAttempt> AdmissionBrokerMemoryRegistry::acquire_for_supervisor(
    const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan, const headless_jps::BrokerClaimIdentity& identity,
    const std::optional<headless_jps::BuildMemoryCompilerBinding>& compiler, rt::Clock::time_point deadline) const {
  const WorkloadClaim claim = broker_workload_claim(plan);
  // Checked before the admission is called, so a malformed claim fails at once with its own
  // message instead of using up the deadline.
  TRY(validate_candidate_claim_with_capacity_enforcement(claim, admission_.capacity_enforcement()));
  std::optional<BuildMemoryCompilerBinding> bound;
  if (compiler) bound = compiler_binding(*compiler);
  auto reservation = admission_.acquire_or_reuse_for_supervisor_with_optional_claim(
      claim.heap_mebibytes, admission_.claim_accounting_budget(claim), process_binding(identity.supervisor), bound,
      identity.project_root, identity.profile_digest, std::nullopt, deadline, false, claim);
  if (!reservation) {
    // The slice ended without admission (its text may carry the last capacity observation).
    if (reservation.error().text().starts_with(kAdmissionDeadlineText)) return headless_jps::BrokerClaimAttempt{};
    // Any other failure is a real error; running out of time above is an empty attempt, which lets
    // the broker go on to another slice.
    return std::move(reservation).error();
  }
  return headless_jps::BrokerClaimAttempt{std::make_shared<BuildMemoryReservation>(std::move(*reservation)),
                                          std::nullopt};
}

Result<headless_jps::BrokerClaimAttempt> AdmissionBrokerMemoryRegistry::try_acquire_bound_claim_once(
    const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan, const headless_jps::BrokerClaimIdentity& identity,
    const headless_jps::BuildMemoryCompilerBinding& compiler, std::optional<std::uint64_t> operating_peak_mebibytes,
    const std::optional<std::filesystem::path>& cancel_marker, rt::Clock::time_point deadline) const {
  auto once = admission_.try_acquire_bound_claim_once(
      broker_workload_claim(plan, operating_peak_mebibytes), process_binding(identity.supervisor),
      compiler_binding(compiler), identity.project_root, identity.profile_digest, cancel_marker, deadline, nullptr);
  if (!once) {
    // The phrase is searched for anywhere in the text, since the registry may put details around
    // it. If the registry's wording changed, the error would pass through untranslated and the
    // broker would no longer recognise another generation's reservation.
    if (once.error().text().find(kNotTheCleanReadyClaim) != std::string::npos) {
      return VelmoraError::message(std::string(headless_jps::kReservationOfAnotherGeneration));
    }
    return std::move(once).error();
  }
  return from_one_shot(std::move(*once));
}

Status AdmissionBrokerMemoryRegistry::suspend_bound_supervisor_claim(
    const headless_jps::BrokerClaimIdentity& identity, const headless_jps::BuildMemoryCompilerBinding& compiler) const {
  // The profile digest goes before the project root here and in the settlement below, the reverse
  // of the acquire calls above.
  return admission_.suspend_bound_supervisor_claim(identity.profile_digest, identity.project_root,
                                                   identity.supervisor.pid, identity.supervisor.process_instance_id,
                                                   compiler_binding(compiler));
}

Status AdmissionBrokerMemoryRegistry::settle_supervisor_after_children_terminal(
    const headless_jps::BrokerClaimIdentity& identity) const {
  // No compiler is passed: the claim is found by key and by the supervisor's pid together with its
  // instance id.
  return admission_.settle_supervisor_after_children_terminal(
      identity.profile_digest, identity.project_root, identity.supervisor.pid, identity.supervisor.process_instance_id);
}

Result<std::shared_ptr<headless_jps::BrokerMemoryRegistry>> open_app_local_broker_memory_registry() {
  auto admission = TRY(BuildMemoryAdmission::app_local());
  return std::shared_ptr<headless_jps::BrokerMemoryRegistry>(
      std::make_shared<AdmissionBrokerMemoryRegistry>(std::move(admission)));
}

}  // namespace velmora::build_memory_admission
