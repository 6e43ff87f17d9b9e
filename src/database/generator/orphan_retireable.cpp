/*
 * Turns entity metadata and a schema snapshot into a T-SQL script that removes rows left behind
 * when their policy-side parents disappeared. Planning comes first: foreign keys into the policy
 * tables are grouped by child table, filtered, and split into references that justify deletion,
 * references that block it and edges to delete through. Rendering then creates the temp tables
 * and, for each planned table, collects candidate ids once and deletes them in batches,
 * descendants before roots. The temp tables are shared between the table passes, so the order of
 * the emitted statements matters. The script can also carry the ratebook artifact pass, and either
 * half may be absent.
 */
#include "database/generator/orphan_retireable.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/ratebook_artifact.hpp"
#include "database/generator/relation_keys.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/statements.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;
using text::ascii_lower;

// Compared with lower-cased table names, so entries must stay lower case. Tables listed here skip
// the retireable, single-reference and excluded-name tests in the planner; without that exemption
// "pc_note" would be rejected by the fragment "note" below.
constexpr std::array<std::string_view, 6> kOperationalRoots = {"pc_note",     "pc_message",  "pc_document",
                                                               "pc_activity", "pc_workflow", "pc_messagehistory"};
// Fragments, not whole names: a hit anywhere in the lower-cased entity or table name rejects the
// table, so "note" would also reject "pcx_footnote_ext". A short new entry can therefore drop more
// tables than intended.
constexpr std::array<std::string_view, 19> kExcludedNames = {"activity",
                                                             "document",
                                                             "workflow",
                                                             "message",
                                                             "note",
                                                             "history",
                                                             "account",
                                                             "contact",
                                                             "user",
                                                             "organization",
                                                             "group",
                                                             "security",
                                                             "credential",
                                                             "audit",
                                                             "workitem",
                                                             "jobhold",
                                                             "outboundperiodtempstore",
                                                             "asyncquoteissue",
                                                             "gatewaytransaction"};
// Fragments tested against the one reference column of a table that is not an operational root. A
// column "CreatedByPeriod" contains "created", so its table is left out of the plan.
constexpr std::array<std::string_view, 9> kExcludedColumns = {
    "associated", "owner", "baseline", "original", "test", "foreignentity", "cancellation", "initial", "created"};

// Markers that stand in for column expressions until the statement is cut into literals. The two
// leading underscores keep this one from matching inside the surety marker, which has a single
// underscore before BRANCH.
constexpr std::string_view kBranchPlaceholder = "__BRANCH_EXPR__";
constexpr std::string_view kSuretyPlaceholder = "__SURETY_BRANCH_EXPR__";
// T-SQL source, evaluated when the script runs: with @BranchColumn set to BranchID it gives
// root.[BranchID]. QUOTENAME of NULL is NULL and would turn the whole concatenated statement into
// NULL, so it is used only under the IF @BranchColumn IS NOT NULL guard.
constexpr std::string_view kBranchExpression = "N'root.' + QUOTENAME(@BranchColumn)";
// Picks the first branch column that exists in the table. The ELSE arm names OwningBranch without
// checking it, which holds only because the statements using this expression are emitted under
// kSuretyCondition.
constexpr std::string_view kSuretyBranchExpression =
    "N'surety_info.' + QUOTENAME(CASE WHEN COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'BranchID') IS NOT NULL "
    "THEN N'BranchID' WHEN COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'BranchId') IS NOT NULL THEN N'BranchId' "
    "WHEN COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'Branch') IS NOT NULL THEN N'Branch' ELSE N'OwningBranch' "
    "END)";
// True when at least one of the four columns tried by kSuretyBranchExpression exists. Keep both
// lists in step: a column added to only one of them would either go unused or let the ELSE arm
// name a column that is absent.
constexpr std::string_view kSuretyCondition =
    "COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'BranchID') IS NOT NULL OR "
    "COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'BranchId') IS NOT NULL OR "
    "COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'Branch') IS NOT NULL OR "
    "COL_LENGTH(N'[dbo].[pcx_suretypolicyinfo_ext]', N'OwningBranch') IS NOT NULL";
constexpr std::string_view kOrphanSurvivors =
    "Handled delete branches left survivor rows in orphan retireable scope. Extend the rules before deleting orphan "
    "retireable rows.";

bool contains_any(std::string_view text, std::span<const std::string_view> fragments) {
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return text.find(f) != std::string_view::npos; });
}

