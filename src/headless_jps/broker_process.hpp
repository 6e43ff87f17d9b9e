#pragma once
// The `headless-jps-broker` process: one per project and Application. Its start-up proves it
// alone owns the project's JPS compilation, holds the broker lock for its whole life, settles
// what a dead predecessor left and publishes its token and owner-only socket. A second broker
// for the same project is refused at the lock (or, once the first has a builder, by the
// ownership proof) and changes nothing. The stages after the Make scope (watcher, fence,
// preload and the request loop's handlers) are not built yet: start-up then ends with kBrokerNotBuilt
// and removes the socket and token it made.

#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "headless_jps/broker_spawn.hpp"
#include "headless_jps/launch_model.hpp"
#include "headless_jps/stale_recovery.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kBrokerMakePolicyUnavailable = "selected Application Make policy is unavailable";

struct BrokerProcessServices {
  LaunchModel& launch_model;
  StaleRecoveryServices recovery;
  std::optional<std::filesystem::path> account_home{};  // the account database's unless given
};

Status run_headless_jps_broker(const HeadlessJpsBrokerRequest& request, BrokerProcessServices& services);

}  // namespace velmora::headless_jps
