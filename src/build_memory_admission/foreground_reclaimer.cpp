/*
 * Connects the admission's capacity attempts to the outcome type that a foreground reclaimer works
 * with. A claim becomes one reservation request inside a callable, and each call of it makes one
 * attempt; a preparation demand is probed through its managed counterpart. Both routes end in the
 * same translation of the attempt. A launch is first resolved to a plan, reduced to a claim, and
 * then follows the path for claims.
 */
#include "build_memory_admission/foreground_reclaimer.hpp"

#include <vector>

#include "build_memory_admission/foreground.hpp"

namespace velmora::build_memory_admission {

namespace fpm = headless_jps::foreground_preparation_memory;

namespace {

fpm::ForegroundCapacityOutcome outcome_of(const BuildMemoryForegroundCapacityAttempt& attempt) {
  using Kind = BuildMemoryForegroundCapacityAttempt::Kind;
  fpm::ForegroundCapacityOutcome outcome;
  switch (attempt.kind) {
    case Kind::Available:
      outcome.kind = fpm::ForegroundCapacityOutcome::Kind::Available;
      break;
    case Kind::Busy:
    // Neither a busy lock nor a changed registry says whether the claim fits, so both become
    // Undecided. Reporting a shortfall here would suggest that other projects have to yield memory
    // without any evidence for it.
    case Kind::RegistryChanged:
      outcome.kind = fpm::ForegroundCapacityOutcome::Kind::Undecided;
      break;
    case Kind::Unavailable:
      outcome.kind = fpm::ForegroundCapacityOutcome::Kind::Shortfall;
      // A shortfall without capacity details is still a shortfall, only with no description and no
      // candidates.
      if (attempt.capacity) {
        outcome.description = attempt.capacity->reason;
        for (const auto& candidate : attempt.capacity->candidates) {
          outcome.candidates.push_back({candidate.project_root, candidate.claim_mebibytes});
        }
      }
      break;
  }
  return outcome;
}

}  // namespace

Result<fpm::CapacityAttempt> AdmissionForegroundCapacity::prepare_capacity_attempt(
    const fpm::ForegroundCapacityClaim& claim, const std::string& profile_digest,
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_file,
    const fpm::ExcludedProjects& excluded) const {
  // Initialised by position, so the order must follow the members of WorkloadClaim; two swapped
  // MiB amounts could compile unnoticed.
  const WorkloadClaim workload{claim.host_total_mebibytes, claim.heap_mebibytes,
                               claim.predicted_physical_claim_mebibytes, claim.operating_physical_claim_mebibytes,
                               claim.predicted_windows_commit_claim_mebibytes};
  // Built once, ahead of the callable, so an error in the request surfaces here and not in a later
  // probe.
  ReservationRequest request =
      TRY(admission_.foreground_capacity_request(workload, profile_digest, project_root, cancel_file));
  std::vector<std::string> exclusions;
  for (const auto& root : excluded) exclusions.push_back(root.native());
  // Everything is captured by value and `this` is not captured, so a call does not reach back
  // through this object. The enforcement mode is fixed at this point too: each call of the
  // callable takes the same branch.
  return fpm::CapacityAttempt(
      [store = admission_.store(), identity = admission_.identity(), telemetry = admission_.telemetry(),
       marker = cancel_file, request = std::move(request), exclusions = std::move(exclusions),
       enforcement = admission_.capacity_enforcement()]() -> Result<fpm::ForegroundCapacityOutcome> {
        const BuildMemoryForegroundCapacityAttempt attempt =
            enforcement
                ? TRY(try_foreground_capacity_attempt(*store, request, marker, exclusions, *identity, *telemetry))
                : TRY(try_foreground_capacity_without_enforcement(*store, request, marker, *identity));
        return outcome_of(attempt);
      });
}

Status AdmissionPreparationDemand::require_scheduler_binding(const headless_jps::ForegroundCapacityAdmission& admission,
                                                             const std::filesystem::path& project_root,
                                                             const std::string& profile_digest,
                                                             rt::Clock::time_point deadline,
                                                             const fpm::PreloadStopFlag& preload_stop) const {
  const auto* host = dynamic_cast<const AdmissionForegroundCapacity*>(&admission);
  if (!host) {
    // The demand's own state is asked first, so an error about an inactive demand takes precedence
    // over the mismatch message. The mismatch is returned even when the demand is active.
    TRY(demand_->require_active(*preload_stop));
    return VelmoraError::message("preparation memory demand belongs to another scheduler invocation");
  }
  return demand_->require_scheduler_binding(host->admission(), project_root.native(), profile_digest, deadline,
                                            *preload_stop);
}

Result<bool> AdmissionPreparationDemand::try_require_current_for_scheduler(
    const fpm::PreloadStopFlag& preload_stop) const {
  return demand_->try_require_current_for_scheduler(*preload_stop);
}

Result<fpm::ForegroundCapacityOutcome> AdmissionPreparationDemand::try_capacity_once(
    const fpm::ExcludedProjects& excluded, const fpm::PreloadStopFlag& preload_stop) const {
  std::vector<std::string> exclusions;
  for (const auto& root : excluded) exclusions.push_back(root.native());
  const auto attempt = TRY(ManagedPreparationDemand::try_capacity_once_async(demand_, preload_stop, exclusions));
  // An empty attempt holds no verdict, so it turns into a default outcome without candidates
  // rather than an error.
  if (!attempt) return fpm::ForegroundCapacityOutcome{};
  return outcome_of(*attempt);
}

std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> foreground_reclaimer_for_claim(
    const std::filesystem::path& project_root, const std::string& profile_digest, fpm::ForegroundCapacityClaim claim,
    const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& account_home) {
  // The lease is proved before the admission is opened, so a caller whose lease does not cover
  // this project root gets no further. Errors are reduced to their text because the return type
  // carries only a string.
  if (auto owned = lease.require_project_root(project_root, account_home); !owned) {
    return std::unexpected(owned.error().text());
  }
  auto admission = BuildMemoryAdmission::app_local(true);
  if (!admission) return std::unexpected(admission.error().text());
  return headless_jps::ForegroundBuildMemoryReclaimer::for_claim_with_admission(
      std::make_shared<AdmissionForegroundCapacity>(std::move(*admission)), project_root, profile_digest, claim,
      cancel_file, lease, deadline, account_home);
}

fpm::ForegroundCapacityClaim foreground_launch_claim(const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan) {
  // A plan with a peak of 6144 and a largest heap of 4096 gives physical 6144, commit 6144 and
  // heap 4096. The operating claim is left at its default, since the plan's peak already serves as
  // the full claim.
  fpm::ForegroundCapacityClaim claim;
  claim.predicted_windows_commit_claim_mebibytes = plan.claim.predicted_peak_mebibytes;
  claim.host_total_mebibytes = plan.host_physical_mebibytes;
  claim.heap_mebibytes = plan.claim.largest_heap_mebibytes;
  claim.predicted_physical_claim_mebibytes = plan.claim.predicted_peak_mebibytes;
  return claim;
}

std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> foreground_reclaimer_for_launch(
    const headless_jps::BuildMainHeapLaunch& launch, const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const build_memory_policy::PlanSeams& seams, const std::optional<std::filesystem::path>& account_home) {
  // Enforcement is requested here just as it is for the admission opened later, so plan and
  // admission work in the same mode. The digest and the claim passed on come from this one plan
  // and therefore belong together.
  auto plan = headless_jps::resolve_headless_build_memory_plan(launch, true, seams);
  if (!plan) return std::unexpected(plan.error().text());
  return foreground_reclaimer_for_claim(launch.project_root, plan->profile_digest, foreground_launch_claim(*plan),
                                        cancel_file, lease, deadline, account_home);
}

}  // namespace velmora::build_memory_admission