bool is_retireable(const EntityMetadata& e) { return e.entity_type && ascii_iequals(*e.entity_type, "retireable"); }

bool is_bond_table(std::string_view name) { return ascii_iequals(name, "pcx_externalbond_ext"); }

// The relation keys of an entity's child relations, once per reference key, sorted by child.
std::vector<SnapshotForeignKey> relation_refs(const std::vector<EntityMetadata>& catalog, const EntityMetadata& parent,
                                              const SnapshotTable& parent_table, const DatabaseSchemaSnapshot& snapshot,
                                              bool retireable_target) {
  std::vector<SnapshotForeignKey> refs;
  std::set<ReferenceKey> seen;
  // With retireable_target set, relations leading to entities of other types are filtered out
  // while the key is being resolved; otherwise every target is accepted.
  const RelationTargetFilter filter = [retireable_target](const ChildRelationMetadata&, const EntityMetadata& t) {
    return !retireable_target || is_retireable(t);
  };
  for (const auto& relation : parent.child_relations) {
    const SnapshotForeignKey* key = resolve_relation_key(catalog, parent, parent_table, relation, snapshot, filter);
    // Relations that resolve to no key are skipped, and two relations that resolve to the same key
    // give one entry, because insert() reports false the second time.
    if (key != nullptr && seen.insert(reference_key(*key)).second) refs.push_back(*key);
  }
  sort_by_child_column(refs);
  return refs;
}

// Collects the enabled foreign keys to this table's id that are not in `allowed`. Each becomes a
// NOT EXISTS test in the pending query, so a row still referenced through one of them is kept.
// Keys from the table to itself count as well.
std::vector<SnapshotForeignKey> blocking_refs_of(const DatabaseSchemaSnapshot& snapshot, std::int32_t id,
                                                 const std::set<ReferenceKey>& allowed) {
  std::vector<SnapshotForeignKey> blocking;
  for (const auto& key : snapshot.foreign_keys) {
    if (!key.is_disabled && key.parent_object_id == id && ascii_iequals(key.parent_column, "id") &&
        !allowed.contains(reference_key(key))) {
      blocking.push_back(key);
    }
  }
  sort_by_child_column(blocking);
  return blocking;
}

// Two placeholders, each replaced by its own expression (the surety-and-branch statement).
std::string concat_two(std::string_view text) {
  std::string out;
  const auto part = [&](std::string_view piece) {
    if (!out.empty()) out += " + ";
    out += sql_string(piece);
  };
  const auto expression = [&](std::string_view e) {
    if (!out.empty()) out += " + ";
    out += e;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t b = rest.find(kBranchPlaceholder);
    const std::size_t s = rest.find(kSuretyPlaceholder);
    if (b == std::string_view::npos && s == std::string_view::npos) {
      part(rest);
      break;
    }
    // npos has to be ruled out before the positions are compared. With the surety marker at 40 and
    // the branch marker at 90, surety is replaced first; the text up to the end of that marker is
    // then dropped and the next turn finds the branch marker.
    const bool branch_first = s == std::string_view::npos || (b != std::string_view::npos && b < s);
    const std::size_t at = branch_first ? b : s;
    if (at > 0) part(rest.substr(0, at));
    expression(branch_first ? kBranchExpression : kSuretyBranchExpression);
    rest.remove_prefix(at + (branch_first ? kBranchPlaceholder.size() : kSuretyPlaceholder.size()));
  }
  return out.empty() ? sql_string(text) : out;
}

