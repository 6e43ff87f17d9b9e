#include "server_ops/lifecycle_launch_authority.hpp"

#include "engine_client/lifecycle_events.hpp"

namespace velmora::mac::NativeAppLifecycleLaunchAuthority {

std::vector<std::string> arguments(OverviewServerAction action, bool dryRun, bool isTrustedNativeAppAction,
                                   std::string_view projectName, std::string_view sessionID,
                                   std::int32_t nativeParentProcessID) {
  if (!isTrustedNativeAppAction || dryRun || action == OverviewServerAction::stop ||
      action == OverviewServerAction::forceStop) {
    return {};
  }
  auto session = nativeAppLifecycleSessionArguments(projectName, sessionID, nativeParentProcessID);
  return session ? std::move(*session) : std::vector<std::string>{};
}

}  // namespace velmora::mac::NativeAppLifecycleLaunchAuthority
