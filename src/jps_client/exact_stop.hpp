#pragma once
// Stopping a project's broker and proving it gone before anything touches its compiler outputs
// without it: the spawn/run exclusion (asking a running broker to Stop while it holds the log),
// then the broker's ownership lock (held by a live broker for its whole life), then under it the
// recovery of whatever an unclean end left (fence with its recorded processes, shutdown marker,
// stale socket, token), then strict checks of the Stop reply, the disk and a fresh passive
// status. The proof keeps both locks until it is converted or dropped. Blocking.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_records/build_records.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "jps_state/stale_recovery.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// Where a stop runs: the account home (tests pass a private one) and what recovery reaches
// through the process scan.
struct ExactStopContext {
  StaleRecoveryServices recovery;
  std::optional<std::filesystem::path> account_home;
};

struct BrokerStopSettlementExclusion {
  std::optional<HeadlessJpsStatus> stop_response;
  platform::UniqueFd spawn_run_lock;
  platform::UniqueFd ownership_lock;
};

class ExactBrokerStopSettlementProof {
 public:
  ExactBrokerStopSettlementProof(HeadlessJpsStatus status, platform::UniqueFd spawn_run_lock,
                                 platform::UniqueFd ownership_lock)
      : status_(std::move(status)),
        spawn_run_lock_(std::move(spawn_run_lock)),
        ownership_lock_(std::move(ownership_lock)) {}
  ExactBrokerStopSettlementProof(ExactBrokerStopSettlementProof&&) noexcept = default;

  const HeadlessJpsStatus& status() const noexcept { return status_; }
  // Both locks end here.
  HeadlessJpsStatus into_status() &&;
  // The locks go to the lease, which keeps Studio and Gradle exclusive.
  HeadlessJpsExclusionLease into_exclusion_lease() &&;
  HeadlessJpsBuildOutcome unavailable(std::string reason) &&;

 private:
  HeadlessJpsStatus status_;
  platform::UniqueFd spawn_run_lock_;
  platform::UniqueFd ownership_lock_;
};

// The spawn/run lock, sending Stop while the broker holds it. A broker that its socket and token
// no longer reach (gone, replaced or damaged) for 2 s is stopped through the exact process
// identity its fence records, with `bind`, so the lock it leaves is taken and its state settled as
// after a crash; without a fence naming it, or without `bind`, the loop waits as for any broker.
Result<BrokerSpawnRunExclusion> stop_active_broker_and_acquire_spawn_run_exclusion(
    const BrokerPaths& paths, const std::filesystem::path& root, rt::Clock::time_point deadline,
    const std::optional<std::filesystem::path>& cancel_marker, RestartCheckpointDisposition disposition,
    const ExactProcessBinder& bind);

Result<BrokerStopSettlementExclusion> stop_broker_and_acquire_settlement_exclusion(
    rt::Clock::time_point deadline, const BrokerPaths& paths, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& cancel_marker, RestartCheckpointDisposition disposition,
    const ExactStopContext& context);

Status validate_broker_stop_response_for_settlement(const HeadlessJpsStatus& status, const std::filesystem::path& root);
Status validate_exact_broker_stop_artifacts(const BrokerPaths& paths, const std::filesystem::path& root);
Status validate_exact_broker_stop_status(const HeadlessJpsStatus& status, const std::filesystem::path& root);

Result<ExactBrokerStopSettlementProof> stop_and_prove_exact_broker_settlement_before(
    const std::filesystem::path& project_root, rt::Clock::time_point deadline,
    const std::optional<std::filesystem::path>& cancel_marker, RestartCheckpointDisposition disposition,
    const ExactStopContext& context);
// With a deadline 210 s away and no marker.
Result<ExactBrokerStopSettlementProof> stop_and_prove_exact_broker_settlement(const std::filesystem::path& project_root,
                                                                              RestartCheckpointDisposition disposition,
                                                                              const ExactStopContext& context);

// Never fails: an early failure becomes a recovery-pending status.
HeadlessJpsStatus stop_headless_jps_for_studio_inner(const std::filesystem::path& project_root,
                                                     const ExactStopContext& context);

}  // namespace velmora::headless_jps
