#pragma once
// The one-time orphan retireable cleanup: which retireable and operational tables point at the
// policy family through which columns (the rows whose every such parent is gone are orphans),
// which references below each may go with it and which protect a row; the batched pass; and
// `generate-orphan-retireable-cleanup-sql`, which writes it with the retired rating-book pass.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/generator/records.hpp"
#include "database/metadata_catalog.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct RetireableOrphanRootPlan {
  SqlTableTarget table;
  std::vector<SnapshotForeignKey> root_refs;
  std::vector<SnapshotForeignKey> blocking_refs;
  DynamicDeletePlan delete_plan;
};

struct RetireableOrphanCleanupPlan {
  SqlTableTarget root_table;
  std::vector<RetireableOrphanRootPlan> roots;  // never empty; by schema, table, object id
};

using RetireableRootRefMap = std::map<std::int32_t, std::vector<SnapshotForeignKey>>;
void insert_retireable_root_ref(RetireableRootRefMap& map, SnapshotForeignKey key);
bool is_explicit_policy_family_operational_root(std::string_view table_name);

std::optional<RetireableOrphanCleanupPlan> build_retireable_orphan_cleanup_plan(
    const std::vector<EntityMetadata>& catalog, const EntityMetadata& root, const SnapshotTable& root_table,
    const DatabaseSchemaSnapshot& snapshot);

// The template as N'...' parts joined by " + " around `expression` at each placeholder.
std::string sql_concat_expression_with_placeholder(std::string_view text, std::string_view placeholder,
                                                   std::string_view expression);

std::string build_retireable_orphan_pending_insert_select_sql(std::string_view root, std::string_view table,
                                                              const RetireableOrphanRootPlan& plan,
                                                              std::optional<std::string_view> branch_placeholder,
                                                              std::optional<std::string_view> surety_placeholder);

struct OrphanPassOptions {
  std::uint32_t delete_batch_size = 100;
  std::uint32_t root_batch_size = 25;
  bool streaming = false;
  std::optional<std::uint64_t> descendant_threshold;
};

void emit_retireable_orphan_cleanup_pass(std::string& out, const RetireableOrphanCleanupPlan& plan,
                                         const OrphanPassOptions& options);

Result<CleanupSqlGeneratorReport> build_generated_orphan_retireable_cleanup_sql(
    const CleanupSqlGeneratorRequest& request);
// Runs the builder and prints its report ("Generated orphan retireable cleanup SQL").
Status generate_orphan_retireable_cleanup_sql(CleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
