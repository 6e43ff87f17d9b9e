#pragma once
// The exact selection a Build Accelerator command starts from: the project's Application run
// configuration by its trimmed name and the selected IntelliJ `.app` bundle with its "Contents"
// home. Reads metadata and the run configurations; writes nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::build_accelerator {

struct BuildAcceleratorSelection {
  std::string application_name;
  std::filesystem::path app_path;  // canonical
  std::filesystem::path ide_home;  // canonical "Contents"
};

Result<BuildAcceleratorSelection> validate_build_accelerator_selection(const std::filesystem::path& canonical_root,
                                                                       std::string_view application_name,
                                                                       const std::filesystem::path& app_path);
// The same check as a plan step, from the request's project root.
Status validate_build_accelerator_selection_plan(const std::filesystem::path& project_root,
                                                 std::string_view application_name,
                                                 const std::filesystem::path& app_path);

}  // namespace velmora::build_accelerator
