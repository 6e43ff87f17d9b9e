#pragma once
// The foreign-key delete plan below a root table, from the schema snapshot alone: which enabled
// single-column keys onto an ID lead away from the root, the phase in which each table's rows join
// the delete scope (top-down), the phase in which each is deleted (children before parents), and
// the tables that foreign-key cycles leave unordered.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/generator/snapshot.hpp"

namespace velmora::database::generator {

struct SqlTableTarget {
  std::string schema_name;
  std::string table_name;
  std::int32_t object_id = 0;
  bool has_id = false;

  static SqlTableTarget of(const SnapshotTable& t) { return {t.schema_name, t.table_name, t.object_id, t.has_id}; }
  bool operator==(const SqlTableTarget&) const = default;
};

struct DynamicScopePlanEntry {
  std::string schema_name;
  std::string table_name;
  std::vector<SnapshotForeignKey> edges;  // every plan edge whose child is this table
  std::uint64_t phase = 0;                // longest chain from the root; the root's children are 1
  std::int32_t object_id = 0;
};

struct DynamicDeletePlanEntry {
  std::string schema_name;
  std::string table_name;
  std::uint64_t phase = 0;  // longest chain down to a leaf; leaves and cycle candidates are 0
  std::int32_t object_id = 0;
};

struct DynamicDeletePlan {
  std::vector<SnapshotForeignKey> edges;
  std::vector<DynamicScopePlanEntry> scope_entries;
  std::vector<DynamicDeletePlanEntry> delete_entries;
  std::vector<DynamicDeletePlanEntry> cycle_candidates;
};

// (child object id, lower-cased child column): a foreign key's reference key.
using ReferenceKey = std::pair<std::int32_t, std::string>;
ReferenceKey reference_key(const SnapshotForeignKey& key);

// Stable sort by child schema, child table and child column, byte-wise.
void sort_by_child_column(std::vector<SnapshotForeignKey>& keys);

DynamicDeletePlan build_dynamic_delete_plan(const DatabaseSchemaSnapshot& snapshot, std::int32_t root_object_id);

// The reachable edges when the root's own children are limited to `allowed_root_children`.
std::vector<SnapshotForeignKey> reachable_dynamic_edges_limited_root_children(
    const DatabaseSchemaSnapshot& snapshot, std::int32_t root_object_id,
    const std::set<ReferenceKey>& allowed_root_children);

DynamicDeletePlan build_dynamic_delete_plan_from_edges(const std::vector<SnapshotTable>& tables,
                                                       std::int32_t root_object_id,
                                                       std::vector<SnapshotForeignKey> edges);

}  // namespace velmora::database::generator
