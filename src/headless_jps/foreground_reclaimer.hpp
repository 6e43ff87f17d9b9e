#pragma once
// One foreground Build's memory reclaimer: while its broker waits for memory (preloading, or
// answering that a Build's admission waits), it asks request-free brokers of other projects to
// yield theirs, one step at a time. How memory is measured and yielded belongs to the broker
// memory subsystem behind `BrokerMemoryReclamation`; until that exists the reclaimer checks its
// claim and releases nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "headless_jps/launch_inputs.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// What one reclamation step leaves for the next: a diagnostic replaces the held one; without
// one, `clear_diagnostic` forgets it; `retry_at_once` asks for the next step without a pause.
struct ReclamationContinuation {
  std::optional<std::string> diagnostic;
  bool clear_diagnostic = false;
  bool retry_at_once = false;
};
using ReclamationStep = std::expected<ReclamationContinuation, std::string>;

// The memory subsystem's side of one reclaimer.
class BrokerMemoryReclamation {
 public:
  virtual ~BrokerMemoryReclamation() = default;
  // A waiting admission's operating claim replaces the complete claim; the checks of 0 and of a
  // claim above the complete one are done before this is asked.
  virtual Status retarget_operating_physical_mebibytes(std::uint64_t mebibytes) = 0;
  virtual ReclamationStep reclaim_one_request_free_broker(const std::optional<std::filesystem::path>& cancel_marker,
                                                          std::optional<rt::Clock::time_point> deadline) = 0;
  // MiB of the complete claim, when the subsystem knows it.
  virtual std::optional<std::uint64_t> complete_claim_mebibytes() const { return std::nullopt; }
};

class ForegroundBuildMemoryReclaimer {
 public:
  // The reclaimer of a launch's compiler claim, under the project's operation lease.
  static std::expected<ForegroundBuildMemoryReclaimer, std::string> for_launch(
      const LaunchStatusInputs& launch, const std::optional<std::filesystem::path>& cancel_marker,
      const build_accelerator::BuildAcceleratorOperationLease& lease, rt::Clock::time_point deadline,
      const std::optional<std::filesystem::path>& account_home = std::nullopt);
  // The reclaimer of a preparation's demand (it cannot be retargeted).
  static std::expected<ForegroundBuildMemoryReclaimer, std::string> for_claim(
      const std::filesystem::path& project_root, const build_accelerator::BuildAcceleratorOperationLease& lease);
  // Over the memory subsystem's own reclamation (tests give theirs).
  static ForegroundBuildMemoryReclaimer with(std::unique_ptr<BrokerMemoryReclamation> reclamation,
                                             bool preparation = false);

  ForegroundBuildMemoryReclaimer(ForegroundBuildMemoryReclaimer&&) noexcept = default;
  ForegroundBuildMemoryReclaimer& operator=(ForegroundBuildMemoryReclaimer&&) noexcept = default;

  // "preparation demand cannot be retargeted as an operating claim", "READY-broker memory wait
  // returned a zero operating physical claim", "… larger than its complete {claim} MiB claim".
  Status retarget_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes);
  // One step of a foreground Build's arbitration; without the subsystem nothing is yielded.
  ReclamationStep reclaim_one_request_free_broker(const std::optional<std::filesystem::path>& cancel_marker,
                                                  std::optional<rt::Clock::time_point> deadline);
  // The preparation's form: whether memory was released (never, without the subsystem).
  Result<bool> reclaim_one_request_free_broker();

 private:
  explicit ForegroundBuildMemoryReclaimer(std::unique_ptr<BrokerMemoryReclamation> reclamation, bool preparation)
      : reclamation_(std::move(reclamation)), preparation_(preparation) {}
  std::unique_ptr<BrokerMemoryReclamation> reclamation_;
  bool preparation_ = false;
};

}  // namespace velmora::headless_jps
