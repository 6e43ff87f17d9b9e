#pragma once
// The builder's command line as the engine accepts it. For now: the Java version a JDK home
// declares in its "release" file, read for the builder's and the IDE's own runtime.

#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace velmora::headless_jps::build_main_arguments {

// JAVA_VERSION without its surrounding quotes: 1 to 64 bytes, no control characters.
Result<std::string> read_jdk_version(const std::filesystem::path& jdk_home);

}  // namespace velmora::headless_jps::build_main_arguments
