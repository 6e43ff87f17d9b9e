#pragma once
// Recipe components that own one project file and decide from its bytes alone whether it is
// already in its managed form ("active"), can be brought there by one planned mutation
// ("inactive"), or must be left alone with a warning ("warning"). Nothing here writes.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fast_server_mode/project_inspection.hpp"
#include "fast_server_mode_project/mutations.hpp"
#include "fast_server_mode_project/rating_layout.hpp"
#include "fast_server_mode_project/state.hpp"

namespace velmora::fast_server_mode_project {

// One component's analysis: its report row, the mutations it plans (all or none), the files that
// must keep what was analysed, and the rating layout a build.gradle change was planned on.
struct ComponentAnalysis {
  std::optional<RatingLayoutEvidence> rating_layout;
  FastServerModeProjectComponentReport report;
  std::vector<FileMutation> mutations;
  std::vector<FileGuard> guards;
};

ComponentAnalysis active_component(std::string_view id, std::string_view title, std::string_view effect,
                                   std::vector<std::string> relative_paths);
ComponentAnalysis inactive_component(std::string_view id, std::string_view title, std::string_view effect,
                                     FileMutation mutation);
ComponentAnalysis invalid_component(std::string_view id, std::string_view title, std::string_view effect,
                                    std::string_view relative_path, std::string warning);
// One more guard: the asynchronous warm-up plugin's registry file must still hold `expected`.
ComponentAnalysis guarded_component(ComponentAnalysis analysis, std::optional<std::string> expected);

ComponentAnalysis analyze_config_common(const std::filesystem::path& root);
ComponentAnalysis analyze_root_daily_file_log(const std::filesystem::path& root);
ComponentAnalysis analyze_scheduler_workflow_only(const std::filesystem::path& root);
ComponentAnalysis analyze_preload_empty(const std::filesystem::path& root);
// The rating-exclusion block of build.gradle; an existing managed block is rewritten only when the
// stored state recognises the file's bytes as exactly what the recipe wrote.
ComponentAnalysis analyze_build_gradle(const std::filesystem::path& root, const std::optional<ProjectState>& state);

}  // namespace velmora::fast_server_mode_project