// Emits the whole pass for one table: pick the branch column, fill the pending ids, then loop over
// batches. The pending query is filled once, before the loop, so rows orphaned by this pass's own
// deletes are not added to it.
void emit_root(std::string& out, const RetireableOrphanCleanupPlan& plan, const RetireableOrphanRootPlan& r,
               const OrphanPassOptions& o) {
  const std::string table = qualify(r.table.schema_name, r.table.table_name);
  const std::string root = qualify(plan.root_table.schema_name, plan.root_table.table_name);
  const std::string literal_table = quote_escaped(table);
  const bool bond = is_bond_table(r.table.table_name);
  const DynamicDeletePlan& dp = r.delete_plan;
  line(out, k8, fmt::format("-- orphan retireable cleanup for {}", table));
  // The id tables hold bare ids with no table name. The previous table's last batch is still in
  // #orphan_retireable_root_ids, and those numbers could match unrelated rows of this table, so
  // both are emptied first.
  line(out, k8, "DELETE FROM #orphan_retireable_pending_ids;");
  line(out, k8, "DELETE FROM #orphan_retireable_root_ids;");
  // The column is looked up when the script runs, so the same script fits databases that name it
  // differently. ELSE NULL also overwrites the value left by the previous table.
  line(out, k8, "SET @BranchColumn = CASE");
  for (std::string_view column : {"BranchID", "BranchId", "Branch"}) {
    line(out, k12, fmt::format("WHEN COL_LENGTH(N'{0}', N'{1}') IS NOT NULL THEN N'{1}'", literal_table, column));
  }
  line(out, k12, "ELSE NULL");
  line(out, k8, "END;");
  // Static form without a branch test, for tables that have none of the three columns. It names no
  // uncertain column, so it can be emitted as plain SQL instead of going through @sql.
  const std::string a = build_retireable_orphan_pending_insert_select_sql(root, table, r, std::nullopt, std::nullopt);
  // Dynamic form with the branch test. The column name is known only at run time, and SQL Server
  // rejects a static statement that names a missing column of an existing table, even inside a
  // branch that is not taken.
  const std::string bs = sql_concat_expression_with_placeholder(
      build_retireable_orphan_pending_insert_select_sql(root, table, r, kBranchPlaceholder, std::nullopt),
      kBranchPlaceholder, kBranchExpression);
  const auto run = [&](const std::string& expression) {
    line(out, k8, fmt::format("SET @sql = {};", expression));
    line(out, k8, "EXEC sp_executesql @sql;");
  };
  line(out, k8, "IF @BranchColumn IS NOT NULL");
  line(out, k8, "BEGIN");
  if (!bond) {
    run(bs);
    line(out, k8, "END");
    line(out, k8, "ELSE");
    line(out, k8, "BEGIN");
    out += a;
    out += "\n";
    line(out, k8, "END");
  } else {
    // The bond table has two independent run-time questions, whether it has a branch column and
    // whether the surety table has one, so four variants are needed: both, branch only, surety
    // only and neither. The nested IFs below choose exactly one of them.
    const std::string cs = sql_concat_expression_with_placeholder(
        build_retireable_orphan_pending_insert_select_sql(root, table, r, std::nullopt, kSuretyPlaceholder),
        kSuretyPlaceholder, kSuretyBranchExpression);
    const std::string ds = concat_two(
        build_retireable_orphan_pending_insert_select_sql(root, table, r, kBranchPlaceholder, kSuretyPlaceholder));
    line(out, k8, fmt::format("IF {}", kSuretyCondition));
    line(out, k8, "BEGIN");
    run(ds);
    line(out, k8, "END");
    line(out, k8, "ELSE");
    line(out, k8, "BEGIN");
    run(bs);
    line(out, k8, "END");
    line(out, k8, "END");
    line(out, k8, "ELSE");
    line(out, k8, "BEGIN");
    line(out, k8, fmt::format("IF {}", kSuretyCondition));
    line(out, k8, "BEGIN");
    run(cs);
    line(out, k8, "END");
    line(out, k8, "ELSE");
    line(out, k8, "BEGIN");
    out += a;
    out += "\n";
    line(out, k8, "END");
    line(out, k8, "END");
  }
  // Each turn moves up to root_batch_size ids through the scope tables. With 60 pending ids and a
  // batch size of 25 the turns handle 25, 25 and 10.
  line(out, k8, "WHILE EXISTS (SELECT 1 FROM #orphan_retireable_pending_ids)");
  line(out, k8, "BEGIN");
  // Scope and survivor rows belong to one batch. Left in place, they would mix an earlier batch's
  // rows into this one's deletes and checks.
  line(out, k12, "DELETE FROM #orphan_retireable_root_ids;");
  line(out, k12, "DELETE FROM #delete_scope;");
  line(out, k12, "DELETE FROM #handled_survivors;");
  const bool cycles = !dp.cycle_candidates.empty();
  if (cycles) {
    emit_cycle_edges_reset(out, k12, dp);
  }
  line(
      out, k12,
      fmt::format("INSERT INTO #orphan_retireable_root_ids (ID) SELECT TOP ({}) ID FROM #orphan_retireable_pending_ids "
                  "ORDER BY ID;",
                  o.root_batch_size));
  // Seeds the scope with the batch's own rows at depth 0; the expansion that follows adds their
  // descendants.
  line(
      out, k12,
      fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM #orphan_retireable_root_ids;",
                  r.table.object_id));
  out += "\n";
  // A plan with cycle candidates has no fixed order of tables to walk, so its scope is expanded at
  // run time using the edge tables. Without cycles the planned scope entries are written out
  // directly.
  if (cycles) {
    emit_runtime_scope_expansion(out, k12, "");
  } else {
    emit_precomputed_scope_sql(out, dp.scope_entries);
  }
  out += "\n";
  emit_precomputed_dynamic_delete_sql(out, dp, o.delete_batch_size, o.streaming, o.descendant_threshold);
  out += "\n";
  // The survivor checks must come after the descendant deletes and before the root delete: if
  // handled tables still hold rows in scope, the script has to stop while the root rows are still
  // there.
  emit_handled_survivor_checks(out, dp);
  out += "\n";
  emit_survivor_stop(out, k12, kOrphanSurvivors, o.streaming);
  out += "\n";
  // Deletes the batch's root rows in chunks of delete_batch_size until a chunk affects no row.
  // This comes last because the descendants refer to these rows.
  line(out, k12,
       fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {} root JOIN #orphan_retireable_root_ids ids ON ids.ID = "
                   "root.ID; IF @@ROWCOUNT = 0 BREAK; END;",
                   o.delete_batch_size, table));
  // This is what lets the WHILE end: the batch's ids leave the pending table whether or not a
  // matching root row was still present.
  line(
      out, k12,
      "DELETE pending FROM #orphan_retireable_pending_ids pending JOIN #orphan_retireable_root_ids batch ON batch.ID = "
      "pending.ID;");
  line(out, k8, "END;");
  out += "\n";
}

}  // namespace

