/*
 * Plain data shared by the clone stages and the JSON writers declared at the end. Finalization
 * collects its changes in a ProjectCloneFinalizationReport of its own, and those lists are
 * appended to the ProjectCloneReport once the database step is over. The defaults describe a clone
 * in which nothing has happened yet.
 */
#pragma once
// The records a clone reports: "clone_project.v1" with its disk-space preflight and the change
// lists of the finalization stages. JSON members in the order declared here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::project_clone {

// The values index the name table in disk_space_status_name, so reordering them changes the names
// that reach the JSON.
enum class DiskSpaceStatus { ok, warning, blocked, unknown };

// An optional that stays empty is absent from the JSON. The status starts as unknown, so a
// preflight nobody filled in does not read as ok.
struct ProjectCloneDiskSpacePreflight {
  std::uint64_t source_project_size_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> estimated_post_clone_available_bytes;
  DiskSpaceStatus status = DiskSpaceStatus::unknown;
  std::optional<std::uint64_t> warning_threshold_gib;
  std::string message;
};

// One entry per rewritten file; a file without a replacement gets no entry, so a listed count is
// at least 1.
struct ProjectClonePathReplacement {
  std::string path;
  std::uint64_t count = 0;
};

struct ProjectClonePortAdjustment {
  std::string path;
  std::uint16_t old_port = 0;
  std::uint16_t new_port = 0;
  std::string kind;  // "gw.port", "STOP.PORT" or "database-port"
};

struct ProjectCloneDatabaseAdjustment {
  std::string path;
  std::string old_value;
  std::string new_value;
  std::string kind;  // "database-import-name"
};

// Its four lists match the lists of the same names in ProjectCloneReport, to which they are
// appended one to one.
struct ProjectCloneFinalizationReport {
  std::vector<ProjectClonePathReplacement> path_replacements;
  std::vector<ProjectClonePortAdjustment> port_adjustments;
  std::vector<ProjectCloneDatabaseAdjustment> database_adjustments;
  std::vector<std::string> warnings;
};

struct ProjectCloneReport {
  std::string schema_version{"clone_project.v1"};
  bool dry_run = false;
  bool cancelled = false;
  std::string source_project_root;
  std::string target_project_root;
  ProjectCloneDiskSpacePreflight disk_space_preflight;
  bool copied = false;
  std::uint64_t files_copied = 0;
  std::vector<ProjectClonePathReplacement> path_replacements;
  std::vector<ProjectClonePortAdjustment> port_adjustments;
  std::vector<ProjectCloneDatabaseAdjustment> database_adjustments;
  std::vector<std::string> warnings;
  std::string message;
};

std::string_view disk_space_status_name(DiskSpaceStatus status) noexcept;
void to_json(nlohmann::ordered_json& out, const ProjectCloneDiskSpacePreflight& preflight);
void to_json(nlohmann::ordered_json& out, const ProjectClonePathReplacement& replacement);
void to_json(nlohmann::ordered_json& out, const ProjectClonePortAdjustment& adjustment);
void to_json(nlohmann::ordered_json& out, const ProjectCloneDatabaseAdjustment& adjustment);
void to_json(nlohmann::ordered_json& out, const ProjectCloneFinalizationReport& report);
void to_json(nlohmann::ordered_json& out, const ProjectCloneReport& report);

}  // namespace velmora::project_clone
