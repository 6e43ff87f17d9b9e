#pragma once
// Retiring the claim a dead broker left behind: its fence (with the recorded controller and
// builder), or a refusal whose reason starts "recovery_pending: " and leaves every artifact in
// place. The recorded broker itself is only observed, never signalled. Also the recovery-pending
// status that tells readers the project's ownership waits for this, and the checks that no
// ownership artifact (token, socket, fence, shutdown marker) remains. Blocking.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/process_settlement.hpp"
#include "jps_records/status_records.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps {

// What the recovery reaches through the process scan: the exact capability of a recorded child,
// and the proof that no other JPS owner exists (asked only when the recorded directories changed
// in a way the retirement accepts).
struct StaleRecoveryServices {
  ExactProcessBinder bind;
  std::function<Status(const std::filesystem::path& project_root)> ensure_no_other_jps_owner;
  rt::Interrupt interrupt{};
};

// The project's broker lock, exclusively, polling every 50 ms within the caller's boundary.
Result<platform::UniqueFd> acquire_durable_recovery_lock(const BrokerPaths& paths,
                                                         const std::optional<std::filesystem::path>& cancel_marker,
                                                         rt::Clock::time_point deadline);

// True once a fence was retired and removed, false without a fence. The caller holds the lock.
Result<bool> recover_stale_durable_broker_fence_under_lock(const BrokerPaths& paths,
                                                           const std::filesystem::path& project_root,
                                                           const std::optional<std::string>& expected_application,
                                                           const StaleRecoveryServices& services);

HeadlessJpsStatus recovery_pending_status_from_fence(const DurableBrokerFence& fence, std::string_view reason);
HeadlessJpsStatus malformed_fence_recovery_pending_status(const std::filesystem::path& project_root,
                                                          std::string_view reason);
HeadlessJpsStatus recovery_pending_status_for_paths(const BrokerPaths& paths, const std::filesystem::path& project_root,
                                                    std::string_view reason);

// Entries are examined without following a final link: a dangling link counts.
bool broker_ownership_artifacts_are_present(const BrokerPaths& paths);
Status require_broker_ownership_artifacts_absent(const BrokerPaths& paths);
Status require_cleared_broker_artifact(const std::filesystem::path& path, std::string_view label);

}  // namespace velmora::headless_jps