// Adds a key under its child table unless that table already has one with the same child column
// and parent table, ignoring case; the first one wins. The same column pointing at another parent
// table is kept as a separate reference, and the row must then be missing from both parents.
void insert_retireable_root_ref(RetireableRootRefMap& map, SnapshotForeignKey key) {
  auto& list = map[key.child_object_id];
  for (const auto& k : list) {
    if (ascii_iequals(k.child_column, key.child_column) && ascii_iequals(k.parent_table, key.parent_table) &&
        ascii_iequals(k.parent_schema, key.parent_schema)) {
      return;
    }
  }
  list.push_back(std::move(key));
}

bool is_explicit_policy_family_operational_root(std::string_view table_name) {
  const std::string lowered = ascii_lower(table_name);
  return std::find(kOperationalRoots.begin(), kOperationalRoots.end(), lowered) != kOperationalRoots.end();
}

// Gathers candidates from three sources: the root's declared relations to retireable entities,
// tables with a single key to the root, and operational tables that refer to a policy period, job
// or policy. Each candidate table is then filtered and planned. Returns nullopt when the root is
// not the policy period or no table remains.
std::optional<RetireableOrphanCleanupPlan> build_retireable_orphan_cleanup_plan(
    const std::vector<EntityMetadata>& catalog, const EntityMetadata& root, const SnapshotTable& root_table,
    const DatabaseSchemaSnapshot& snapshot) {
  if (!is_policy_period_root(root, root_table.table_name)) return std::nullopt;
  std::vector<SnapshotForeignKey> m = relation_refs(catalog, root, root_table, snapshot, true);
  std::set<ReferenceKey> seen;
  for (const auto& k : m) seen.insert(reference_key(k));
  std::map<std::int32_t, std::vector<const SnapshotForeignKey*>> singles;
  for (const auto& key : snapshot.foreign_keys) {
    if (!key.is_disabled && key.parent_object_id == root_table.object_id && ascii_iequals(key.parent_column, "id") &&
        key.child_object_id != root_table.object_id) {
      singles[key.child_object_id].push_back(&key);
    }
  }
  for (const auto& [child, keys] : singles) {
    // A table with exactly one enabled key to the root has an unambiguous parent column, so it is
    // accepted without a declared relation. With two or more keys this route adds nothing.
    if (keys.size() == 1 && seen.insert(reference_key(*keys.front())).second) m.push_back(*keys.front());
  }
  RetireableRootRefMap refs;
  for (auto& key : m) insert_retireable_root_ref(refs, key);
  for (const auto& key : snapshot.foreign_keys) {
    if (key.is_disabled || !ascii_iequals(key.parent_column, "id") ||
        !is_explicit_policy_family_operational_root(key.child_table)) {
      continue;
    }
    if (matches_logical_table_name(key.parent_table, "policyperiod") ||
        matches_logical_table_name(key.parent_table, "job") || matches_logical_table_name(key.parent_table, "policy")) {
      insert_retireable_root_ref(refs, key);
    }
  }

  std::vector<RetireableOrphanRootPlan> roots;
  // A table is dropped when it has no snapshot entry, no id column or no entity metadata, or when
  // it is the root itself. Metadata is looked up by entity name first, then by table name.
  for (auto& [id, list] : refs) {
    const SnapshotTable* x = first_table_with_id(snapshot, id);
    if (x == nullptr || !x->has_id || id == root_table.object_id) continue;
    auto d = merged_entity_metadata(catalog, x->table_name);
    if (!d) d = merged_entity_metadata_by_table(catalog, x->table_name);
    if (!d) continue;
    const bool explicit_root = is_explicit_policy_family_operational_root(x->table_name);
    if (!explicit_root && !is_retireable(*d)) continue;
    // Sorting gives the generated conditions a stable order. Several references are accepted only
    // for operational roots, so from here on any other table has exactly one, which is why
    // list.front() below covers all of them.
    if (list.size() >= 2) {
      std::stable_sort(list.begin(), list.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
        return std::tie(a.parent_table, a.child_column) < std::tie(b.parent_table, b.child_column);
      });
      if (!explicit_root) continue;
    }
    if (!explicit_root) {
      if (contains_any(ascii_lower(d->name), kExcludedNames) ||
          contains_any(ascii_lower(x->table_name), kExcludedNames)) {
        continue;
      }
      if (!matches_logical_table_name(x->table_name, "externalbond_ext") &&
          contains_any(ascii_lower(list.front().child_column), kExcludedColumns)) {
        continue;
      }
    }
    // The same set feeds both steps below: an enabled key to this table's id that is in it does
    // not block, and one outside it does. Adding a key here therefore turns a protecting reference
    // into one whose rows may be deleted.
    std::set<ReferenceKey> allowed;
    for (const auto& k : relation_refs(catalog, *d, *x, snapshot, false)) allowed.insert(reference_key(k));
    // Keys from pc_workflowlog are allowed even if the entity metadata declares no such relation;
    // otherwise any log row would keep its workflow out of the pending ids.
    if (explicit_root && ascii_lower(x->table_name) == "pc_workflow") {
      for (const auto& key : snapshot.foreign_keys) {
        if (!key.is_disabled && key.parent_object_id == id && ascii_iequals(key.parent_column, "id") &&
            ascii_lower(key.child_table) == "pc_workflowlog") {
          allowed.insert(reference_key(key));
        }
      }
    }
    RetireableOrphanRootPlan plan;
    plan.table = SqlTableTarget::of(*x);
    plan.root_refs = list;
    plan.blocking_refs = blocking_refs_of(snapshot, id, allowed);
    plan.delete_plan = build_dynamic_delete_plan_from_edges(
        snapshot.tables, id, reachable_dynamic_edges_limited_root_children(snapshot, id, allowed));
    roots.push_back(std::move(plan));
  }
  if (roots.empty()) return std::nullopt;
  // Ordered by schema, table and object id, because the map above is ordered by object id, which
  // says nothing about names.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const RetireableOrphanRootPlan& a, const RetireableOrphanRootPlan& b) {
                     return std::tie(a.table.schema_name, a.table.table_name, a.table.object_id) <
                            std::tie(b.table.schema_name, b.table.table_name, b.table.object_id);
                   });
  return RetireableOrphanCleanupPlan{SqlTableTarget::of(root_table), std::move(roots)};
}

