#pragma once
// The engine options that bind a server Start or Restart to a native-app lifecycle session.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "overview/overview_server_controls.hpp"

namespace velmora::mac::NativeAppLifecycleLaunchAuthority {

// None for Stop and Force Stop, a dry run, an untrusted action, or a session the project name,
// session or parent process can't carry.
std::vector<std::string> arguments(OverviewServerAction action, bool dryRun, bool isTrustedNativeAppAction,
                                   std::string_view projectName, std::string_view sessionID,
                                   std::int32_t nativeParentProcessID);

}  // namespace velmora::mac::NativeAppLifecycleLaunchAuthority
