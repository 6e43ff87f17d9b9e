#pragma once
// The IntelliJ Application run configuration a project action works with: the one named, else
// the one the IDE has selected when it is an Application, else the project's "server"
// Application, else its first. Reads the project's run configurations afresh on each call.

#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::ide_runtime {

// Nothing when the project has no such Application. Read and parse failures pass through.
[[nodiscard]] Result<std::optional<project::IdeaRunConfiguration>> selected_application_run_configuration_for_project(
    const std::filesystem::path& project_root, const std::optional<std::string>& application_name);

}  // namespace velmora::ide_runtime
