#pragma once
// The one-time orphan effective-dated cleanup: every effective-dated table whose branch type is
// the policy period, with its branch column and delete plan; the batched pass that deletes rows
// whose branch no longer exists (optionally with the nonclustered indexes of heavy tables
// disabled and rebuilt); and `generate-orphan-effdated-cleanup-sql`, which writes the script.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/generator/records.hpp"
#include "database/metadata_catalog.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct EffDatedOrphanRootPlan {
  SqlTableTarget table;
  DynamicDeletePlan delete_plan;
  std::optional<std::string> branch_column;  // absent: BranchID or Branch, chosen when the script runs
};

struct EffDatedOrphanCleanupPlan {
  SqlTableTarget branch_table;
  std::vector<EffDatedOrphanRootPlan> roots;  // never empty; by schema, table, object id
};

struct EffDatedRootIndexStrategy {
  std::optional<std::uint64_t> heavy_threshold;
  bool disable_root_nonclustered_indexes = false;
};

std::optional<EffDatedOrphanCleanupPlan> build_effdated_orphan_cleanup_plan(const std::vector<EntityMetadata>& catalog,
                                                                            const EntityMetadata& root,
                                                                            const SqlTableTarget& root_table,
                                                                            const DatabaseSchemaSnapshot& snapshot);

// The root plan's own table, then its delete entries and cycle candidates; first id wins, sorted.
std::vector<SqlTableTarget> collect_effdated_plan_index_targets(const EffDatedOrphanRootPlan& plan);

// Object ids of every effective-dated table (one resolution with `schema`), for index maintenance.
std::set<std::int32_t> collect_effdated_index_target_object_ids(const std::vector<EntityMetadata>& catalog,
                                                                const DatabaseSchemaSnapshot& snapshot,
                                                                const std::optional<std::string>& schema);

struct EffDatedPassOptions {
  std::uint32_t delete_batch_size = 5000;
  std::uint32_t root_batch_size = 1000;
  CleanupSqlTransactionMode transaction_mode = CleanupSqlTransactionMode::atomic;
  EffDatedRootIndexStrategy strategy;
  std::optional<std::uint64_t> descendant_threshold;
};

void emit_effdated_orphan_cleanup_pass(std::string& out, const EffDatedOrphanCleanupPlan& plan,
                                       const EffDatedPassOptions& options);
void emit_effdated_plan_index_rebuild_sql(std::string& out, const std::vector<SqlTableTarget>& targets,
                                          std::string_view indent);

void render_generated_orphan_effdated_sql(std::string& out, const EntityMetadata& root,
                                          const EffDatedOrphanCleanupPlan& plan, const EffDatedPassOptions& options);

Result<CleanupSqlGeneratorReport> build_generated_orphan_effdated_cleanup_sql(
    const CleanupSqlGeneratorRequest& request);
// Runs the builder and prints its report ("Generated orphan effdated cleanup SQL").
Status generate_orphan_effdated_cleanup_sql(CleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