// Replaces every occurrence of one marker. "a__P__b" with marker "__P__" and expression e gives
// N'a' + e + N'b'; a marker at either end leaves an empty literal there, which adds nothing to the
// text. The marker must not be empty, or the search would not advance.
std::string sql_concat_expression_with_placeholder(std::string_view text, std::string_view placeholder,
                                                   std::string_view expression) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(placeholder, start)) != std::string_view::npos;
       start = at + placeholder.size()) {
    out += sql_string(text.substr(start, at - start));
    out += " + ";
    out += expression;
    out += " + ";
  }
  out += sql_string(text.substr(start));
  return out;
}

// Builds the INSERT that selects orphan ids for one table. The conditions are joined by AND:
// references gone, branch gone if a branch marker is given, and no blocking row. The markers are
// copied in as they are, so the caller must replace them before the SQL can run.
std::string build_retireable_orphan_pending_insert_select_sql(std::string_view root, std::string_view table,
                                                              const RetireableOrphanRootPlan& plan,
                                                              std::optional<std::string_view> branch_placeholder,
                                                              std::optional<std::string_view> surety_placeholder) {
  std::string any;
  std::string all;
  std::vector<std::string> missing;
  for (const auto& k : plan.root_refs) {
    const std::string c = bracket_escaped(k.child_column);
    const std::string parent = qualify(k.parent_schema, k.parent_table);
    if (!any.empty()) any += " OR ";
    // At least one reference must be set; a row that points at no parent at all is not treated as
    // an orphan through its references.
    any += fmt::format("root.[{}] IS NOT NULL", c);
    // A reference counts as gone when it is NULL or matches no parent by PublicID or by ID. With A
    // NULL and B = 7, the row qualifies if no parent 7 exists; with A = 3 and parent 3 present, it
    // stays. TRY_CONVERT gives NULL for text that is not a number instead of failing the
    // statement.
    missing.push_back(fmt::format(
        "(root.[{0}] IS NULL OR NOT EXISTS (SELECT 1 FROM {1} parent WHERE parent.[PublicID] = CONVERT(nvarchar(255), "
        "root.[{0}]) OR (TRY_CONVERT(bigint, root.[{0}]) IS NOT NULL AND parent.ID = TRY_CONVERT(bigint, root.[{0}]))) "
        ")",
        c, parent));
    if (!all.empty()) all += " AND ";
    all += missing.back();
  }
  std::string out;
  line_at(out, 8, "INSERT INTO #orphan_retireable_pending_ids (ID)");
  line_at(out, 8, "SELECT root.ID");
  line_at(out, 8, fmt::format("FROM {} root", table));
  line_at(out, 8, "WHERE root.ID IS NOT NULL");
  if (!is_bond_table(plan.table.table_name)) {
    if (!plan.root_refs.empty()) line_at(out, 10, fmt::format("AND ({})", any));
    for (const auto& m : missing) {
      line_at(out, 10, "AND (");
      line_at(out, 14, m);
      line_at(out, 10, ")");
    }
  } else {
    // A bond qualifies in either of two ways: its references are gone, or its bond number belongs
    // to no known policy. Without references only the second group is written, and the parentheses
    // still balance.
    line_at(out, 10, "AND (");
    line_at(out, 14, "(");
    if (!plan.root_refs.empty()) {
      line_at(out, 18, fmt::format("({})", any));
      line_at(out, 18, fmt::format("AND {}", all));
      line_at(out, 14, ")");
      line_at(out, 14, "OR (");
    }
    // A blank bond number becomes NULL and fails this test, so such rows cannot qualify through
    // the number.
    line_at(out, 18, "NULLIF(LTRIM(RTRIM(CONVERT(nvarchar(255), root.[BondNumber]))), N'') IS NOT NULL");
    line_at(out, 18, "AND EXISTS (");
    line_at(out, 22, "SELECT 1");
    line_at(out, 22, "FROM [dbo].[pctl_bulkuploadactivity_ext] activity");
    line_at(out, 22, "WHERE activity.ID = root.[Activity]");
    line_at(out, 24,
            "AND activity.[TYPECODE] IN (N'Endorsement', N'Adjustment', N'Reversal', N'NONR', N'AdjustmentAddrChange', "
            "N'AdjustmentNameChange', N'Cancellation')");
    line_at(out, 18, ")");
    line_at(out, 18, "AND NOT EXISTS (");
    line_at(out, 22, "SELECT 1");
    line_at(out, 22, fmt::format("FROM {} parent_period", root));
    // Prefix match: bond number B100 is found by policy number B100-01, so that bond is kept.
    const std::string number_like =
        "WHERE parent_period.[PolicyNumber] LIKE NULLIF(LTRIM(RTRIM(CONVERT(nvarchar(255), root.[BondNumber]))), N'') "
        "+ "
        "N'%'";
    if (surety_placeholder) {
      // LEFT JOIN keeps periods that have no surety row, so they still take part in the policy
      // number test. The join adds a second way to keep a bond: an equal executed bond number.
      line_at(out, 22,
              fmt::format("LEFT JOIN [dbo].[pcx_suretypolicyinfo_ext] surety_info ON {} = parent_period.ID",
                          *surety_placeholder));
      line_at(out, 22, number_like);
      line_at(out, 25,
              "OR LTRIM(RTRIM(CONVERT(nvarchar(255), surety_info.[ExecutedBondNumber]))) = "
              "NULLIF(LTRIM(RTRIM(CONVERT(nvarchar(255), root.[BondNumber]))), N'')");
    } else {
      line_at(out, 22, number_like);
    }
    line_at(out, 18, ")");
    line_at(out, 14, ")");
    line_at(out, 10, ")");
  }
  // AND binds tighter than OR here, so the branch passes if it is NULL, or if it matches no period
  // by PublicID and none by ID. A match of either kind keeps the row.
  if (branch_placeholder) {
    const std::string_view b = *branch_placeholder;
    line_at(out, 10, "AND (");
    line_at(out, 14, fmt::format("{} IS NULL", b));
    line_at(out, 14, "OR NOT EXISTS (");
    line_at(out, 18, "SELECT 1");
    line_at(out, 18, fmt::format("FROM {} parent_period", root));
    line_at(out, 18, fmt::format("WHERE parent_period.[PublicID] = {}", b));
    line_at(out, 14, ")");
    line_at(out, 14, "AND NOT EXISTS (");
    line_at(out, 18, "SELECT 1");
    line_at(out, 18, fmt::format("FROM {} parent_period", root));
    line_at(out, 18, fmt::format("WHERE TRY_CONVERT(bigint, {}) IS NOT NULL", b));
    line_at(out, 20, fmt::format("AND parent_period.ID = TRY_CONVERT(bigint, {})", b));
    line_at(out, 14, ")");
    line_at(out, 10, ")");
  }
  for (const auto& blocker : plan.blocking_refs) {
    line_at(out, 10, "AND NOT EXISTS (");
    line_at(out, 14, "SELECT 1");
    line_at(out, 14, fmt::format("FROM {} blocker", qualify(blocker.child_schema, blocker.child_table)));
    line_at(out, 14, fmt::format("WHERE {} = root.ID", qualify_column("blocker", blocker.child_column)));
    line_at(out, 10, ")");
  }
  line_at(out, 8, ";");
  return out;
}

