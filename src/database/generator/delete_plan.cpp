#include "database/generator/delete_plan.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "database/generator/naming.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using Groups = std::unordered_map<std::int32_t, std::vector<const SnapshotForeignKey*>>;

bool is_dynamic_edge(const SnapshotForeignKey& key, const std::unordered_map<std::int32_t, bool>& first_has_id) {
  if (key.is_disabled || key.column_count != 1 || !text::ascii_iequals(key.parent_column, "ID") ||
      key.child_object_id == key.parent_object_id) {
    return false;
  }
  const auto child = first_has_id.find(key.child_object_id);
  return child != first_has_id.end() && child->second;
}

// The dynamic edges grouped by parent, each group in snapshot order.
Groups dynamic_edges_by_parent(const DatabaseSchemaSnapshot& snapshot) {
  std::unordered_map<std::int32_t, bool> first_has_id;
  for (const auto& t : snapshot.tables) first_has_id.emplace(t.object_id, t.has_id);
  Groups groups;
  for (const auto& key : snapshot.foreign_keys) {
    if (is_dynamic_edge(key, first_has_id)) groups[key.parent_object_id].push_back(&key);
  }
  return groups;
}

// Breadth-first from the tables already queued, collecting every edge of each visited table.
void walk(const Groups& groups, std::deque<std::int32_t>& queue, std::unordered_set<std::int32_t>& visited,
          std::vector<SnapshotForeignKey>& collected) {
  while (!queue.empty()) {
    const std::int32_t table = queue.front();
    queue.pop_front();
    const auto group = groups.find(table);
    if (group == groups.end()) continue;
    for (const SnapshotForeignKey* edge : group->second) {
      collected.push_back(*edge);
      if (visited.insert(edge->child_object_id).second) queue.push_back(edge->child_object_id);
    }
  }
}

void sort_edges(std::vector<SnapshotForeignKey>& edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
    return std::tie(a.child_schema, a.child_table, a.child_column, a.parent_schema, a.parent_table) <
           std::tie(b.child_schema, b.child_table, b.child_column, b.parent_schema, b.parent_table);
  });
}

struct Node {
  std::vector<SnapshotForeignKey> incoming;
  std::vector<std::int32_t> children;  // nodes only
  std::vector<std::int32_t> parents;   // nodes only, root excluded
  std::optional<std::uint64_t> scope_phase;
  std::optional<std::uint64_t> height;
  bool scoped = false;
  bool deleted = false;
};

template <class Entry>
void sort_entries(std::vector<Entry>& entries, bool by_phase) {
  std::sort(entries.begin(), entries.end(), [by_phase](const Entry& a, const Entry& b) {
    const std::uint64_t pa = by_phase ? a.phase : 0;
    const std::uint64_t pb = by_phase ? b.phase : 0;
    return std::tie(pa, a.schema_name, a.table_name, a.object_id) <
           std::tie(pb, b.schema_name, b.table_name, b.object_id);
  });
}

}  // namespace

ReferenceKey reference_key(const SnapshotForeignKey& key) {
  return {key.child_object_id, text::ascii_lower(key.child_column)};
}

void sort_by_child_column(std::vector<SnapshotForeignKey>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
    return std::tie(a.child_schema, a.child_table, a.child_column) <
           std::tie(b.child_schema, b.child_table, b.child_column);
  });
}

DynamicDeletePlan build_dynamic_delete_plan(const DatabaseSchemaSnapshot& snapshot, std::int32_t root_object_id) {
  const Groups groups = dynamic_edges_by_parent(snapshot);
  std::deque<std::int32_t> queue{root_object_id};
  std::unordered_set<std::int32_t> visited{root_object_id};
  std::vector<SnapshotForeignKey> collected;
  walk(groups, queue, visited, collected);
  sort_edges(collected);
  return build_dynamic_delete_plan_from_edges(snapshot.tables, root_object_id, std::move(collected));
}

std::vector<SnapshotForeignKey> reachable_dynamic_edges_limited_root_children(
    const DatabaseSchemaSnapshot& snapshot, std::int32_t root_object_id,
    const std::set<ReferenceKey>& allowed_root_children) {
  const Groups groups = dynamic_edges_by_parent(snapshot);
  std::deque<std::int32_t> queue;
  std::unordered_set<std::int32_t> visited{root_object_id};
  std::vector<SnapshotForeignKey> collected;
  if (const auto root = groups.find(root_object_id); root != groups.end()) {
    for (const SnapshotForeignKey* edge : root->second) {
      if (!allowed_root_children.contains(reference_key(*edge))) continue;
      collected.push_back(*edge);
      if (visited.insert(edge->child_object_id).second) queue.push_back(edge->child_object_id);
    }
  }
  walk(groups, queue, visited, collected);
  sort_edges(collected);
  std::vector<SnapshotForeignKey> kept;
  for (auto& edge : collected) {
    if (!kept.empty() && kept.back().child_object_id == edge.child_object_id &&
        kept.back().parent_object_id == edge.parent_object_id &&
        text::ascii_iequals(kept.back().child_column, edge.child_column)) {
      continue;
    }
    kept.push_back(std::move(edge));
  }
  return kept;
}

