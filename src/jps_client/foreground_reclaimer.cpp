/*
 * Tries to win host memory for a foreground Build and offers the tries to the broker wait as
 * BrokerMemoryReclamation steps. The variant in request_ picks the path: a claim goes through the
 * shared admission, a preparation request through its own demand. Both run their attempt on a
 * runtime worker, but the claim path waits for its end while the preparation path races it against
 * a stop. A claim's operating size can be retargeted between steps; a preparation's cannot.
 */
#include "jps_client/foreground_reclaimer.hpp"

#include <fmt/format.h>

#include <system_error>

#include "jps_state/exclusion_lease.hpp"
#include "jps_records/stop_preparation.hpp"
#include "rt/runtime.hpp"

namespace velmora::headless_jps {

using foreground_preparation_memory::ExcludedProjects;
using foreground_preparation_memory::ForegroundCapacityClaim;
using foreground_preparation_memory::ForegroundCapacityOutcome;
using foreground_preparation_memory::ForegroundPreparationRequest;

// The lease must cover the project root before a reclaimer is built, so a failed check returns
// only its text. The deadline may be empty here, since a claim can be tried without one.
std::expected<ForegroundBuildMemoryReclaimer, std::string> ForegroundBuildMemoryReclaimer::for_claim_with_admission(
    std::shared_ptr<const ForegroundCapacityAdmission> admission, const std::filesystem::path& project_root,
    const std::string& profile_digest, ForegroundCapacityClaim claim,
    const std::optional<std::filesystem::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& account_home) {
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
  if (const auto* preparation = std::get_if<ForegroundPreparationRequest>(&request_)) {
    return try_preparation_capacity_once(*preparation, excluded);
  }
  return try_claim_capacity_once(std::get<ForegroundCapacityClaim>(request_), excluded);
}

Result<ForegroundCapacityOutcome> ForegroundBuildMemoryReclaimer::try_claim_capacity_once(
    const ForegroundCapacityClaim& claim, const ExcludedProjects& excluded) const {
  // A failed preparation returns from here through TRY, before the marker is looked at or a worker
  // is started.
  auto attempt =
      TRY(admission_->prepare_capacity_attempt(claim, profile_digest_, project_root_, cancel_file_, excluded));
  // Looked at between preparation and start, so a marker that appeared while the attempt was being
  // prepared still prevents it from running.
  if (cancel_file_) {
    std::error_code error;
    const bool present = std::filesystem::exists(*cancel_file_, error);
    // A missing file sets no error, so an error here means that the marker could not be inspected,
    // and the attempt ends instead of going on uncancelled.
    if (error) return VelmoraError::io_errno(error.value());
    if (present) {
      return VelmoraError(VelmoraError::BuildCancelled{"Build was cancelled while waiting for host memory capacity"});
    }
  }
  // The worker owns everything it touches; a caller that stops waiting leaves it to finish its
  // one bounded attempt, whose result is then dropped.
  auto worker = rt::Runtime::current().blocking(std::move(attempt));
  // Neither a deadline nor an interrupt applies to this wait, so the calling thread is held until
  // the worker ends; the bound has to come from the attempt itself.
  auto outcome = worker.wait(rt::Deadline::never(), rt::Interrupt::none());
  if (auto* result = std::get_if<Result<ForegroundCapacityOutcome>>(&outcome)) return std::move(*result);
  return VelmoraError::message(
      fmt::format("foreground build-memory probe worker failed before completing its bounded attempt: {}",
                  "the worker ended without a result"));
}

// Hands the demand this reclaimer's own admission, root, digest and deadline to check against. It
// runs before each preparation attempt and again before a yield is written, so a demand bound to
// something else is refused at both points.
Status ForegroundBuildMemoryReclaimer::require_preparation_binding(
    const ForegroundPreparationRequest& preparation) const {
  // Whoever makes a preparation request binds a deadline with it.
  if (!deadline_) return VelmoraError::message("preparation deadline is missing");
  return preparation.demand->require_scheduler_binding(*admission_, project_root_, profile_digest_, *deadline_,
                                                       preparation.preload_stop);
}

Result<ForegroundCapacityOutcome> ForegroundBuildMemoryReclaimer::try_preparation_capacity_once(
    const ForegroundPreparationRequest& preparation, const ExcludedProjects& excluded) const {
  TRY(require_preparation_binding(preparation));
  // The attempt holds shares only, so a stop may leave it behind to finish on its own.
  auto attempt = rt::Runtime::current().blocking(
      [demand = preparation.demand, stop = preparation.preload_stop, excluded]() -> Result<ForegroundCapacityOutcome> {
        // The excluded projects are captured by value and the demand and stop as shares, so
        // nothing here refers to the caller's frame once this call has returned.
        return demand->try_capacity_once(excluded, stop);
      });
  auto raced = stop_preparation::await_capacity_or_stop<ForegroundCapacityOutcome>(*preparation.preload_stop,
                                                                                   std::move(attempt));
  // A stop that wins the race becomes an error, not a capacity outcome, so the caller cannot take
  // it for a finished attempt that found no room.
  if (std::holds_alternative<stop_preparation::CapacityStopped>(raced)) {
    return VelmoraError::message("preparation memory arbitration cancelled");
  }
  return std::move(std::get<Result<ForegroundCapacityOutcome>>(raced));
}

// A last check for preparation requests; a plain claim passes at once. The binding, an error from
// the demand and a busy owner each refuse the write. Busy is a refusal and not a wait, because the
// demand is only tried.
std::expected<void, std::string> ForegroundBuildMemoryReclaimer::require_preparation_before_yield_write() const {
  const auto* preparation = std::get_if<ForegroundPreparationRequest>(&request_);
  if (!preparation) return {};
  if (Status bound = require_preparation_binding(*preparation); !bound) return std::unexpected(bound.error().text());
  auto current = preparation->demand->try_require_current_for_scheduler(preparation->preload_stop);
  if (!current) return std::unexpected(current.error().text());
  if (!*current) return std::unexpected(std::string("preparation memory owner is busy; no broker yield was written"));
  return {};
}

// Checks come before the change, so a refused size leaves both the claim and the last observation
// as they were. An empty size is accepted and clears the operating claim.
std::expected<void, std::string> ForegroundBuildMemoryReclaimer::retarget_operating_physical_mebibytes(
    std::optional<std::uint64_t> operating) {
  auto* claim = std::get_if<ForegroundCapacityClaim>(&request_);
  if (!claim) return std::unexpected(std::string("preparation demand cannot be retargeted as an operating claim"));
  if (auto checked = check_operating_physical_claim(operating, claim->predicted_physical_claim_mebibytes); !checked) {
    return checked;
  }
  claim->operating_physical_claim_mebibytes = operating;
  // The held observation was made for the earlier size, so it is dropped along with it.
  last_capacity_observation.reset();
  return {};
}

// An operating claim may be absent, but when present it must be above zero and no larger than the
// complete claim, if that is known. With a complete claim of 4096, 4096 passes while 4097 and 0
// are refused; with no complete claim, 4097 passes.
std::expected<void, std::string> check_operating_physical_claim(std::optional<std::uint64_t> operating,
                                                                std::optional<std::uint64_t> complete) {
  if (!operating) return {};
  if (*operating == 0) {
    return std::unexpected(std::string("READY-broker memory wait returned a zero operating physical claim"));
  }
  if (complete && *operating > *complete) {
    return std::unexpected(fmt::format(
        "READY-broker memory wait returned an operating physical claim larger than its complete {} MiB claim",
        *complete));
  }
  return {};
}

// The public way in for every implementation: it refuses preparations and bad sizes first, then
// calls the protected hook that makes the change. An override can therefore count on a size that
// has passed the check against complete_claim_mebibytes().
Status BrokerMemoryReclamation::retarget_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes) {
  if (preparation()) return VelmoraError::message("preparation demand cannot be retargeted as an operating claim");
  if (auto checked = check_operating_physical_claim(mebibytes, complete_claim_mebibytes()); !checked) {
    return VelmoraError::message(std::move(checked.error()));
  }
  return retarget_checked_operating_physical_mebibytes(mebibytes);
}