void emit_retireable_orphan_cleanup_pass(std::string& out, const RetireableOrphanCleanupPlan& plan,
                                         const OrphanPassOptions& options) {
  for (const auto& root : plan.roots) emit_root(out, plan, root, options);
}

namespace {

// Puts together the full script: temp tables, optional transaction, declarations, then the passes.
// At least one of the two plans should be present, which the caller checks.
std::string render_generated_orphan_retireable_sql(const std::optional<RetireableOrphanCleanupPlan>& orphans,
                                                   const std::optional<RatebookArtifactCleanupPlan>& artifacts,
                                                   const OrphanPassOptions& o) {
  const auto any_cycles = [](const auto& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [](const auto& r) { return !r.delete_plan.cycle_candidates.empty(); });
  };
  // The edge tables are needed only for run-time expansion, so they are created if any plan of
  // either half has cycle candidates.
  const bool dynamic = (orphans && any_cycles(orphans->roots)) || (artifacts && any_cycles(artifacts->roots));
  std::vector<std::pair<std::string_view, std::string_view>> tables = {
      {"#delete_scope",
       "(object_id int NOT NULL, id decimal(38, 0) NOT NULL, depth int NOT NULL, PRIMARY KEY CLUSTERED (object_id, "
       "id))"}};
  if (dynamic) {
    tables.emplace_back("#fk_edges",
                        "(child_object_id int NOT NULL, parent_object_id int NOT NULL, child_schema sysname NOT NULL, "
                        "child_table sysname NOT NULL, child_fk_column sysname NOT NULL, CONSTRAINT PK_fk_edges "
                        "PRIMARY KEY CLUSTERED (child_object_id, parent_object_id, child_fk_column))");
    tables.emplace_back("#dynamic_tables",
                        "(object_id int NOT NULL PRIMARY KEY, max_depth int NOT NULL, schema_name sysname NOT NULL, "
                        "table_name sysname NOT NULL)");
  }
  for (std::string_view name : {"#handled_tables", "#exclude_tables", "#handled_survivors"}) {
    tables.emplace_back(name, "(table_name sysname NOT NULL PRIMARY KEY)");
  }
  if (orphans) {
    tables.emplace_back("#orphan_retireable_pending_ids", "(ID decimal(38, 0) NOT NULL PRIMARY KEY)");
    tables.emplace_back("#orphan_retireable_root_ids", "(ID decimal(38, 0) NOT NULL PRIMARY KEY)");
  }
  if (artifacts) {
    tables.emplace_back("#ratebook_artifact_pending_ids", "(ID decimal(38, 0) NOT NULL PRIMARY KEY)");
    tables.emplace_back("#ratebook_artifact_root_ids", "(ID decimal(38, 0) NOT NULL PRIMARY KEY)");
  }
  // XACT_ABORT makes a run-time error roll back the open transaction, so in non-streaming mode a
  // failed run leaves none of its deletes behind.
  std::string out =
      "-- Generated by Velmora\n-- One-time orphan retireable / retired artifact cleanup\nSET NOCOUNT ON;\nSET "
      "XACT_ABORT ON;\n\n";
  // Tables are dropped and created from the same list, so a second run in the same session does
  // not fail on tables left by the first.
  for (const auto& [name, shape] : tables) {
    out += fmt::format("IF OBJECT_ID('tempdb..{0}') IS NOT NULL DROP TABLE {0};\n", name);
  }
  out += "\n";
  for (const auto& [name, shape] : tables) out += fmt::format("CREATE TABLE {} {};\n", name, shape);
  out += "\n";
  // Streaming leaves out this outer transaction and the matching COMMIT at the end; both tests
  // must stay the same.
  if (!o.streaming) out += "BEGIN TRAN;\n\n";
  emit_common_declarations(out, false);
  if (o.descendant_threshold) line(out, k4, "DECLARE @descendant_scope_count bigint;");
  line(out, k4, "DECLARE @survivor_count int;");
  out += "\n";
  if (orphans) emit_retireable_orphan_cleanup_pass(out, *orphans, o);
  if (artifacts) {
    if (orphans) out += "\n";
    emit_ratebook_artifact_cleanup_pass(out, artifacts->roots, o.delete_batch_size, o.root_batch_size, o.streaming,
                                        o.descendant_threshold);
  }
  if (!o.streaming) out += "COMMIT;\n";
  return out;
}

}  // namespace

