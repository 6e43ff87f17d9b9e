#pragma once
// Asking one request-free broker of another project to give its memory back: the broker that
// owns the project is established again from its fence and its live status, one `yield_memory`
// request is written within 750 ms (or the foreground deadline), and the answer, or the lack of
// one once the request was written, becomes one of five outcomes. The operation never waits for
// the broker to finish stopping: a written request without a usable answer is a pending
// settlement with a deadline 2 seconds after the write, for the caller to watch.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_client/foreground_reclaimer.hpp"
#include "jps_records/status_records.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// A status of this root showing a stop in progress: schema v2, not fallback, stopping, not ready.
bool coherent_foreground_broker_settlement_in_progress(const HeadlessJpsStatus& status,
                                                       const std::filesystem::path& project_root);

// Whether the broker a yield was sent to is still the project's and is stopping. Sends nothing;
// only makes sure the project's private state directory exists. An error is the read's text.
enum class PendingBrokerSettlement : std::uint8_t { Stopping, NotStopping, ReplacedOrGone };
std::expected<PendingBrokerSettlement, std::string> observe_pending_foreground_broker_settlement(
    const ForegroundPendingBrokerSettlement& pending, const std::optional<std::filesystem::path>& account_home = {});

struct RequestFreeBrokerReclamation {
  enum class Kind : std::uint8_t { NotReclaimable, SettlementPending, AlreadySettling, StoppingAcknowledged, Released };
  Kind kind = Kind::NotReclaimable;
  // SettlementPending only: the endpoint the request went to and when it must have settled.
  std::optional<ExpectedBrokerEndpoint> endpoint;
  std::optional<rt::Clock::time_point> settlement_deadline;
};

// The caller's last check, run once right before the request line is written.
using YieldPreWriteCheck = std::function<Status()>;

// One yield of the candidate project's broker, under the caller's lease of that project. Fails
// with a message; nothing is retried and nothing is left behind. `account_home` names the
// broker's account (the effective one when empty).
std::expected<RequestFreeBrokerReclamation, std::string> reclaim_request_free_broker_memory(
    const std::filesystem::path& candidate_root, const build_accelerator::BuildAcceleratorOperationLease& lease,
    std::optional<rt::Clock::time_point> deadline, const std::optional<std::filesystem::path>& cancel_marker,
    const YieldPreWriteCheck& pre_write_check, const std::optional<std::filesystem::path>& account_home = {});

}  // namespace velmora::headless_jps
