#include "database/generator/relation_keys.hpp"

#include <optional>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {

const SnapshotForeignKey* resolve_relation_key(const std::vector<EntityMetadata>& catalog, const EntityMetadata& parent,
                                               const SnapshotTable& parent_table, const ChildRelationMetadata& relation,
                                               const DatabaseSchemaSnapshot& snapshot,
                                               const RelationTargetFilter& filter) {
  using text::ascii_iequals;
  if (!(relation.owner || relation.cascade_delete || relation.single_valued) || !relation.target_entity) return nullptr;
  const auto target = merged_entity_metadata(catalog, *relation.target_entity);
  if (!target || (filter && !filter(relation, *target))) return nullptr;
  const std::string& table_name = relation.edge_table ? *relation.edge_table : target->table;
  std::optional<SnapshotTable> child;
  for (const std::optional<std::string>& schema : {std::optional<std::string>(parent_table.schema_name),
                                                   std::optional<std::string>("dbo"), std::optional<std::string>()}) {
    if (auto resolved = resolve_table(snapshot, table_name, schema)) {
      child = *resolved;
      break;
    }
  }
  if (!child) return nullptr;
  std::vector<const ForeignKeyMetadata*> candidates;
  for (const auto& key : target->foreign_keys) {
    if (ascii_iequals(key.target_entity, parent.name) || ascii_iequals(key.target_entity, parent.table) ||
        matches_logical_table_name(parent_table.table_name, key.target_entity)) {
      candidates.push_back(&key);
    }
  }
  const ForeignKeyMetadata* link = nullptr;
  if (relation.link_field) {
    for (const ForeignKeyMetadata* key : candidates) {
      if (ascii_iequals(key->name, *relation.link_field) ||
          (key->column_name && ascii_iequals(*key->column_name, *relation.link_field))) {
        link = key;
        break;
      }
    }
  } else if (candidates.size() == 1) {
    link = candidates.front();
  }
  std::optional<std::string> column = relation.owner_column;
  if (!column && link != nullptr && link->column_name) column = link->column_name;
  if (!column) column = relation.link_field;
  if (!column) return nullptr;
  for (const auto& key : snapshot.foreign_keys) {
    if (!key.is_disabled && key.parent_object_id == parent_table.object_id && key.child_object_id == child->object_id &&
        ascii_iequals(key.parent_column, "id") && ascii_iequals(key.child_column, *column)) {
      return &key;
    }
  }
  return nullptr;
}

}  // namespace velmora::database::generator
