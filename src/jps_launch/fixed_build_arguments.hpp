#pragma once
// The preloaded builder's full command line, written by the engine: the Java executable, the
// JVM options of the tested capability manifest with the project's Zedorizid settings, the JPS
// Launcher with its class path and BuildMain with its four arguments. Fresh random values (Netty
// seed, session ids) are drawn on every render; no file is read.

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/build_process_metadata.hpp"

namespace velmora::headless_jps::fixed_build_arguments {

inline constexpr std::size_t MAX_CLASSPATH_ENTRIES = 256;
inline constexpr std::size_t MAX_EXTRA_JVM_ARGUMENTS = 448;
inline constexpr std::uint64_t MAX_ARGUMENT_BYTES = 4'194'304;

// Borrows everything; the rendered list owns its texts.
struct FixedArguments {
  const std::filesystem::path& java_executable;
  const std::filesystem::path& project_root;
  const std::filesystem::path& ide_home;
  const std::filesystem::path& config_directory;
  const std::filesystem::path& plugins_directory;
  const std::filesystem::path& preload_config_path;
  const std::filesystem::path& system_directory;
  const std::filesystem::path& temporary_directory;
  const std::filesystem::path& log_directory;
  const std::filesystem::path& jna_boot_library_path;
  const std::filesystem::path& fallback_jdk_home;
  const std::filesystem::path& launcher_classpath;
  const std::string& fallback_jdk_version;
  const BuildProcessMetadata& metadata;

  // Program first; 50 elements without the dynamic-compile property and extra arguments.
  Result<std::vector<std::string>> render(const std::vector<std::filesystem::path>& builder_classpath,
                                          const std::vector<std::string>& extra_jvm_arguments) const;
};

}  // namespace velmora::headless_jps::fixed_build_arguments
