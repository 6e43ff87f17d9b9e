#pragma once
// What a remote Stop request does for a server slot of this Mac.

namespace velmora::mac {

enum class RemoteLifecycleStopIntent {
  cancelAppOwnedBuild,  // cancel the Build the app runs for a Start or Restart
  stopServer,
};

}  // namespace velmora::mac
