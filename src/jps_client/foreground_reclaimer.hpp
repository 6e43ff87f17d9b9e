#pragma once
// What a foreground build holds while it waits for host build memory: its request (a claim, or
// a managed preparation's demand), project, profile digest, cancel marker and deadline, bound to
// the host build-memory admission, and the state of the passes that ask request-free brokers of
// other projects to give memory back. The capacity probe makes one bounded attempt on a blocking
// worker and changes nothing; retargeting shrinks a claim to the operating size a READY broker
// reports.
//
// The admission and the demand live in a module above this one, so the reclaimer holds them
// through `ForegroundCapacityAdmission` and `PreparationDemand`; build_memory_admission supplies
// the host's.
//
// A foreground Build's broker delivery loop asks for memory through `BrokerMemoryReclamation`,
// one step at a time while its broker preloads or its admission waits: over a reclaimer when the
// caller could open the admission, else a stand-in that checks the claim and releases nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_records/launch_inputs.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {
class ForegroundCapacityAdmission;
}  // namespace velmora::headless_jps

namespace velmora::headless_jps::foreground_preparation_memory {

// A candidate build-memory claim, all MiB: the claim request of a foreground build.
struct ForegroundCapacityClaim {
  std::optional<std::uint64_t> operating_physical_claim_mebibytes;
  std::optional<std::uint64_t> predicted_windows_commit_claim_mebibytes;
  std::uint64_t host_total_mebibytes = 0;
  std::uint64_t heap_mebibytes = 0;
  std::uint64_t predicted_physical_claim_mebibytes = 0;  // the complete claim
  friend bool operator==(const ForegroundCapacityClaim&, const ForegroundCapacityClaim&) = default;
};

struct ForegroundReclamationCandidate {
  std::filesystem::path project_root;
  std::uint64_t claim_mebibytes = 0;
  friend bool operator==(const ForegroundReclamationCandidate&, const ForegroundReclamationCandidate&) = default;
};

// One probe's answer: the claim fits now; no decision this time (a busy registry, no complete
// observation, or one the registry no longer matches); or a shortfall, with the admission's
// description and the brokers of other projects that could yield.
struct ForegroundCapacityOutcome {
  enum class Kind : std::uint8_t { Available, Undecided, Shortfall };
  Kind kind = Kind::Undecided;
  std::string description;                                 // Shortfall only
  std::vector<ForegroundReclamationCandidate> candidates;  // Shortfall only
  friend bool operator==(const ForegroundCapacityOutcome&, const ForegroundCapacityOutcome&) = default;
};

// The excluded projects of one attempt, in order.
using ExcludedProjects = std::set<std::filesystem::path>;

// One bounded attempt, self-contained: it holds owned copies and shared handles only, so it may
// run on a blocking worker after its creator is gone.
using CapacityAttempt = std::move_only_function<Result<ForegroundCapacityOutcome>()>;

// Set once, by the broker's preload, when it stops.
using PreloadStopFlag = std::shared_ptr<const std::atomic<bool>>;

// A managed preparation demand as the reclaimer uses it: the admission module above this one
// supplies it. Every call also fails once the demand was revoked, the preload stopped or the
// demand's deadline passed.
class PreparationDemand {
 public:
  virtual ~PreparationDemand() = default;
  // "preparation memory demand belongs to another scheduler invocation" unless the demand was
  // made for this admission, project root, digest and deadline.
  virtual Status require_scheduler_binding(const ForegroundCapacityAdmission& admission,
                                           const std::filesystem::path& project_root, const std::string& profile_digest,
                                           rt::Clock::time_point deadline,
                                           const PreloadStopFlag& preload_stop) const = 0;
  // Never waits for a lock: true when the demand's record is the current one, false when the
  // registry is busy elsewhere.
  virtual Result<bool> try_require_current_for_scheduler(const PreloadStopFlag& preload_stop) const = 0;
  // The demand's own single capacity attempt; blocks until it ends.
  virtual Result<ForegroundCapacityOutcome> try_capacity_once(const ExcludedProjects& excluded,
                                                              const PreloadStopFlag& preload_stop) const = 0;
};

// The preparation request of a foreground build: shares of the demand and of its preload's stop
// flag.
struct ForegroundPreparationRequest {
  std::shared_ptr<const PreparationDemand> demand;
  PreloadStopFlag preload_stop;
  friend bool operator==(const ForegroundPreparationRequest&, const ForegroundPreparationRequest&) = default;
};

using ForegroundCapacityRequest = std::variant<ForegroundCapacityClaim, ForegroundPreparationRequest>;

}  // namespace velmora::headless_jps::foreground_preparation_memory

