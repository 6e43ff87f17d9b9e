#pragma once
// The passive status of a validated selection: the live broker's, when one answers and proves it
// serves the selection; else what the durable fence or shutdown marker says; else a `cold` status
// derived from the launch saying its broker is not preloaded yet. Starts, stops and signals
// nothing and takes no broker lock; the only write is the creation of the broker's private state
// directory. Blocking (the live status read, the ownership scan).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "jps_client/status_observation/live_selection.hpp"
#include "jps_records/status_records.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

struct SelectionStatusServices {
  // The Application and ownership checks of the live selection proof and of the derived status.
  status_observation::LiveSelectionServices live;
  // The broker's paths are under this home (the effective account's when empty).
  std::optional<std::filesystem::path> account_home;
};

Result<HeadlessJpsStatus> inspect_selection_for_launch(const std::shared_ptr<const ValidatedBuildMainLaunch>& launch,
                                                       std::string_view application,
                                                       const SelectionStatusServices& services);

}  // namespace velmora::headless_jps
