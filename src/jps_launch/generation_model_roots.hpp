#pragma once
// The fixed set of project and IDE model files whose change starts a new compiler generation:
// the watch roots of a launch. Paths need not exist; the list is in component order.

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/application_scope.hpp"

namespace velmora::headless_jps {

namespace generation_model_roots {

std::expected<std::vector<std::filesystem::path>, application_scope::ModuleFilesFailure> discover(
    const std::filesystem::path& project_root, const std::filesystem::path& ide_options_directory,
    const std::optional<std::filesystem::path>& run_configuration_file);

}  // namespace generation_model_roots

Result<std::vector<std::filesystem::path>> discover_generation_model_watch_roots(
    const std::filesystem::path& project_root, const std::filesystem::path& ide_options_directory,
    const std::optional<std::filesystem::path>& run_configuration_file);

}  // namespace velmora::headless_jps
