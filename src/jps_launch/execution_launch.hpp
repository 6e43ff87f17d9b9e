#pragma once
// The two real command lines of one compiler generation, from its validated launch: the Java
// build controller, and the JPS builder with the controller's port and the session ids in place
// of the ones used for validation. Both lists exclude the program (the launch's Java executable).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps::execution_launch {

struct JpsExecutionLaunch {
  std::filesystem::path project_root;
  std::filesystem::path java_executable;
  std::filesystem::path javac_executable;
  std::filesystem::path preload_config_path;
  std::filesystem::path compile_server_root;
  std::filesystem::path fs_state_path;
  std::vector<std::string> builder_arguments;
  std::vector<std::filesystem::path> builder_classpath;

  static JpsExecutionLaunch original(const ValidatedBuildMainLaunch& launch);
  // Seven elements: the controller on its compiled classes and the builder class path.
  Result<std::vector<std::string>> controller_arguments(const std::filesystem::path& controller_classpath,
                                                        std::string_view controller_session_id) const;
  Result<std::vector<std::string>> builder_command(std::uint16_t controller_port,
                                                   std::string_view build_main_session_id,
                                                   std::string_view zedorizid_session_id) const;
};

// 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_session_id(std::string_view text) noexcept;

}  // namespace velmora::headless_jps::execution_launch