Result<CleanupSqlGeneratorReport> build_generated_orphan_retireable_cleanup_sql(
    const CleanupSqlGeneratorRequest& request) {
  // Both sizes are raised to at least 1. With a root batch of 0 the pending ids would not shrink
  // and the loop would run forever; with a delete batch of 0, DELETE TOP (0) would end at once and
  // leave the root rows in place.
  const OrphanPassOptions options{std::max<std::uint32_t>(request.delete_batch_size.value_or(100), 1),
                                  std::max<std::uint32_t>(request.root_batch_size.value_or(25), 1),
                                  request.transaction_mode == CleanupSqlTransactionMode::streaming,
                                  request.descendant_heavy_threshold};
  const RootedGeneratorInputs in = TRY(load_rooted_generator_inputs(request, false));
  const auto& catalog = in.report.metadata.entities;
  const auto orphans = build_retireable_orphan_cleanup_plan(catalog, in.root_entity, in.root_table, in.loaded.snapshot());
  // This plan does not depend on the chosen root, so a script can still be produced when the
  // orphan plan is absent. NotApplicable is returned only when both are missing, and no file is
  // written then.
  const auto artifacts = build_ratebook_artifact_cleanup_plan(catalog, in.loaded.snapshot());
  if (!orphans && !artifacts) {
    return VelmoraError::NotApplicable{fmt::format(
        "no PolicyPeriod/Job/Policy-linked orphan retireable or retired artifact cleanup targets were discovered for "
        "`{}`",
        in.root_entity.name)};
  }
  const std::string script = render_generated_orphan_retireable_sql(orphans, artifacts, options);
  const auto output = TRY(entity_output_path(request, in.root_entity, "_orphan_retireable_cleanup_generated.sql"));
  CleanupSqlGeneratorReport report;
  report.output_path = TRY(write_generated_script(request.project_root, output, script));
  report.root_table = orphans ? fmt::format("{}.{} orphan retireable descendants", orphans->root_table.schema_name,
                                            orphans->root_table.table_name)
                              : std::string("retired unused artifact families");
  report.snapshot_source = in.loaded.source;
  report.rules_source = in.rules.source;
  report.warnings = generator_warnings(in);
  return report;
}

Status generate_orphan_retireable_cleanup_sql(CleanupSqlGeneratorRequest request) {
  const CleanupSqlGeneratorReport report = TRY(build_generated_orphan_retireable_cleanup_sql(request));
  print_generator_report("Generated orphan retireable cleanup SQL", report);
  return ok();
}

}  // namespace velmora::database::generator
