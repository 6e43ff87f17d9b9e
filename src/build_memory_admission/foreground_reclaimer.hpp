#pragma once
// The host build-memory admission behind a foreground build's memory reclaimer, and the
// reclaimer's constructors that open it: for a claim, and for a broker launch's plan.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "build_memory_admission/admission.hpp"
#include "headless_jps/build_memory_plan.hpp"
#include "headless_jps/foreground_reclaimer.hpp"

namespace velmora::build_memory_admission {

// One foreground capacity attempt per probe, over the admission's registry and observers: the
// claim-aware attempt with capacity enforcement (listing candidates outside the excluded
// projects), the owner checks alone without it.
class AdmissionForegroundCapacity final : public headless_jps::ForegroundCapacityAdmission {
 public:
  explicit AdmissionForegroundCapacity(BuildMemoryAdmission admission) : admission_(std::move(admission)) {}
  Result<headless_jps::foreground_preparation_memory::CapacityAttempt> prepare_capacity_attempt(
      const headless_jps::foreground_preparation_memory::ForegroundCapacityRequest& claim,
      const std::string& profile_digest, const std::filesystem::path& project_root,
      const std::optional<std::filesystem::path>& cancel_file,
      const headless_jps::foreground_preparation_memory::ExcludedProjects& excluded) const override;

 private:
  BuildMemoryAdmission admission_;
};

// Proves the lease, opens the app-local admission (capacity enforcement on) and binds the claim.
std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> foreground_reclaimer_for_claim(
    const std::filesystem::path& project_root, const std::string& profile_digest,
    headless_jps::foreground_preparation_memory::ForegroundCapacityRequest claim,
    const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

// The claim of a broker launch's plan: its full admission claim as the complete and the commit
// claim, its heap term and its host, with no operating claim.
headless_jps::foreground_preparation_memory::ForegroundCapacityRequest foreground_launch_claim(
    const headless_jps::ResolvedHeadlessBuildMemoryPlan& plan);
// Resolves the launch's plan with capacity enforcement (its text unchanged on failure), then as
// for a claim with the plan's digest.
std::expected<headless_jps::ForegroundBuildMemoryReclaimer, std::string> foreground_reclaimer_for_launch(
    const headless_jps::BuildMainHeapLaunch& launch, const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const build_memory_policy::PlanSeams& seams = {},
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::build_memory_admission
