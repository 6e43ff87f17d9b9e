#pragma once
// The snapshot foreign key behind one child relation of an entity: the relation must be owned,
// cascade-deleted or singular; its target's table (or edge table) is resolved near the parent;
// the link column comes from the relation or the target's key back to the parent; the key is the
// first enabled one from that table's column onto the parent's ID.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/generator/snapshot.hpp"
#include "database/metadata_catalog.hpp"

namespace velmora::database::generator {

// The table found for the name in `first_schema`, then dbo, then any schema; errors dropped.
std::optional<SnapshotTable> resolve_table_near(const DatabaseSchemaSnapshot& snapshot, std::string_view name,
                                                const std::optional<std::string>& first_schema);

// The target's key back to the parent: among its keys naming the parent's entity, table or the
// parent table's logical name, the one the relation's link field names (as key or column), else
// the only one; null when there is none or no single one.
const ForeignKeyMetadata* relation_link_key(const EntityMetadata& target, const EntityMetadata& parent,
                                            std::string_view parent_table_name, const ChildRelationMetadata& relation);

// Whether a relation whose target metadata was found may be followed.
using RelationTargetFilter = std::function<bool(const ChildRelationMetadata&, const EntityMetadata& target)>;

const SnapshotForeignKey* resolve_relation_key(const std::vector<EntityMetadata>& catalog, const EntityMetadata& parent,
                                               const SnapshotTable& parent_table, const ChildRelationMetadata& relation,
                                               const DatabaseSchemaSnapshot& snapshot,
                                               const RelationTargetFilter& filter = {});

}  // namespace velmora::database::generator
