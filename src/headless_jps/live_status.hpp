#pragma once
// A project's broker status as its running broker reports it, and the status every reader
// gets without starting or disturbing anything: the live answer first, then what the fence or
// the shutdown marker say, then the `cold` status of the resolved launch. Blocking; never
// starts a broker.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "headless_jps/launch_model.hpp"
#include "headless_jps/status_records.hpp"
#include "headless_jps/wire_messages.hpp"

namespace velmora::headless_jps {

// "status" gives its status; every other reply a failure text.
std::expected<HeadlessJpsStatus, std::string> broker_status_from_response(const BrokerWireResponse& response);

// One blocking Status exchange through the fenced endpoint (750 ms stream time-outs).
std::expected<HeadlessJpsStatus, std::string> live_broker_status(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);

// Never fails: every failure is a status whose warning says why.
HeadlessJpsStatus inspect_headless_jps(const std::filesystem::path& project_root,
                                       const std::optional<std::filesystem::path>& account_home = std::nullopt,
                                       LaunchModel& launch_model = engine_launch_model());

}  // namespace velmora::headless_jps
