#pragma once
// The system's directory for temporary files: TMPDIR when it is set and not empty, else the
// standard location. Not checked against the file system; never fails.

#include <filesystem>

namespace velmora::platform {

std::filesystem::path temporary_directory();

// The directory under which a HotSpot JVM of this user publishes its performance data
// ("hsperfdata_<user>/<pid>"): /tmp on Linux, whatever TMPDIR or java.io.tmpdir say. It stands
// for the user's own temporary directory of other systems, so callers check its owner and mode.
std::filesystem::path jvm_performance_data_root();

}  // namespace velmora::platform