DynamicDeletePlan build_dynamic_delete_plan_from_edges(const std::vector<SnapshotTable>& tables,
                                                       std::int32_t root_object_id,
                                                       std::vector<SnapshotForeignKey> edges) {
  ObjectIdLookup lookup;
  for (const auto& t : tables) lookup[t.object_id] = &t;
  const auto before = [&lookup](std::int32_t a, std::int32_t b) { return compare_object_ids(a, b, lookup) < 0; };
  const auto is_node = [&](std::int32_t id) { return id != root_object_id && lookup.contains(id); };

  std::map<std::int32_t, Node> nodes;
  for (const auto& edge : edges) {
    if (is_node(edge.parent_object_id)) nodes.try_emplace(edge.parent_object_id);
    if (is_node(edge.child_object_id)) nodes.try_emplace(edge.child_object_id);
  }
  std::vector<std::int32_t> root_children;
  for (const auto& edge : edges) {
    if (!is_node(edge.child_object_id)) continue;
    Node& child = nodes[edge.child_object_id];
    child.incoming.push_back(edge);
    if (edge.parent_object_id == root_object_id) {
      root_children.push_back(edge.child_object_id);
    } else if (is_node(edge.parent_object_id)) {
      nodes[edge.parent_object_id].children.push_back(edge.child_object_id);
      child.parents.push_back(edge.parent_object_id);
    }
  }
  const auto unique_sorted = [&](std::vector<std::int32_t>& ids) {
    std::sort(ids.begin(), ids.end(), before);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  for (auto& [id, node] : nodes) {
    unique_sorted(node.children);
    unique_sorted(node.parents);
  }
  for (std::int32_t id : root_children) nodes[id].scope_phase = 1;

  DynamicDeletePlan plan;
  std::set<std::int32_t, decltype(before)> ready(before);
  std::unordered_map<std::int32_t, std::size_t> degree;
  for (auto& [id, node] : nodes) {
    degree[id] = node.parents.size();
    if (node.parents.empty()) ready.insert(id);
  }
  while (!ready.empty()) {
    const std::int32_t id = *ready.begin();
    ready.erase(ready.begin());
    Node& node = nodes[id];
    if (node.scoped) continue;
    node.scoped = true;
    const std::uint64_t phase = node.scope_phase.value_or(1);
    std::vector<SnapshotForeignKey> incoming = node.incoming;
    std::stable_sort(incoming.begin(), incoming.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
      return std::tie(a.parent_schema, a.parent_table, a.child_column, a.parent_object_id) <
             std::tie(b.parent_schema, b.parent_table, b.child_column, b.parent_object_id);
    });
    const SnapshotTable& table = *lookup[id];
    plan.scope_entries.push_back({table.schema_name, table.table_name, std::move(incoming), phase, id});
    for (std::int32_t child_id : node.children) {
      Node& child = nodes[child_id];
      child.scope_phase = std::max(child.scope_phase.value_or(0), phase + 1);
      if (--degree[child_id] == 0) ready.insert(child_id);
    }
  }

  ready.clear();
  for (auto& [id, node] : nodes) {
    degree[id] = node.children.size();
    if (node.children.empty()) ready.insert(id);
  }
  while (!ready.empty()) {
    const std::int32_t id = *ready.begin();
    ready.erase(ready.begin());
    Node& node = nodes[id];
    if (node.deleted) continue;
    node.deleted = true;
    const SnapshotTable& table = *lookup[id];
    plan.delete_entries.push_back({table.schema_name, table.table_name, node.height.value_or(0), id});
    const std::uint64_t height = node.height ? *node.height + 1 : 1;
    for (std::int32_t parent_id : node.parents) {
      Node& parent = nodes[parent_id];
      parent.height = std::max(parent.height.value_or(0), height);
      if (--degree[parent_id] == 0) ready.insert(parent_id);
    }
  }
  for (auto& [id, node] : nodes) {
    if (node.deleted) continue;
    const SnapshotTable& table = *lookup[id];
    plan.cycle_candidates.push_back({table.schema_name, table.table_name, 0, id});
  }
  sort_entries(plan.scope_entries, true);
  sort_entries(plan.delete_entries, true);
  sort_entries(plan.cycle_candidates, false);
  plan.edges = std::move(edges);
  return plan;
}

}  // namespace velmora::database::generator
