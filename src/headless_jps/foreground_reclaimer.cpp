/*
 * Ties a memory claim to a project once the operation lease is confirmed, then runs single
 * capacity attempts for it on a blocking worker. The factory stores the inputs, try_capacity_once
 * builds each attempt from them, and retargeting changes the operating claim inside the shared
 * request_, so it affects attempts prepared afterwards.
 */
#include "headless_jps/foreground_reclaimer.hpp"

#include <fmt/format.h>

#include <system_error>

#include "rt/runtime.hpp"

namespace velmora::headless_jps {

using foreground_preparation_memory::ExcludedProjects;
using foreground_preparation_memory::ForegroundCapacityOutcome;

std::expected<ForegroundBuildMemoryReclaimer, std::string> ForegroundBuildMemoryReclaimer::for_claim_with_admission(
    std::shared_ptr<const ForegroundCapacityAdmission> admission, const std::filesystem::path& project_root,
    const std::string& profile_digest, foreground_preparation_memory::ForegroundCapacityRequest claim,
    const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& account_home) {
  // The lease is checked before anything is stored, so a caller whose lease does not cover this
  // root gets the error text and no reclaimer.
  if (auto owned = lease.require_project_root(project_root, account_home); !owned) {
    return std::unexpected(owned.error().text());
  }
  ForegroundBuildMemoryReclaimer reclaimer;
  reclaimer.request_ = claim;
  reclaimer.project_root_ = project_root;
  reclaimer.profile_digest_ = profile_digest;
  reclaimer.cancel_file_ = cancel_file;
  reclaimer.admission_ = std::move(admission);
  reclaimer.deadline_ = deadline;
  reclaimer.account_home_ = account_home;
  return reclaimer;
}

Result<ForegroundCapacityOutcome> ForegroundBuildMemoryReclaimer::try_capacity_once(
    const ExcludedProjects& excluded) const {
  // The attempt is prepared on the calling thread, before the cancel check; if that check stops
  // the call, the prepared attempt is discarded without being run.
  auto attempt =
      TRY(admission_->prepare_capacity_attempt(request_, profile_digest_, project_root_, cancel_file_, excluded));
  if (cancel_file_) {
    std::error_code error;
    const bool present = std::filesystem::exists(*cancel_file_, error);
    // A missing marker sets no error and means the build goes on. Other lookup failures are
    // returned, so an unreadable location is not mistaken for an absent marker.
    if (error) return VelmoraError::io_errno(error.value());
    if (present) {
      return VelmoraError(VelmoraError::BuildCancelled{"Build was cancelled while waiting for host memory capacity"});
    }
  }
  // The worker owns everything it touches; a caller that stops waiting leaves it to finish its
  // one bounded attempt, whose result is then dropped.
  auto worker = rt::Runtime::current().blocking(std::move(attempt));
  // This wait has neither a time limit nor an interrupt, so the calling thread stays here until
  // the worker ends.
  auto outcome = worker.wait(rt::Deadline::never(), rt::Interrupt::none());
  if (auto* result = std::get_if<Result<ForegroundCapacityOutcome>>(&outcome)) return std::move(*result);
  return VelmoraError::message(
      fmt::format("foreground build-memory probe worker failed before completing its bounded attempt: {}",
                  "the worker ended without a result"));
}

std::expected<void, std::string> ForegroundBuildMemoryReclaimer::retarget_operating_physical_mebibytes(
    std::optional<std::uint64_t> operating) {
  // An empty value passes both checks and clears the operating claim, whereas an explicit zero is
  // refused.
  if (operating && *operating == 0) {
    return std::unexpected(std::string("READY-broker memory wait returned a zero operating physical claim"));
  }
  // The complete claim is an inclusive upper limit: with 4096 MiB, 4096 is accepted and 4097
  // refused. A refusal leaves request_ and the last observation unchanged.
  if (operating && *operating > request_.predicted_physical_claim_mebibytes) {
    return std::unexpected(fmt::format(
        "READY-broker memory wait returned an operating physical claim larger than its complete {} MiB claim",
        request_.predicted_physical_claim_mebibytes));
  }
  request_.operating_physical_claim_mebibytes = operating;
  // The held observation was left from before the change, so it is dropped together with the
  // former operating claim.
  last_capacity_observation.reset();
  return {};
}

}  // namespace velmora::headless_jps
