#pragma once
// The terminal progress a Start's or Restart's own start-up monitor reports through its lifecycle
// events.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/lifecycle_events.hpp"
#include "overview/overview_server_controls.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"

namespace velmora::mac {

namespace RemoteLifecycleCanonicalTerminalProjection {
// Start and Restart only: the first "startup-monitor" event that says ready, failed or stopped.
std::optional<RemoteLifecycleActionProgress> firstProgress(OverviewServerAction action,
                                                           const std::vector<VelmoraLifecycleEvent>& events);
}  // namespace RemoteLifecycleCanonicalTerminalProjection

}  // namespace velmora::mac
