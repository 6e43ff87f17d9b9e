#pragma once
// The state of the managed AI-agent rule "build-accelerator" in the project's agent guidance
// for a selection. The agent guidance itself is not built yet: until it is, no project has the
// managed rule, so every selection answers "missing or stale" without reading a file (as a
// project without a guidance file does).

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::application_agents_guidance {

enum class BuildAcceleratorGuidanceState { Enabled, Disabled, MissingOrStale };

Result<BuildAcceleratorGuidanceState> inspect_build_accelerator_guidance_state_for_selected_ide(
    const std::filesystem::path& project_root, std::string_view application_name,
    const std::filesystem::path& ide_app_path);

}  // namespace velmora::application_agents_guidance
