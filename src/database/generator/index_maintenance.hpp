#pragma once
// The index maintenance stage a cleanup script ends with: for each target table the written
// T-SQL measures its indexes when it runs, rebuilds those large and fragmented enough (or all of
// an oversized table's) and, where asked, rebuilds the uncompressed ones with page compression.
// Also the index target set (first target per object id, listed by schema, name, id) and the
// database shrink stage.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/delete_plan.hpp"

namespace velmora::database::generator {

struct IndexMaintenanceOptions {
  std::optional<std::uint64_t> rebuild_min_used_mb;
  std::optional<std::uint32_t> rebuild_min_fragmentation_percent;
  std::optional<std::uint32_t> rebuild_skip_recent_hours;
  bool rebuild_oversized_indexes = false;
  bool page_compression = false;
  bool force_ze7_compression = false;
};

using IndexTargetSet = std::map<std::int32_t, SqlTableTarget>;

void insert_index_target(IndexTargetSet& set, std::int32_t object_id, std::string_view schema_name,
                         std::string_view table_name);
std::vector<SqlTableTarget> index_target_list(const IndexTargetSet& set);

void emit_index_maintenance_stage(std::string& out, const std::vector<SqlTableTarget>& targets,
                                  const IndexMaintenanceOptions& options);
void emit_index_rebuild_sql(std::string& out, const SqlTableTarget& target, const IndexMaintenanceOptions& options,
                            std::string_view indent);

// Shrinks each online file to its used size plus 3072 MB (a log file to at least 1024 MB) when
// that frees more than 128 MB. The script declares @sql nvarchar(max).
void emit_database_shrink_stage(std::string& out);

}  // namespace velmora::database::generator
