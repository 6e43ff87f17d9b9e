#pragma once
// A project's broker status as its running broker reports it, and the status every reader
// gets without starting or disturbing anything: the live answer first, then what the fence or
// the shutdown marker say, then the `cold` status of the resolved launch. Blocking; never
// starts a broker.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"
#include "platform/spawn.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// "status" gives its status; every other reply a failure text.
std::expected<HeadlessJpsStatus, std::string> broker_status_from_response(const BrokerWireResponse& response);

// One blocking Status exchange through the fenced endpoint (750 ms stream time-outs).
std::expected<HeadlessJpsStatus, std::string> live_broker_status(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);

// The same exchange through the timed transport (2 s connect, write and reply), also cut at
// `deadline`.
std::expected<HeadlessJpsStatus, std::string> live_broker_status_async(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt,
    std::optional<rt::Clock::time_point> deadline = std::nullopt);

// True only for a preparing broker's status of this project that carries no request: the only
// statuses memory reclamation may act on.
bool coherent_request_free_broker_status(const HeadlessJpsStatus& status, const std::filesystem::path& project_root);

// Whether a broker child this client spawned still runs. It is never reaped here: the reaper
// owns that.
struct BrokerStillRunning {};
struct BrokerExited {
  int wait_status = 0;  // the raw wait status
};
using BrokerStartupLiveness = std::variant<BrokerStillRunning, BrokerExited, std::string>;
// Without a child: still running.
BrokerStartupLiveness inspect_broker_startup_liveness(const platform::SpawnedChild* child);

// With no broker answering: the status the durable fence or the shutdown marker gives (an
// unreadable one a recovery-pending status that names why), nothing when neither exists.
// `check_fence`, when given, judges a present fence first and its error is returned.
Result<std::optional<HeadlessJpsStatus>> durable_records_status(
    const BrokerPaths& paths, const std::filesystem::path& project_root,
    const std::function<Status(const DurableBrokerFence& fence)>& check_fence = {});

// Never fails: every failure is a status whose warning says why.
HeadlessJpsStatus inspect_headless_jps(const std::filesystem::path& project_root,
                                       const std::optional<std::filesystem::path>& account_home = std::nullopt,
                                       LaunchModel& launch_model = engine_launch_model());

}  // namespace velmora::headless_jps
