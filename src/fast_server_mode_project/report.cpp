/*
 * Turns the outcome of a recipe operation into a report value, and that value into JSON. Component
 * rows gather their own warnings first; build_report then de-duplicates the project-wide ones and
 * lets whatever is left veto the optimization flags. The functions work on their arguments and
 * share no state between calls.
 */
#include "fast_server_mode_project/report.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

void append_component_warning(FastServerModeProjectComponentReport& row, std::string_view text) {
  if (row.warning && !text::trim(*row.warning).empty()) {
    *row.warning += " ";
    *row.warning += text;
  } else {
    row.warning = std::string(text);
  }
}

void deduplicate_warnings(std::vector<std::string>& warnings) {
  std::vector<std::string> kept;
  std::vector<std::string_view> seen;
  for (auto& warning : warnings) {
    const std::string_view trimmed = text::trim(warning);
    if (trimmed.empty() || std::find(seen.begin(), seen.end(), trimmed) != seen.end()) continue;
    kept.push_back(std::move(warning));
    seen.push_back(text::trim(kept.back()));
  }
  warnings = std::move(kept);
}

// Counts UTF-8 characters by stepping over each one according to its lead byte, so a cut falls
// between characters. For 300 two-byte characters the loop stops at count 256 with `at` at 512 and
// returns those 512 bytes plus the ellipsis. Exactly 256 characters end the loop first and come
// back whole.
std::string bounded_report_value(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size(); ++count) {
    if (count == 256) return std::string(text.substr(0, at)) + "\u2026";
    const auto lead = static_cast<unsigned char>(text[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::string(text);
}

bool components_are_fully_optimized(const std::vector<FastServerModeProjectComponentReport>& rows) {
  // An empty list of rows counts as optimized. A row's warning blocks the result by being present,
  // even if its text is blank.
  return std::all_of(rows.begin(), rows.end(),
                     [](const auto& row) { return row.status == "not_applicable" || (row.active && !row.warning); });
}

FastServerModeProjectReport build_report(const std::filesystem::path& project_root, ReportFlags flags,
                                         std::vector<FastServerModeProjectComponentReport> components,
                                         std::vector<std::string> warnings, std::string message) {
  // Must run before the emptiness tests below: a list holding only blank texts becomes empty here
  // and leaves the flags as the caller set them.
  deduplicate_warnings(warnings);
  FastServerModeProjectReport report;
  report.dry_run = flags.dry_run;
  report.enabled = flags.enabled;
  report.project_root = paths::display(project_root);
  report.fully_optimized = flags.fully_optimized && warnings.empty();
  report.projected_fully_optimized = flags.projected_fully_optimized && warnings.empty();
  report.changed = flags.changed;
  report.restored = flags.restored;
  report.components = std::move(components);
  report.warnings = std::move(warnings);
  report.message = std::move(message);
  return report;
}

nlohmann::ordered_json to_json(const FastServerModeProjectReport& report) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["recipe_revision"] = report.recipe_revision;
  out["dry_run"] = report.dry_run;
  out["enabled"] = report.enabled;
  out["project_root"] = report.project_root;
  out["fully_optimized"] = report.fully_optimized;
  out["projected_fully_optimized"] = report.projected_fully_optimized;
  out["changed"] = report.changed;
  out["restored"] = report.restored;
  auto components = nlohmann::ordered_json::array();
  for (const auto& row : report.components) components.push_back(to_json(row));
  out["components"] = std::move(components);
  out["warnings"] = report.warnings;
  out["message"] = report.message;
  return out;
}

}  // namespace velmora::fast_server_mode_project
