#pragma once
// The project's isolated IDE profile as the builder sees it (config, plugins and system
// directories that ".idea/settings/idea.properties" names, each required to be the project-local
// one) and the directories the builder writes, all inside the project: compile-server root, JPS
// data root named from the project name and path, its temporary directory and the build log. A
// planned directory is checked component by component before anything is created in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps {

struct ProjectLaunchLayout {
  std::filesystem::path config_directory;
  std::filesystem::path plugins_directory;
  std::filesystem::path system_directory;
  std::filesystem::path global_options_path;
  std::filesystem::path compile_server_root;
  std::filesystem::path data_root;
  std::filesystem::path temporary_directory;
  std::filesystem::path log_directory;
  bool operator==(const ProjectLaunchLayout&) const = default;
};

namespace project_launch_layout {

class Inputs {
 public:
  virtual ~Inputs() = default;
  // The file's text, nothing when it does not exist, or an error.
  virtual Result<std::optional<std::string>> optional_name(const std::filesystem::path& path) const = 0;
};

// The project root is passed canonical.
Result<ProjectLaunchLayout> resolve(const Inputs& inputs, const std::filesystem::path& project_root);
Result<std::filesystem::path> data_root(const Inputs& inputs, const std::filesystem::path& project_root,
                                        const std::filesystem::path& compile_server_root);

}  // namespace project_launch_layout

// The project name made JPS-safe, "_", and the string hash of the project's ".idea" path in hex.
Result<std::string> jps_data_directory_name(const std::filesystem::path& project_root, std::string_view project_name);
// A directory below the project whose existing components are real directories of the user.
Status validate_planned_project_directory(const std::filesystem::path& project_root,
                                          const std::filesystem::path& planned, std::string_view label);
// Creates the compile-server root, the data root (the parent of the fs_state file), its
// temporary directory and the build log directory, one component at a time, rechecked after each.
Status ensure_build_main_runtime_directories(const std::filesystem::path& project_root,
                                             const std::filesystem::path& compile_server_root,
                                             const std::filesystem::path& fs_state_path);

}  // namespace velmora::headless_jps