namespace {

// Adapts one reclaimer, which it owns, to the step interface. It also remembers whether a retarget
// has succeeded, which affects only the stage named to the wait boundary.
class ReclaimerReclamation final : public BrokerMemoryReclamation {
 public:
  explicit ReclaimerReclamation(ForegroundBuildMemoryReclaimer reclaimer) : reclaimer_(std::move(reclaimer)) {}

  ReclamationStep reclaim_one_request_free_broker(const std::optional<std::filesystem::path>& cancel_marker,
                                                  std::optional<rt::Clock::time_point> deadline) override {
    // Once the broker's own claim was retargeted the yield serves its reacquisition.
    const char* stage = reacquiring_ ? "READY-broker memory reacquisition" : "foreground broker-memory reclamation";
    // The callback lets the pass ask the wait boundary while it works. Without a deadline it
    // answers ok at once and does not consult the cancel marker either.
    auto pass = reclaimer_.reclaim_one_request_free_broker([&]() -> Status {
      if (!deadline) return ok();
      return require_headless_jps_wait_boundary(cancel_marker, *deadline, stage);
    });
    if (!pass) return std::unexpected(std::move(pass.error()));
    // Release counts only when the pass has no diagnostic: capacity_released true with a
    // diagnostic set yields false in the second field, while the diagnostic itself is still passed
    // on.
    return ReclamationContinuation{pass->diagnostic, pass->capacity_released && !pass->diagnostic, pass->retry_now};
  }

