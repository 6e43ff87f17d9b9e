#pragma once
// The compiler capability a broker's generation was resolved with, kept beside its fence, so that
// a one-shot inspection of a running broker hands it to launch resolution as the frozen capability
// instead of starting the IDE's capability probe again. Resolution still proves the capability's
// input witness against the live installation, so a record whose inputs changed costs only the
// probe that would have run anyway. The record is a cache: a missing, foreign, damaged or
// unwritable one means a fresh resolution, never a failure. Blocking (small private file I/O).

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"

namespace velmora::headless_jps::frozen_capability {

// "{stem}.capability.json" beside the fence.
std::filesystem::path record_path(const BrokerPaths& paths);

// Records the launch's capability and generation identity for the Application; an identical
// record is left as it is. The state directory must exist.
Status keep(const BrokerPaths& paths, const ValidatedBuildMainLaunch& launch, std::string_view application);

// `keep` for a launch about to get its broker, when the launch model resolved it itself; a record
// that cannot be written only costs later inspections their probe.
void keep_before_spawn(const BrokerPaths& paths, const LaunchStatusInputs& launch, std::string_view application);

// A launch carrying only the kept capability, when the record names exactly the fence's project,
// Application (the selected one), IDE, Java, compile-server directory, product build, JDK and
// generation; else none.
std::optional<ValidatedBuildMainLaunch> for_fence(const BrokerPaths& paths, const DurableBrokerFence& fence,
                                                  std::string_view application);

}  // namespace velmora::headless_jps::frozen_capability
