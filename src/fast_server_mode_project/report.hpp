#pragma once
// The rules every recipe operation builds its "fast_server_mode_project.v1" report with:
// warning handling, the bounding of report values, the fully-optimized rule and the builder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fast_server_mode/project_inspection.hpp"

namespace velmora::fast_server_mode_project {

// No warning yet, or a blank one: the text becomes it; else it is appended after one blank.
void append_component_warning(FastServerModeProjectComponentReport& row, std::string_view text);
// Drops blank texts and texts whose trimmed form repeats an earlier one; kept texts stay as given.
void deduplicate_warnings(std::vector<std::string>& warnings);
// At most 256 characters, "…" appended when cut.
std::string bounded_report_value(std::string_view text);
// Every row "not_applicable", or active without a warning.
bool components_are_fully_optimized(const std::vector<FastServerModeProjectComponentReport>& rows);

struct ReportFlags {
  bool dry_run = false;
  bool enabled = false;
  bool changed = false;
  bool restored = false;
  bool fully_optimized = false;
  bool projected_fully_optimized = false;
};
// Any warning left after de-duplication clears both optimization flags. Never fails.
FastServerModeProjectReport build_report(const std::filesystem::path& project_root, ReportFlags flags,
                                         std::vector<FastServerModeProjectComponentReport> components,
                                         std::vector<std::string> warnings, std::string message);

nlohmann::ordered_json to_json(const FastServerModeProjectReport& report);

}  // namespace velmora::fast_server_mode_project