namespace velmora::headless_jps {

// The host build-memory admission as the reclaimer uses it.
class ForegroundCapacityAdmission {
 public:
  virtual ~ForegroundCapacityAdmission() = default;
  // Builds the reservation request of the claim (the claim, the digest's form, the root's
  // canonical form and bound, the marker's absoluteness and a first cancellation check fail
  // here) and gives the attempt that checks it against the host.
  virtual Result<foreground_preparation_memory::CapacityAttempt> prepare_capacity_attempt(
      const foreground_preparation_memory::ForegroundCapacityClaim& claim, const std::string& profile_digest,
      const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_file,
      const foreground_preparation_memory::ExcludedProjects& excluded) const = 0;
};

// What one reclamation pass tells its caller: why a competing broker kept its memory (at most
// one text), whether a broker gave memory back or durably began stopping, and whether to try
// admission again at once.
struct ForegroundReclamationPass {
  std::optional<std::string> diagnostic;
  bool capacity_released = false;
  bool retry_now = false;
  friend bool operator==(const ForegroundReclamationPass&, const ForegroundReclamationPass&) = default;
};

// A yield that was dispatched and whose settlement is still awaited.
struct ForegroundPendingBrokerSettlement {
  std::filesystem::path project_root;
  ExpectedBrokerEndpoint broker_endpoint;
  rt::Clock::time_point settlement_deadline;
};

class ForegroundBuildMemoryReclaimer {
 public:
  // Binds an opened admission after proving the lease is this project's ("Build Accelerator
  // foreground operation lease does not belong to the requested project"); the admission is
  // released on failure. `account_home` names the leases' account (the effective one when empty).
  static std::expected<ForegroundBuildMemoryReclaimer, std::string> for_claim_with_admission(
      std::shared_ptr<const ForegroundCapacityAdmission> admission, const std::filesystem::path& project_root,
      const std::string& profile_digest, foreground_preparation_memory::ForegroundCapacityClaim claim,
      const std::optional<std::filesystem::path>& cancel_file,
      const build_accelerator::BuildAcceleratorOperationLease& lease, std::optional<rt::Clock::time_point> deadline,
      const std::optional<std::filesystem::path>& account_home = std::nullopt);

  ForegroundBuildMemoryReclaimer(ForegroundBuildMemoryReclaimer&&) noexcept = default;
  ForegroundBuildMemoryReclaimer& operator=(ForegroundBuildMemoryReclaimer&&) noexcept = default;
  ForegroundBuildMemoryReclaimer(const ForegroundBuildMemoryReclaimer&) = delete;
  ForegroundBuildMemoryReclaimer& operator=(const ForegroundBuildMemoryReclaimer&) = delete;

  // One bounded attempt on a blocking worker; the reclaimer is read, never changed. For a claim, a
  // cancel marker present at the start fails with BuildCancelled ("Build was cancelled while
  // waiting for host memory capacity") and starts no worker. For a preparation, the demand must
  // belong to this reclaimer's admission, project, digest and deadline; its one attempt then
  // races the preload's stop, which wins ("preparation memory arbitration cancelled") whenever it
  // is seen first.
  Result<foreground_preparation_memory::ForegroundCapacityOutcome> try_capacity_once(
      const foreground_preparation_memory::ExcludedProjects& excluded) const;

  // One pass: probe, follow up pending settlements, pick at most one candidate of another project,
  // take its operation lease, probe again under it and ask its broker to yield. Never loops over
  // candidates and never waits for a broker to stop. Errors are the boundaries' and the probes'.
  // The yield is written only once `pre_write_check` and then
  // `require_preparation_before_yield_write` passed.
  std::expected<ForegroundReclamationPass, std::string> reclaim_one_request_free_broker(
      const std::function<Status()>& pre_write_check);

  // The last gate before a yield is written. A claim passes. A preparation needs its deadline
  // ("preparation deadline is missing"), its scheduler binding, and its record current right now:
  // a registry locked elsewhere fails with "preparation memory owner is busy; no broker yield
  // was written". Never waits.
  std::expected<void, std::string> require_preparation_before_yield_write() const;

  // Sets the claim's operating size (none: the full claim again) and forgets the last
  // observation; refuses a preparation, 0 and a size above the complete claim, changing nothing.
  std::expected<void, std::string> retarget_operating_physical_mebibytes(std::optional<std::uint64_t> operating);

  const foreground_preparation_memory::ForegroundCapacityRequest& request() const noexcept { return request_; }
  const std::filesystem::path& project_root() const noexcept { return project_root_; }
  const std::string& profile_digest() const noexcept { return profile_digest_; }
  const std::optional<std::filesystem::path>& cancel_file() const noexcept { return cancel_file_; }
  std::optional<rt::Clock::time_point> deadline() const noexcept { return deadline_; }

  // The reclamation passes' state.
  std::optional<std::string> last_capacity_observation;
  std::optional<std::filesystem::path> reclamation_cursor;
  std::set<std::filesystem::path> attempted_projects;
  std::map<std::filesystem::path, ForegroundPendingBrokerSettlement> pending_settlements;

