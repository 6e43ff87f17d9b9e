#pragma once
// The snapshot foreign key behind one child relation of an entity: the relation must be owned,
// cascade-deleted or singular; its target's table (or edge table) is resolved near the parent;
// the link column comes from the relation or the target's key back to the parent; the key is the
// first enabled one from that table's column onto the parent's ID.

#include <functional>

#include "database/generator/snapshot.hpp"
#include "database/metadata_catalog.hpp"

namespace velmora::database::generator {

// Whether a relation whose target metadata was found may be followed.
using RelationTargetFilter = std::function<bool(const ChildRelationMetadata&, const EntityMetadata& target)>;

const SnapshotForeignKey* resolve_relation_key(const std::vector<EntityMetadata>& catalog, const EntityMetadata& parent,
                                               const SnapshotTable& parent_table, const ChildRelationMetadata& relation,
                                               const DatabaseSchemaSnapshot& snapshot,
                                               const RelationTargetFilter& filter = {});

}  // namespace velmora::database::generator