 protected:
  // The reclaimer checks the claim against its own complete claim.
  Status retarget_checked_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes) override {
    if (auto retargeted = reclaimer_.retarget_operating_physical_mebibytes(mebibytes); !retargeted) {
      return VelmoraError::message(std::move(retargeted.error()));
    }
    // Reached only after the reclaimer accepted the size, so a refused retarget keeps the first
    // stage name. An accepted empty size sets it too.
    reacquiring_ = true;
    return ok();
  }
  // Read from the request itself, so the base class refusal and the reclaimer's own variant check
  // agree.
  bool preparation() const override {
    return std::holds_alternative<ForegroundPreparationRequest>(reclaimer_.request());
  }

 private:
  ForegroundBuildMemoryReclaimer reclaimer_;
  bool reacquiring_ = false;
};

// Reclaims nothing: each step returns a default continuation, whatever the marker or deadline, and
// an accepted retarget is not stored. The base class checks still run before that hook, so a zero
// size is refused here as well.
class StandInReclamation final : public BrokerMemoryReclamation {
 public:
  explicit StandInReclamation(bool preparation) : preparation_(preparation) {}
  ReclamationStep reclaim_one_request_free_broker(const std::optional<std::filesystem::path>&,
                                                  std::optional<rt::Clock::time_point>) override {
    return ReclamationContinuation{};
  }

 protected:
  Status retarget_checked_operating_physical_mebibytes(std::optional<std::uint64_t>) override { return ok(); }
  bool preparation() const override { return preparation_; }

 private:
  bool preparation_ = false;
};

}  // namespace

// Takes the reclaimer over by move; the returned object is then its sole owner.
std::unique_ptr<BrokerMemoryReclamation> reclamation_over(ForegroundBuildMemoryReclaimer reclaimer) {
  return std::make_unique<ReclaimerReclamation>(std::move(reclaimer));
}

// Applies the same lease check as for_claim_with_admission, so standing in for a reclaimer does
// not get round project ownership.
std::expected<std::unique_ptr<BrokerMemoryReclamation>, std::string> stand_in_reclamation_for_launch(
    const LaunchStatusInputs& launch, const build_accelerator::BuildAcceleratorOperationLease& lease,
    const std::optional<std::filesystem::path>& account_home) {
  if (auto owned = lease.require_project_root(launch.project_root, account_home); !owned) {
    return std::unexpected(owned.error().text());
  }
  // Made as a non-preparation, so a retarget gets past the first refusal and on to the size check.
  return std::make_unique<StandInReclamation>(false);
}

std::expected<std::unique_ptr<BrokerMemoryReclamation>, std::string> stand_in_reclamation_for_claim(
    const std::filesystem::path& project_root, const build_accelerator::BuildAcceleratorOperationLease& lease,
    const std::optional<std::filesystem::path>& account_home) {
  if (auto owned = lease.require_project_root(project_root, account_home); !owned) {
    return std::unexpected(owned.error().text());
  }
  // Made as a preparation, so the base class refuses every retarget, even one with an empty size.
  return std::make_unique<StandInReclamation>(true);
}

}  // namespace velmora::headless_jps