 private:
  friend struct ForegroundReclaimerTestAccess;  // gives tests a preparation request
  ForegroundBuildMemoryReclaimer() = default;

  Result<foreground_preparation_memory::ForegroundCapacityOutcome> try_claim_capacity_once(
      const foreground_preparation_memory::ForegroundCapacityClaim& claim,
      const foreground_preparation_memory::ExcludedProjects& excluded) const;
  // The request's deadline and its demand's binding to this reclaimer.
  Status require_preparation_binding(
      const foreground_preparation_memory::ForegroundPreparationRequest& preparation) const;
  Result<foreground_preparation_memory::ForegroundCapacityOutcome> try_preparation_capacity_once(
      const foreground_preparation_memory::ForegroundPreparationRequest& preparation,
      const foreground_preparation_memory::ExcludedProjects& excluded) const;

  foreground_preparation_memory::ForegroundCapacityRequest request_;
  std::filesystem::path project_root_;
  std::string profile_digest_;
  std::optional<std::filesystem::path> cancel_file_;
  std::shared_ptr<const ForegroundCapacityAdmission> admission_;
  std::optional<rt::Clock::time_point> deadline_;
  std::optional<std::filesystem::path> account_home_;
};

// Every attempted root and pending key, without `exception`.
foreground_preparation_memory::ExcludedProjects foreground_reclamation_excluded_projects(
    const std::set<std::filesystem::path>& attempted,
    const std::map<std::filesystem::path, ForegroundPendingBrokerSettlement>& pending,
    const std::optional<std::filesystem::path>& exception);
// The candidates in neither set, in their order.
std::vector<foreground_preparation_memory::ForegroundReclamationCandidate> selectable_foreground_reclamation_candidates(
    std::vector<foreground_preparation_memory::ForegroundReclamationCandidate> candidates,
    const std::set<std::filesystem::path>& attempted, const std::set<std::filesystem::path>& pending);
// The candidate after the cursor's (the first when the cursor is unset, unmatched or last); the
// cursor then names it. None for an empty list, the cursor unchanged.
std::optional<foreground_preparation_memory::ForegroundReclamationCandidate> next_foreground_reclamation_candidate(
    std::optional<std::filesystem::path>& cursor,
    std::vector<foreground_preparation_memory::ForegroundReclamationCandidate> selectable);

// A waiting admission's operating claim as a reclaimer may take it: none keeps the complete
// claim; 0 and a size above the complete claim (when known) are refused.
std::expected<void, std::string> check_operating_physical_claim(std::optional<std::uint64_t> operating,
                                                                std::optional<std::uint64_t> complete);

// What one reclamation step leaves for the next: a diagnostic replaces the held one; without
// one, `clear_diagnostic` forgets it; `retry_at_once` asks for the next step without a pause.
struct ReclamationContinuation {
  std::optional<std::string> diagnostic;
  bool clear_diagnostic = false;
  bool retry_at_once = false;
};
using ReclamationStep = std::expected<ReclamationContinuation, std::string>;

// The reclamation a foreground Build's broker delivery loop drives.
class BrokerMemoryReclamation {
 public:
  virtual ~BrokerMemoryReclamation() = default;
  // "preparation demand cannot be retargeted as an operating claim", then the checks of
  // `check_operating_physical_claim`; only a claim that passes them reaches the reclamation.
  Status retarget_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes);
  virtual ReclamationStep reclaim_one_request_free_broker(const std::optional<std::filesystem::path>& cancel_marker,
                                                          std::optional<rt::Clock::time_point> deadline) = 0;

 protected:
  virtual Status retarget_checked_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes) = 0;
  // MiB of the complete claim, when the reclamation knows it.
  virtual std::optional<std::uint64_t> complete_claim_mebibytes() const { return std::nullopt; }
  virtual bool preparation() const { return false; }
};

// Steps over a reclaimer: each is one pass, whose yield is written only while the Build's
// foreground boundary still holds.
std::unique_ptr<BrokerMemoryReclamation> reclamation_over(ForegroundBuildMemoryReclaimer reclaimer);

// The stand-in for a launch's compiler claim where no admission can be opened: it proves the
// project's operation lease and releases nothing.
std::expected<std::unique_ptr<BrokerMemoryReclamation>, std::string> stand_in_reclamation_for_launch(
    const LaunchStatusInputs& launch, const build_accelerator::BuildAcceleratorOperationLease& lease,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The stand-in for a preparation's demand (it cannot be retargeted).
std::expected<std::unique_ptr<BrokerMemoryReclamation>, std::string> stand_in_reclamation_for_claim(
    const std::filesystem::path& project_root, const build_accelerator::BuildAcceleratorOperationLease& lease,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
