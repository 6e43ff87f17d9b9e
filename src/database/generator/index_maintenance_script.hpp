#pragma once
// `generate-cleanup-index-maintenance-sql`: a standalone script that rebuilds (and optionally
// page-compresses) the indexes of the tables the cleanup scripts empty (the root table, the policy
// and job tables around it and the metadata-confirmed effective-dated tables) or of every table of
// the snapshot, then shrinks the database files.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "database/generator/orphan_effdated.hpp"
#include "database/generator/records.hpp"
#include "database/generator/root_plans.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct CleanupIndexMaintenanceSqlGeneratorRequest {
  CleanupSqlGeneratorRequest base;  // project, files, root entity and connection
  std::optional<std::uint64_t> rebuild_min_used_mb;
  std::optional<std::uint32_t> rebuild_min_fragmentation_percent;
  std::optional<std::uint32_t> rebuild_skip_recent_hours;
  bool compression = false;
  bool all_tables = false;
};

std::vector<SqlTableTarget> collect_cleanup_index_maintenance_targets(const SqlTableTarget& first,
                                                                      const std::optional<SqlTableTarget>& second,
                                                                      const JobRootCleanupPlan* job_plan,
                                                                      const EffDatedOrphanCleanupPlan* effdated_plan,
                                                                      const std::set<std::int32_t>& confirmed_effdated);

Result<CleanupSqlGeneratorReport> build_generated_cleanup_index_maintenance_sql(
    const CleanupIndexMaintenanceSqlGeneratorRequest& request);
// Runs the builder and prints its report ("Generated cleanup index maintenance SQL").
Status generate_cleanup_index_maintenance_sql(CleanupIndexMaintenanceSqlGeneratorRequest request);

}  // namespace velmora::database::generator
