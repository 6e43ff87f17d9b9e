#pragma once
// What a prepared compiler's pre-write health check asks of the world beyond the broker: the
// launch resolved again, whether a server of the project is live, and the ownership scan that
// must show the broker's own BuildMain as the project's only JPS owner. The process scanner,
// above this module, provides the engine's probes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

struct RequestBoundaryProbes {
  // The launch resolved now must be the prepared generation; the refusal is its text.
  std::function<Status(const ValidatedBuildMainLaunch& prepared, const std::string& application)> rediscover_generation;
  // Whether anything of the project's server side is alive.
  std::function<Result<bool>(const std::filesystem::path& project_root)> live_server_activity;
  // A bounded scan shows the BuildMain with this pid as the only owner of the project's JPS state.
  std::function<Status(const std::filesystem::path& project_root, std::uint32_t own_builder_pid)> ensure_ownership;
};

}  // namespace velmora::headless_jps
