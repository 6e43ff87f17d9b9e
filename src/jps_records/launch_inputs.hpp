#pragma once
// What the broker's records take from a validated launch of one compiler generation: the
// project, the IDE and JDK, the generation fingerprint and the builder's compile-server root and
// fs_state file. The launch model fills it from its own record, which it keeps beside them for
// its later answers about the same launch.

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::headless_jps {

struct ValidatedBuildMainLaunch;

struct LaunchStatusInputs {
  std::filesystem::path project_root;
  std::string product_build;
  std::string jdk_version;
  std::string generation_fingerprint;
  std::filesystem::path ide_home;
  std::filesystem::path java_executable;
  std::filesystem::path compile_server_root;
  std::filesystem::path fs_state_path;
  // The engine's model's record of this launch; empty when another model resolved it.
  std::shared_ptr<const ValidatedBuildMainLaunch> validated{};
};

}  // namespace velmora::headless_jps
