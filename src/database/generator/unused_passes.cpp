/*
 * Plans and writes the T-SQL that clears users, accounts and organizations that are no longer in
 * use. The derive step splits the enabled foreign keys into the root table's ID: keys matched to a
 * catalog child relation are owned and steer the delete plan, the others become blockers that keep
 * a row. The emit functions render such a plan through one shared template, varying the temp table
 * names, the extra filters and the credential check. That template empties its pending and batch
 * tables before filling them, so the surrounding script must have created them.
 */
#include "database/generator/unused_passes.hpp"

#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/relation_keys.hpp"
#include "database/generator/statements.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;

// The first schema that yields a table wins, so the list order is the priority. An empty entry is
// not skipped: it asks resolve_table without a schema, which callers use as the last resort.
std::optional<SnapshotTable> resolve_in_turn(const DatabaseSchemaSnapshot& snapshot, std::string_view table,
                                             std::initializer_list<std::optional<std::string>> schemas) {
  for (const auto& schema : schemas) {
    if (auto t = resolve_table(snapshot, table, schema)) return *t;
  }
  return std::nullopt;
}

bool is_job_group_relation(const ChildRelationMetadata& relation, const EntityMetadata& child) {
  return ascii_iequals(relation.name, "jobgroups") ||
         (relation.target_entity && ascii_iequals(*relation.target_entity, "jobgroup")) ||
         ascii_iequals(child.name, "jobgroup") || ascii_iequals(child.table, "jobgroup");
}

bool is_id(std::string_view column) { return ascii_iequals(column, "id"); }

struct PassNames {
  std::string_view pending;
  std::string_view batch;
  std::string_view label;   // "User"
  std::string_view plural;  // "Users"
};

