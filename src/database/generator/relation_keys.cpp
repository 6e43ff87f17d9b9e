/*
 * Finds the snapshot foreign key that stands behind a child relation in the entity catalog. The
 * relation's target gives the child table, the relation or the target's own key gives the column,
 * and the two are then matched against the enabled keys onto the parent's ID. A step that fails or
 * is ambiguous yields a null result instead of a guess.
 */
#include "database/generator/relation_keys.hpp"

#include <optional>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {

// Tries the given schema, then dbo, then no schema at all. An empty first_schema puts the lookup
// without a schema first.
std::optional<SnapshotTable> resolve_table_near(const DatabaseSchemaSnapshot& snapshot, std::string_view name,
                                                const std::optional<std::string>& first_schema) {
  for (const std::optional<std::string>& schema :
       {first_schema, std::optional<std::string>("dbo"), std::optional<std::string>()}) {
    if (auto found = resolve_table(snapshot, name, schema)) return *found;
  }
  return std::nullopt;
}

const ForeignKeyMetadata* relation_link_key(const EntityMetadata& target, const EntityMetadata& parent,
                                            std::string_view parent_table_name, const ChildRelationMetadata& relation) {
  using text::ascii_iequals;
  std::vector<const ForeignKeyMetadata*> candidates;
  for (const auto& key : target.foreign_keys) {
    if (ascii_iequals(key.target_entity, parent.name) || ascii_iequals(key.target_entity, parent.table) ||
        matches_logical_table_name(parent_table_name, key.target_entity)) {
      candidates.push_back(&key);
    }
  }
  // A named link field must match a candidate by key name or column name, with no fallback.
  // Without one, the key counts only if it is the sole candidate: two keys onto the same parent
  // give null.
  if (relation.link_field) {
    for (const ForeignKeyMetadata* key : candidates) {
      if (ascii_iequals(key->name, *relation.link_field) ||
          (key->column_name && ascii_iequals(*key->column_name, *relation.link_field))) {
        return key;
      }
    }
    return nullptr;
  }
  return candidates.size() == 1 ? candidates.front() : nullptr;
}

const SnapshotForeignKey* resolve_relation_key(const std::vector<EntityMetadata>& catalog, const EntityMetadata& parent,
                                               const SnapshotTable& parent_table, const ChildRelationMetadata& relation,
                                               const DatabaseSchemaSnapshot& snapshot,
                                               const RelationTargetFilter& filter) {
  using text::ascii_iequals;
  if (!(relation.owner || relation.cascade_delete || relation.single_valued) || !relation.target_entity) return nullptr;
  const auto target = merged_entity_metadata(catalog, *relation.target_entity);
  if (!target || (filter && !filter(relation, *target))) return nullptr;
  // An edge table, when given, takes the place of the target's table as the child.
  const std::string& table_name = relation.edge_table ? *relation.edge_table : target->table;
  const auto child = resolve_table_near(snapshot, table_name, parent_table.schema_name);
  if (!child) return nullptr;
  const ForeignKeyMetadata* link = relation_link_key(*target, parent, parent_table.table_name, relation);
  // The relation's owner_column wins, then the link key's column, and last the link field's name
  // itself taken as a column name.
  std::optional<std::string> column = relation.owner_column;
  if (!column && link != nullptr && link->column_name) column = link->column_name;
  if (!column) column = relation.link_field;
  if (!column) return nullptr;
  // The returned pointer refers into the snapshot's own key list, so it is valid only while that
  // list lives unchanged.
  for (const auto& key : snapshot.foreign_keys) {
    if (!key.is_disabled && key.parent_object_id == parent_table.object_id && key.child_object_id == child->object_id &&
        ascii_iequals(key.parent_column, "id") && ascii_iequals(key.child_column, *column)) {
      return &key;
    }
  }
  return nullptr;
}

}  // namespace velmora::database::generator
