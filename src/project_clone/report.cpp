/*
 * Turns the clone's result records into JSON through to_json overloads that nlohmann::json finds
 * by argument-dependent lookup. The overloads for the two reports assign nested records and
 * vectors directly and let the library call the matching overload for each element, so a change to
 * one record's shape shows up in both reports. ordered_json keeps members in insertion order, so
 * the order of the assignments is the order of the output.
 */
#include "project_clone/report.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace velmora::project_clone {

std::string_view disk_space_status_name(DiskSpaceStatus status) noexcept {
  // The status value is the index, so these names must stay in the order of DiskSpaceStatus:
  // blocked has the value 2 and gives "blocked". A new enumerator needs its name here at the same
  // position.
  static constexpr std::array<std::string_view, 4> names = {"ok", "warning", "blocked", "unknown"};
  return names[static_cast<std::size_t>(status)];
}

void to_json(nlohmann::ordered_json& out, const ProjectCloneDiskSpacePreflight& preflight) {
  out = nlohmann::ordered_json::object();
  out["source_project_size_bytes"] = preflight.source_project_size_bytes;
  // An empty optional leaves its member out instead of writing null, so a reader has to test for
  // presence; a known value of 0 is still written.
  if (preflight.total_bytes) out["total_bytes"] = *preflight.total_bytes;
  if (preflight.available_bytes) out["available_bytes"] = *preflight.available_bytes;
  if (preflight.estimated_post_clone_available_bytes) {
    out["estimated_post_clone_available_bytes"] = *preflight.estimated_post_clone_available_bytes;
  }
  out["status"] = disk_space_status_name(preflight.status);
  if (preflight.warning_threshold_gib) out["warning_threshold_gib"] = *preflight.warning_threshold_gib;
  out["message"] = preflight.message;
}

void to_json(nlohmann::ordered_json& out, const ProjectClonePathReplacement& replacement) {
  // Each inner pair begins with a string, which makes the library build an object and not an array
  // of arrays.
  out = nlohmann::ordered_json{{"path", replacement.path}, {"count", replacement.count}};
}

void to_json(nlohmann::ordered_json& out, const ProjectClonePortAdjustment& adjustment) {
  out = nlohmann::ordered_json{
      {"path", adjustment.path}, {"old", adjustment.old_port}, {"new", adjustment.new_port}, {"kind", adjustment.kind}};
}

void to_json(nlohmann::ordered_json& out, const ProjectCloneDatabaseAdjustment& adjustment) {
  out = nlohmann::ordered_json{
      {"path", adjustment.path}, {"old", adjustment.old_value}, {"new", adjustment.new_value}, {"kind", adjustment.kind}};
}

void to_json(nlohmann::ordered_json& out, const ProjectCloneFinalizationReport& report) {
  out = nlohmann::ordered_json::object();
  out["path_replacements"] = report.path_replacements;
  out["port_adjustments"] = report.port_adjustments;
  out["database_adjustments"] = report.database_adjustments;
  out["warnings"] = report.warnings;
}

void to_json(nlohmann::ordered_json& out, const ProjectCloneReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["dry_run"] = report.dry_run;
  out["cancelled"] = report.cancelled;
  out["source_project_root"] = report.source_project_root;
  out["target_project_root"] = report.target_project_root;
  out["disk_space_preflight"] = report.disk_space_preflight;
  out["copied"] = report.copied;
  out["files_copied"] = report.files_copied;
  out["path_replacements"] = report.path_replacements;
  out["port_adjustments"] = report.port_adjustments;
  out["database_adjustments"] = report.database_adjustments;
  out["warnings"] = report.warnings;
  out["message"] = report.message;
}

}  // namespace velmora::project_clone