// Collects the candidate IDs once, then works them off in batches. Within a batch the order is
// fixed: seed and widen the scope, delete dependent rows, check for survivors, delete the roots,
// take the batch off the pending list.
void emit_pass(std::string& out, const UnusedCleanupPlan& plan, const UnusedPassOptions& o, const PassNames& n,
               const std::vector<std::string>& conditions, bool with_credential) {
  const std::string table = qualify(plan.table.schema_name, plan.table.table_name);
  const bool streaming = o.transaction_mode == CleanupSqlTransactionMode::streaming;
  const DynamicDeletePlan& dynamic = plan.dynamic_plan;
  line(out, k4, fmt::format("DELETE FROM {};", n.pending));
  line(out, k4, fmt::format("DELETE FROM {};", n.batch));
  line(out, k4, fmt::format("INSERT INTO {} (ID)", n.pending));
  line(out, k4, "SELECT root.ID");
  line(out, k4, fmt::format("FROM {} root", table));
  // Also anchors the WHERE clause: later conditions can all start with AND, and an empty condition
  // list, as in the account pass, still gives valid SQL.
  line(out, k4, "WHERE root.ID IS NOT NULL");
  for (const auto& condition : conditions) line(out, k4, condition);
  // One referencing row in one blocker table is enough to keep a root. A null in the child column
  // equals no ID and so blocks nothing.
  for (const auto& blocker : plan.blockers) {
    line(out, k4, "  AND NOT EXISTS (");
    line(out, k4, "      SELECT 1");
    line(out, k4, fmt::format("      FROM {} blocker", qualify(blocker.child_schema, blocker.child_table)));
    line(out, k4, fmt::format("      WHERE {} = root.ID", qualify_column("blocker", blocker.child_column)));
    line(out, k4, "  )");
  }
  // Keeps users whose credential is named SU or ADMINISTRATOR. Trimming and upper-casing let ' su
  // ' match even under a case-sensitive collation.
  if (with_credential && plan.credential_table && plan.credential_column && plan.user_name_column) {
    line(out, k4, "  AND NOT EXISTS (");
    line(out, k4, "      SELECT 1");
    line(out, k4,
         fmt::format("      FROM {} credential",
                     qualify(plan.credential_table->schema_name, plan.credential_table->table_name)));
    line(out, k4, fmt::format("      WHERE credential.ID = {}", qualify_column("root", *plan.credential_column)));
    line(out, k4,
         fmt::format("        AND UPPER(LTRIM(RTRIM(CONVERT(nvarchar(255), {})))) IN (N'SU', N'ADMINISTRATOR')",
                     qualify_column("credential", *plan.user_name_column)));
    line(out, k4, "  )");
  }
  line(out, k4, ";");
  out += "\n";
  line(out, k4, fmt::format("WHILE EXISTS (SELECT 1 FROM {})", n.pending));
  line(out, k4, "BEGIN");
  line(out, k8, fmt::format("DELETE FROM {};", n.batch));
  // These tables are reused by each batch; rows left from the previous one would mix its IDs into
  // this scope.
  line(out, k8, "DELETE FROM #delete_scope;");
  line(out, k8, "DELETE FROM #handled_survivors;");
  const bool cycles = !dynamic.cycle_candidates.empty();
  if (cycles) {
    emit_cycle_edges_reset(out, k8, dynamic);
  }
  // With 2500 pending IDs and the default of 1000, the loop runs three times, taking 1000, 1000
  // and 500 roots, lowest IDs first.
  line(out, k8,
       fmt::format("INSERT INTO {} (ID) SELECT TOP ({}) ID FROM {} ORDER BY ID;", n.batch, o.root_batch_size,
                   n.pending));
  line(out, k8,
       fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM {};", plan.table.object_id,
                   n.batch));
  out += "\n";
  if (cycles) {
    emit_runtime_scope_expansion(out, k8, k8);
  } else {
    emit_precomputed_scope_sql(out, dynamic.scope_entries);
  }
  out += "\n";
  emit_precomputed_dynamic_delete_sql(out, dynamic, o.delete_batch_size, streaming, o.descendant_threshold);
  out += "\n";
  emit_handled_survivor_checks(out, dynamic);
  out += "\n";
  emit_survivor_stop(out, k8,
                     fmt::format("Handled delete branches left survivor rows in unused {} scope. Extend the rules "
                                 "before deleting {}.",
                                 n.label, n.plural),
                     streaming);
  out += "\n";
  // @@ROWCOUNT has to be read straight after the DELETE, as the next statement resets it. With the
  // default sizes the first round removes up to 1000 roots and the next finds none and breaks.
  line(out, k8,
       fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {} root JOIN {} ids ON ids.ID = root.ID; IF @@ROWCOUNT "
                   "= 0 BREAK; END;",
                   o.delete_batch_size, table, n.batch));
  // The outer WHILE ends only because of this step; without it TOP would pick the same IDs again.
  line(out, k8,
       fmt::format("DELETE pending FROM {} pending JOIN {} batch ON batch.ID = pending.ID;", n.pending, n.batch));
  line(out, k4, "END");
}

}  // namespace

