#include "headless_jps/foreground_reclaimer.hpp"

#include <fmt/format.h>

namespace velmora::headless_jps {

std::expected<ForegroundBuildMemoryReclaimer, std::string> ForegroundBuildMemoryReclaimer::for_launch(
    const LaunchStatusInputs& launch, const std::optional<std::filesystem::path>&,
    const build_accelerator::BuildAcceleratorOperationLease& lease, rt::Clock::time_point,
    const std::optional<std::filesystem::path>& account_home) {
  if (auto owned = lease.require_project_root(launch.project_root, account_home); !owned) {
    return std::unexpected(owned.error().text());
  }
  return ForegroundBuildMemoryReclaimer(nullptr, false);
}

std::expected<ForegroundBuildMemoryReclaimer, std::string> ForegroundBuildMemoryReclaimer::for_claim(
    const std::filesystem::path& project_root, const build_accelerator::BuildAcceleratorOperationLease& lease) {
  if (auto owned = lease.require_project_root(project_root); !owned) return std::unexpected(owned.error().text());
  return ForegroundBuildMemoryReclaimer(nullptr, true);
}

ForegroundBuildMemoryReclaimer ForegroundBuildMemoryReclaimer::with(
    std::unique_ptr<BrokerMemoryReclamation> reclamation, bool preparation) {
  return ForegroundBuildMemoryReclaimer(std::move(reclamation), preparation);
}

Status ForegroundBuildMemoryReclaimer::retarget_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes) {
  if (preparation_) return VelmoraError::message("preparation demand cannot be retargeted as an operating claim");
  if (!mebibytes) return ok();  // the waiting admission named no operating claim: the complete one stands
  if (*mebibytes == 0)
    return VelmoraError::message("READY-broker memory wait returned a zero operating physical claim");
  if (!reclamation_) return ok();
  if (const auto complete = reclamation_->complete_claim_mebibytes(); complete && *mebibytes > *complete) {
    return VelmoraError::message(fmt::format(
        "READY-broker memory wait returned an operating physical claim larger than its complete {} MiB claim",
        *complete));
  }
  return reclamation_->retarget_operating_physical_mebibytes(*mebibytes);
}

ReclamationStep ForegroundBuildMemoryReclaimer::reclaim_one_request_free_broker(
    const std::optional<std::filesystem::path>& cancel_marker, std::optional<rt::Clock::time_point> deadline) {
  if (!reclamation_) return ReclamationContinuation{};
  return reclamation_->reclaim_one_request_free_broker(cancel_marker, deadline);
}

Result<bool> ForegroundBuildMemoryReclaimer::reclaim_one_request_free_broker() {
  if (!reclamation_) return false;
  auto step = reclamation_->reclaim_one_request_free_broker(std::nullopt, std::nullopt);
  if (!step) return VelmoraError::message(std::move(step.error()));
  return step->retry_at_once;
}

}  // namespace velmora::headless_jps
