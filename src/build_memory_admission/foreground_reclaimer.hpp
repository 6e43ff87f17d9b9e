#pragma once
// The host build-memory admission behind a foreground build's memory reclaimer, the managed
// preparation demand behind its preparation request, and the reclaimer's constructors that open
// the admission: for a claim, and for a broker launch's plan.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/managed_preparation.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_client/foreground_reclaimer.hpp"

namespace velmora::build_memory_admission {

// One foreground capacity attempt per probe, over the admission's registry and observers: the
// claim-aware attempt with capacity enforcement (listing candidates outside the excluded
// projects), the owner checks alone without it.
class AdmissionForegroundCapacity final : public headless_jps::ForegroundCapacityAdmission {
 public:
  explicit AdmissionForegroundCapacity(BuildMemoryAdmission admission) : admission_(std::move(admission)) {}
  Result<headless_jps::foreground_preparation_memory::CapacityAttempt> prepare_capacity_attempt(
      const headless_jps::foreground_preparation_memory::ForegroundCapacityClaim& claim,
      const std::string& profile_digest, const std::filesystem::path& project_root,
      const std::optional<std::filesystem::path>& cancel_file,
      const headless_jps::foreground_preparation_memory::ExcludedProjects& excluded) const override;

  const BuildMemoryAdmission& admission() const noexcept { return admission_; }

 private:
  BuildMemoryAdmission admission_;
};

// A managed preparation demand as a reclaimer's preparation request holds it; the preload-stop
// flag is the demand's cancellation. A reclaimer whose admission is not an
// `AdmissionForegroundCapacity` belongs to another scheduler invocation.
class AdmissionPreparationDemand final : public headless_jps::foreground_preparation_memory::PreparationDemand {
 public:
  explicit AdmissionPreparationDemand(std::shared_ptr<const ManagedPreparationDemand> demand)
      : demand_(std::move(demand)) {}
  Status require_scheduler_binding(
      const headless_jps::ForegroundCapacityAdmission& admission, const std::filesystem::path& project_root,
      const std::string& profile_digest, rt::Clock::time_point deadline,
      const headless_jps::foreground_preparation_memory::PreloadStopFlag& preload_stop) const override;
  Result<bool> try_require_current_for_scheduler(
      const headless_jps::foreground_preparation_memory::PreloadStopFlag& preload_stop) const override;
  // A probe of the demand already running elsewhere is no decision this time.
  Result<headless_jps::foreground_preparation_memory::ForegroundCapacityOutcome> try_capacity_once(
      const headless_jps::foreground_preparation_memory::ExcludedProjects& excluded,
      const headless_jps::foreground_preparation_memory::PreloadStopFlag& preload_stop) const override;

 private:
  std::shared_ptr<const ManagedPreparationDemand> demand_;
};

// Proves the lease, opens the app-local admission (capacity enforcement on) and binds the claim.
std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> foreground_reclaimer_for_claim(
    const std::filesystem::path& project_root, const std::string& profile_digest,
    headless_jps::foreground_preparation_memory::ForegroundCapacityClaim claim,
    const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

// The claim of a broker launch's plan: its full admission claim as the complete and the commit
// claim, its heap term and its host, with no operating claim.
headless_jps::foreground_preparation_memory::ForegroundCapacityClaim foreground_launch_claim(
    const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan);
// Resolves the launch's plan with capacity enforcement (its text unchanged on failure), then as
// for a claim with the plan's digest.
std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> foreground_reclaimer_for_launch(
    const headless_jps::BuildMainHeapLaunch& launch, const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const build_memory_policy::PlanSeams& seams = {},
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::build_memory_admission
