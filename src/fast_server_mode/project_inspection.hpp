#pragma once
// Inspecting a project's Fast Server Mode recipe without changing anything: the project-level
// report and the environment-scoped overrides of its parameters.
// Both are defined with the recipe (src/fast_server_mode_project); they take no lock and write
// nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "json/value.hpp"

namespace velmora::fast_server_mode_project {

inline constexpr std::string_view kFastServerModeProjectSchema = "fast_server_mode_project.v1";
inline constexpr std::string_view kFastServerModeRecipeRevision = "policycenter_common.v6";

// One recipe component. JSON keys in field order; `warning` left out when absent,
// `relative_paths` always written. Read back in any key order, `relative_paths` may be missing
// (empty), and the array of the nine values in field order is accepted too.
struct FastServerModeProjectComponentReport {
  std::string id;
  std::string title;
  std::string effect;
  std::string scope;
  std::string status;
  bool active = false;
  bool managed = false;
  std::optional<std::string> warning;
  std::vector<std::string> relative_paths;

  bool operator==(const FastServerModeProjectComponentReport&) const = default;
};

struct FastServerModeProjectReport {
  std::string schema_version{kFastServerModeProjectSchema};
  std::string recipe_revision{kFastServerModeRecipeRevision};
  bool dry_run = true;
  bool enabled = false;
  std::string project_root;
  bool fully_optimized = false;
  bool projected_fully_optimized = false;
  bool changed = false;
  bool restored = false;
  std::vector<FastServerModeProjectComponentReport> components;
  std::vector<std::string> warnings;
  std::string message;

  bool operator==(const FastServerModeProjectReport&) const = default;
};

// One environment-scoped override finding; `message` is the ready text for the user.
struct FastServerModeEnvironmentOverride {
  std::string environment;
  std::string parameter;
  std::string override_value;
  std::string base_value;
  std::string message;

  bool operator==(const FastServerModeEnvironmentOverride&) const = default;
};

// The project recipe report, inspected only (fast_server_mode_project/recipe.cpp). Every caller
// but the tests leaves the state directory to its default.
Result<FastServerModeProjectReport> inspect_fast_server_mode_project(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& state_directory);

// The overrides of the recipe's parameters in config.xml for one environment, inspected only
// (fast_server_mode_project/environment_overrides.cpp): at most 31 distinct ones and a marker
// for more; an empty name gives none and an overlong one a marker, without opening the project.
Result<std::vector<FastServerModeEnvironmentOverride>> inspect_fast_server_mode_environment_overrides(
    const std::filesystem::path& project_root, std::string_view environment);

nlohmann::ordered_json to_json(const FastServerModeProjectComponentReport& component);
// Every key but `warning` (absent or null: none) and `relative_paths` (absent: empty) is
// required; unknown keys are skipped; the array of the nine values in field order is accepted.
Result<FastServerModeProjectComponentReport> read_fast_server_mode_project_component_report(const json::Value& value);

}  // namespace velmora::fast_server_mode_project
