#pragma once
// `clone-project`: a full working copy of one project in a new sibling folder ("Claims" ->
// "Claims_1"). Validates the source twice, checks the disk space twice, reserves the target,
// copies, rewrites, re-pairs the ports, duplicates the database and commits; after the
// reservation, a cancel or a failure removes exactly the folder it reserved. Also the entry by
// which an account clone finalizes a project extracted into its own reserved folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "project_clone/database_duplication.hpp"
#include "project_clone/progress.hpp"
#include "project_clone/report.hpp"
#include "project_clone/reservation.hpp"

namespace velmora::project_clone {

struct ProjectCloneRequest {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> cancel_file;
  bool dry_run = false;
  bool progress_json = false;
  LocalDatabaseDuplicator duplicate_database = duplicate_local_project_database;
};

Result<ProjectCloneReport> clone_project(const ProjectCloneRequest& request);

Result<ProjectCloneReport> complete_cancelled_clone(const ProjectClonePlan& plan,
                                                    const CloneTargetOwnership* ownership, ProjectCloneReport report,
                                                    bool progress);
Result<ProjectCloneReport> complete_cancelled_clone_before_target(const ProjectClonePlan& plan, bool dry_run,
                                                                  bool progress);
VelmoraError cleanup_after_failed_clone(const ProjectClonePlan& plan, const CloneTargetOwnership& ownership,
                                        VelmoraError error);

Result<ProjectCloneFinalizationReport> finalize_extracted_clone_with_cancel(
    std::string_view source_project_root, const std::filesystem::path& target_project_path,
    std::uint32_t clone_number, const std::optional<std::filesystem::path>& cancel_file);

}  // namespace velmora::project_clone
