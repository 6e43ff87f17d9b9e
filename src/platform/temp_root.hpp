#pragma once
// The user's private directory for temporary files, as the system's per-user temporary directory
// is elsewhere: TMPDIR when it is set and not empty (taken as it is); else "$XDG_RUNTIME_DIR/velmora"
// when the runtime folder is a private folder of this user; else "~/Library/Caches/Velmora/
// Temporary" (HOME, or the account's home). The folder it names is made a 0700 folder of this user
// when it is absent; never the shared /tmp, where another user could create the names the engine
// and the app mean to own. Never fails: a folder it could not make fails its caller's first use.

#include <filesystem>

namespace velmora::platform {

std::filesystem::path temporary_directory();

// The directory under which a HotSpot JVM of this user publishes its performance data
// ("hsperfdata_<user>/<pid>"): /tmp on Linux, whatever TMPDIR or java.io.tmpdir say. It stands
// for the user's own temporary directory of other systems, so callers check its owner and mode.
std::filesystem::path jvm_performance_data_root();

}  // namespace velmora::platform
