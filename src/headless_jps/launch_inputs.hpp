#pragma once
// What the broker's records take from a validated launch of one compiler generation: the
// project, the IDE and JDK, the generation fingerprint and the builder's compile-server root and
// fs_state file. The launch model fills it from its own record.

#include <filesystem>
#include <string>

namespace velmora::headless_jps {

struct LaunchStatusInputs {
  std::filesystem::path project_root;
  std::string product_build;
  std::string jdk_version;
  std::string generation_fingerprint;
  std::filesystem::path ide_home;
  std::filesystem::path java_executable;
  std::filesystem::path compile_server_root;
  std::filesystem::path fs_state_path;
};

}  // namespace velmora::headless_jps
