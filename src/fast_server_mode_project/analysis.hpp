#pragma once
// The one read-only analysis behind inspecting, enabling and disabling the recipe: the seven
// components judged from their files' current bytes, then reconciled with the restoration state
// (what the recipe recorded before and after it wrote each file). Never writes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "fast_server_mode_project/components.hpp"

namespace velmora::fast_server_mode_project {

struct AnalysisBundle {
  std::vector<ComponentAnalysis> components;  // the seven, in catalogue order
  std::vector<std::string> warnings;          // the state warning first, then the components', without repeats
};

// A state warning blocks every planned mutation. The only error is a recorded file that cannot be
// read.
[[nodiscard]] Result<AnalysisBundle> analyze_project(const std::filesystem::path& root,
                                                     const std::optional<ProjectState>& state,
                                                     const std::optional<std::string>& state_warning);

std::vector<FastServerModeProjectComponentReport> component_reports(const AnalysisBundle& bundle);

}  // namespace velmora::fast_server_mode_project