// Returns nothing when the catalog lacks the entity or the snapshot lacks its table. In snapshot
// keys the parent is the referenced table, the reverse of parent_object_id in sys.foreign_keys.
std::optional<UnusedCleanupPlan> derive_unused_cleanup_plan(UnusedEntityKind kind,
                                                            const std::vector<EntityMetadata>& catalog,
                                                            const DatabaseSchemaSnapshot& snapshot,
                                                            const std::optional<std::string>& rules_schema) {
  const std::string_view name = kind == UnusedEntityKind::User      ? "User"
                                : kind == UnusedEntityKind::Account ? "Account"
                                                                    : "Organization";
  const auto entity = merged_entity_metadata(catalog, name);
  if (!entity) return std::nullopt;
  const auto root = resolve_in_turn(snapshot, entity->table, {rules_schema, "dbo", std::nullopt});
  if (!root) return std::nullopt;

  std::vector<const SnapshotForeignKey*> owned;
  std::set<ReferenceKey> owned_keys;
  for (const auto& relation : entity->child_relations) {
    const SnapshotForeignKey* key =
        resolve_relation_key(catalog, *entity, *root, relation, snapshot,
                             [kind](const ChildRelationMetadata& r, const EntityMetadata& child) {
                               // Job group relations are refused as owned for accounts, so an
                               // enabled key from such a table to the account ID ends up among the
                               // blockers.
                               return kind != UnusedEntityKind::Account || !is_job_group_relation(r, child);
                             });
    if (key != nullptr && owned_keys.insert(reference_key(*key)).second) owned.push_back(key);
  }
  if (kind == UnusedEntityKind::Organization) {
    // An organization's child table stays owned only if no enabled key points at its own ID,
    // self-references included. Keys dropped here fall back to the blockers.
    std::erase_if(owned, [&](const SnapshotForeignKey* key) {
      for (const auto& other : snapshot.foreign_keys) {
        if (!other.is_disabled && other.parent_object_id == key->child_object_id && is_id(other.parent_column)) {
          return true;
        }
      }
      return false;
    });
    // The erase changed only the vector, while the blocker test and the delete plan both read the
    // set.
    owned_keys.clear();
    for (const SnapshotForeignKey* key : owned) owned_keys.insert(reference_key(*key));
  }

  UnusedCleanupPlan plan;
  plan.table = SqlTableTarget::of(*root);
  for (const auto& key : snapshot.foreign_keys) {
    if (!key.is_disabled && key.parent_object_id == root->object_id && is_id(key.parent_column) &&
        !owned_keys.contains(reference_key(key))) {
      plan.blockers.push_back(key);
    }
  }
  plan.dynamic_plan = build_dynamic_delete_plan_from_edges(
      snapshot.tables, root->object_id,
      reachable_dynamic_edges_limited_root_children(snapshot, root->object_id, owned_keys));

  if (kind == UnusedEntityKind::User) {
    const ForeignKeyMetadata* credential_key = nullptr;
    for (const auto& key : entity->foreign_keys) {
      if (ascii_iequals(key.target_entity, "credential") && key.column_name) {
        credential_key = &key;
        break;
      }
    }
    // A credential value implies that credential_key was found, so it can be dereferenced below.
    // The three plan fields are set together because emit_pass writes the check only when all are
    // present.
    const auto credential = credential_key ? merged_entity_metadata(catalog, "Credential") : std::nullopt;
    if (credential) {
      if (auto table =
              resolve_in_turn(snapshot, credential->table, {rules_schema, root->schema_name, "dbo", std::nullopt})) {
        plan.credential_table = SqlTableTarget::of(*table);
        plan.credential_column = *credential_key->column_name;
        plan.user_name_column = "UserName";
      }
    }
  }
  return plan;
}

void emit_unused_user_cleanup_pass(std::string& out, const UnusedUserCleanupPlan& plan, const UnusedPassOptions& o) {
  emit_pass(out, plan, o, {"#unused_user_pending_ids", "#unused_user_root_ids", "User", "Users"},
            {"  AND ISNULL(root.[Retired], 0) <> 0"}, true);
}

void emit_unused_account_cleanup_pass(std::string& out, const UnusedAccountCleanupPlan& plan,
                                      const UnusedPassOptions& o) {
  emit_pass(out, plan, o, {"#unused_account_pending_ids", "#unused_account_root_ids", "Account", "Accounts"}, {},
            false);
}

// Null counts as 0 in all three tests: a null Retired keeps the organization, while a null Carrier
// or MasterAdmin does not protect it.
void emit_unused_organization_cleanup_pass(std::string& out, const UnusedAccountCleanupPlan& plan,
                                           const UnusedPassOptions& o) {
  emit_pass(out, plan, o,
            {"#unused_organization_pending_ids", "#unused_organization_root_ids", "Organization", "Organizations"},
            {"  AND ISNULL(root.[Retired], 0) <> 0", "  AND ISNULL(root.[Carrier], 0) = 0",
             "  AND ISNULL(root.[MasterAdmin], 0) = 0"},
            false);
}

}  // namespace velmora::database::generator
