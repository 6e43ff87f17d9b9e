#include "database/generator/account_passes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "database/generator/account_blocks.hpp"
#include "database/generator/delete_plan.hpp"
#include "database/generator/index_maintenance.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/statements.hpp"
#include "database/generator/unused_frame.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;
using Keys = std::vector<SnapshotForeignKey>;

constexpr std::string_view kPassBatchDrop =
    "DELETE batch FROM #unactive_account_batch_ids batch JOIN #unactive_account_branch_blocked_ids blocked ON "
    "blocked.ID = batch.ID;";

void sort_in_tail_order(Keys& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
    return std::make_tuple(text::ascii_lower(a.child_schema), text::ascii_lower(a.child_table),
                           text::ascii_lower(a.child_column)) < std::make_tuple(text::ascii_lower(b.child_schema),
                                                                                text::ascii_lower(b.child_table),
                                                                                text::ascii_lower(b.child_column));
  });
}

// The direct references of the whole snapshot by parent, each list in descendants order; built
// once so the passes stay linear in the keys however many tails they walk.
class DirectReferenceIndex {
 public:
  explicit DirectReferenceIndex(const DatabaseSchemaSnapshot& snapshot) {
    for (const auto& k : snapshot.foreign_keys) {
      if (!k.is_disabled && k.column_count == 1 && ascii_iequals(k.parent_column, "ID")) {
        by_parent_[k.parent_object_id].push_back(k);
      }
    }
    for (auto& [id, keys] : by_parent_) {
      std::stable_sort(keys.begin(), keys.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
        return std::tie(a.child_schema, a.child_table, a.child_column) <
               std::tie(b.child_schema, b.child_table, b.child_column);
      });
    }
  }
  const Keys& descendants(std::int32_t id) const {
    const auto it = by_parent_.find(id);
    return it == by_parent_.end() ? empty_ : it->second;
  }
  bool is_leaf(std::int32_t id) const { return !by_parent_.contains(id); }
  DescendantLookup lookup() const {
    return [this](std::int32_t id) -> const Keys& { return descendants(id); };
  }

 private:
  std::unordered_map<std::int32_t, Keys> by_parent_;
  Keys empty_;
};

struct ChildSplit {
  Keys blockers;
  Keys tails;
};

ChildSplit child_split(const DirectReferenceIndex& index, std::int32_t table) {
  ChildSplit split;
  for (const auto& c : index.descendants(table)) {
    bool tail = !business_root_blocker_table(c.child_table);
    if (tail) {
      for (const auto& r : index.descendants(c.child_object_id)) {
        if (!index.is_leaf(r.child_object_id)) {
          tail = false;
          break;
        }
      }
    }
    (tail ? split.tails : split.blockers).push_back(c);
  }
  return split;
}

void emit_pass_blocker_open(std::string& out, const SnapshotForeignKey& b, std::string_view branch) {
  const std::string dotted = quote_escaped(dotted_name(b.child_schema, b.child_table));
  line(out, k4,
       fmt::format("IF OBJECT_ID(N'{0}', N'U') IS NOT NULL AND COL_LENGTH(N'{0}', N'{1}') IS NOT NULL", dotted,
                   quote_escaped(b.child_column)));
  line(out, k4, "BEGIN");
  emit_unactive_account_branch_context(out, branch, b.child_schema, b.child_table, b.child_column, k8);
  line(out, k8, "DELETE FROM #unactive_account_branch_blocked_ids;");
}

void emit_pass_blocker_close(std::string& out, const SnapshotForeignKey& b, std::string_view branch) {
  emit_unactive_account_blocked_log(out, k8, branch, dotted_name(b.child_schema, b.child_table), b.child_column);
  emit_mark_unactive_account_blocked_pass_ids(out, k8);
  line(out, k8, kPassBatchDrop);
  emit_prune_unactive_account_batch_refs(out, k8);
}

}  // namespace

bool business_root_blocker_table(std::string_view table_name) {
  for (std::string_view root : {"pc_policy", "pc_workflow", "pc_policyperiod", "pc_policycontactrole"}) {
    if (ascii_iequals(table_name, root)) return true;
  }
  return false;
}

AccountReferencePlan plan_account_reference_passes(const DatabaseSchemaSnapshot& snapshot, const SnapshotTable& account,
                                                   const SnapshotTable& policy, const SnapshotTable& accountcontact) {
  const DirectReferenceIndex index(snapshot);
  AccountReferencePlan plan;
  Keys tails;
  for (const auto& k : direct_references(snapshot, account.object_id)) {
    const bool policy_link =
        ascii_iequals(k.child_table, policy.table_name) && ascii_iequals(k.child_column, "AccountID");
    const bool is_accountcontact = ascii_iequals(k.child_schema, accountcontact.schema_name) &&
                                   ascii_iequals(k.child_table, accountcontact.table_name);
    const bool root = business_root_blocker_table(k.child_table);
    if (root && !policy_link) plan.account_blockers.push_back(k);
    if (!is_accountcontact && !policy_link && !root) tails.push_back(k);
  }
  sort_in_tail_order(tails);
  for (const auto& k : tails) {
    (index.is_leaf(k.child_object_id) ? plan.leaf_account_tails : plan.deep_account_tails).push_back(k);
  }
  Keys ac_tails;
  for (const auto& k : direct_references(snapshot, accountcontact.object_id)) {
    if (business_root_blocker_table(k.child_table)) {
      plan.accountcontact_blockers.push_back(k);
    } else {
      ac_tails.push_back(k);
    }
  }
  sort_in_tail_order(ac_tails);
  for (const auto& k : ac_tails) {
    (index.is_leaf(k.child_object_id) ? plan.leaf_accountcontact_tails : plan.deep_accountcontact_tails).push_back(k);
  }
  return plan;
}

void emit_account_reference_passes(std::string& out, const DatabaseSchemaSnapshot& snapshot,
                                   const AccountReferencePlan& plan, const SnapshotTable& account,
                                   const SnapshotTable& accountcontact, std::uint32_t delete_batch_size) {
  const DirectReferenceIndex index(snapshot);
  const DescendantLookup descendants = index.lookup();
  const std::string account_q = qualify(account.schema_name, account.table_name);
  const std::string ac_q = qualify(accountcontact.schema_name, accountcontact.table_name);
  const std::string ac_dotted = quote_escaped(dotted_name(accountcontact.schema_name, accountcontact.table_name));
  const std::string ac_match = id_or_public_id_match_expression("ac", "Account", "acc");

  for (const auto& b : plan.account_blockers) {  // 1
    emit_pass_blocker_open(out, b, "account_blocker");
    line(out, k8,
         fmt::format("INSERT INTO #unactive_account_branch_blocked_ids (ID) SELECT DISTINCT refs.ID FROM "
                     "#unactive_account_batch_refs refs WHERE EXISTS (SELECT 1 FROM {} blocker WHERE {});",
                     qualify(b.child_schema, b.child_table),
                     id_or_public_id_match_expression("blocker", b.child_column, "refs")));
    emit_pass_blocker_close(out, b, "account_blocker");
    line(out, k4, "END;");
  }
  if (!plan.account_blockers.empty() || !plan.accountcontact_blockers.empty()) out += "\n";  // 2

  // The account tails on each table (ASCII case folded), leaf tails first, each in tail order.
  const auto table_key = [](const SnapshotForeignKey& k) {
    return std::make_pair(text::ascii_lower(k.child_schema), text::ascii_lower(k.child_table));
  };
  std::map<std::pair<std::string, std::string>, std::vector<const SnapshotForeignKey*>> tails_by_table;
  for (const Keys* list : {&plan.leaf_account_tails, &plan.deep_account_tails}) {
    for (const auto& t : *list) tails_by_table[table_key(t)].push_back(&t);
  }
  for (const auto& t : plan.deep_account_tails) {  // 3
    const ChildSplit split = child_split(index, t.child_object_id);
    if (split.blockers.empty()) continue;
    std::string query = "SELECT DISTINCT refs.ID FROM #unactive_account_batch_refs refs WHERE ";
    bool first = true;
    for (const auto& b : split.blockers) {
      std::string exclusion;
      if (const auto on_table = tails_by_table.find(table_key(b)); on_table != tails_by_table.end()) {
        for (const SnapshotForeignKey* other : on_table->second) {
          exclusion += exclusion.empty() ? " AND NOT (" : " OR ";
          exclusion += id_or_public_id_match_expression("child", other->child_column, "refs");
        }
      }
      if (!exclusion.empty()) exclusion += ")";
      if (!first) query += " OR ";
      first = false;
      query += fmt::format("EXISTS (SELECT 1 FROM {} owner JOIN {} child ON child.[{}] = owner.ID WHERE {}{})",
                           qualify(t.child_schema, t.child_table), qualify(b.child_schema, b.child_table),
                           bracket_escaped(b.child_column),
                           id_or_public_id_match_expression("owner", t.child_column, "refs"), exclusion);
    }
    emit_resilient_account_batch_detach_or_delete_by_temp_ids(out, descendants, t.child_schema, t.child_table,
                                                              t.child_column, delete_batch_size, split.blockers,
                                                              split.tails, true, false, std::move(query));
  }

  line(out, k4,  // 4
       fmt::format("IF OBJECT_ID(N'{0}', N'U') IS NOT NULL AND COL_LENGTH(N'{0}', N'Account') IS NOT NULL", ac_dotted));
  line(out, k4, "BEGIN");
  line(out, k8,
       fmt::format("INSERT INTO #unactive_accountcontact_batch_ids (ID) SELECT DISTINCT CONVERT(decimal(38, 0), ac.ID) "
                   "FROM {} ac JOIN #unactive_account_batch_refs refs ON {} WHERE ac.ID IS NOT NULL;",
                   ac_q, id_or_public_id_match_expression("ac", "Account", "refs")));
  line(out, k4, "END;");

  for (const auto& b : plan.accountcontact_blockers) {  // 5
    emit_pass_blocker_open(out, b, "accountcontact_blocker");
    line(out, k8,
         fmt::format(
             "INSERT INTO #unactive_account_branch_blocked_ids (ID) SELECT DISTINCT acc.ID FROM {} ac JOIN "
             "#unactive_accountcontact_batch_ids ids ON ids.ID = ac.ID JOIN {} blocker ON TRY_CONVERT(decimal(38, "
             "0), blocker.[{}]) = ac.ID JOIN {} acc ON {};",
             ac_q, qualify(b.child_schema, b.child_table), bracket_escaped(b.child_column), account_q, ac_match));
    emit_pass_blocker_close(out, b, "accountcontact_blocker");
    line(out, k8,
         fmt::format(
             "DELETE ids FROM #unactive_accountcontact_batch_ids ids JOIN {} ac ON ac.ID = ids.ID JOIN {} acc ON "
             "{} JOIN #unactive_account_branch_blocked_ids blocked ON blocked.ID = acc.ID;",
             ac_q, account_q, ac_match));
    line(out, k4, "END;");
  }

  const auto ac_children = [&](const SnapshotForeignKey& t) {
    ChildSplit lists;  // blockers: deep children, tails: leaf children
    for (const auto& c : index.descendants(t.child_object_id)) {
      (index.is_leaf(c.child_object_id) ? lists.tails : lists.blockers).push_back(c);
    }
    return lists;
  };
  for (const auto& t : plan.deep_accountcontact_tails) {  // 6
    const ChildSplit lists = ac_children(t);
    if (lists.blockers.empty()) continue;
    emit_resilient_accountcontact_batch_detach_or_delete_by_temp_ids(out, account_q, ac_q, t.child_schema,
                                                                     t.child_table, t.child_column, delete_batch_size,
                                                                     lists.blockers, lists.tails, true, false);
  }
  for (const auto& t : plan.leaf_accountcontact_tails) {  // 7
    emit_accountcontact_batch_nullable_or_block_by_temp_ids(out, ac_q, account_q, t.child_schema, t.child_table,
                                                            t.child_column, "accountcontact_tail", true, false, true);
  }
  for (const auto& t : plan.deep_accountcontact_tails) {  // 8
    const ChildSplit lists = ac_children(t);
    emit_resilient_accountcontact_batch_detach_or_delete_by_temp_ids(out, account_q, ac_q, t.child_schema,
                                                                     t.child_table, t.child_column, delete_batch_size,
                                                                     lists.blockers, lists.tails, false, true);
  }

  line(out, k4,  // 9
       fmt::format("IF OBJECT_ID(N'{0}', N'U') IS NOT NULL AND COL_LENGTH(N'{0}', N'Account') IS NOT NULL", ac_dotted));
  line(out, k4, "BEGIN");
  emit_unactive_account_branch_context(out, "account_tail", accountcontact.schema_name, accountcontact.table_name,
                                       "Account", k8);
  line(out, k8,
       fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) tgt FROM {} AS tgt JOIN #unactive_account_batch_refs refs ON {}; "
                   "IF @@ROWCOUNT = 0 BREAK; END;",
                   delete_batch_size, ac_q, id_or_public_id_match_expression("tgt", "Account", "refs")));
  line(out, k4, "END;");

  for (const auto& t : plan.leaf_account_tails) {  // 10
    if (ascii_iequals(t.child_table, accountcontact.table_name) && ascii_iequals(t.child_column, "Account")) continue;
    emit_account_batch_nullable_or_block_by_temp_ids(out, t.child_schema, t.child_table, t.child_column, "account_tail",
                                                     true, false, true);
  }
  for (const auto& t : plan.deep_account_tails) {  // 11
    const ChildSplit split = child_split(index, t.child_object_id);
    emit_resilient_account_batch_detach_or_delete_by_temp_ids(out, descendants, t.child_schema, t.child_table,
                                                              t.child_column, delete_batch_size, split.blockers,
                                                              split.tails, false, true, std::nullopt);
  }
}

void append_generated_unused_accountloa_cleanup_block_if_possible(std::string& out,
                                                                  const DatabaseSchemaSnapshot& snapshot,
                                                                  std::uint32_t delete_batch_size,
                                                                  std::uint32_t root_batch_size,
                                                                  CleanupSqlTransactionMode /*mode*/) {
  const auto loa = resolve_table(snapshot, "pcx_accountloa_ext", std::nullopt);
  if (!loa) return;
  const auto account = resolve_table(snapshot, "pc_account", std::nullopt);
  if (!account) return;
  const SnapshotForeignKey* account_key = nullptr;
  for (const auto& k : snapshot.foreign_keys) {
    if (!k.is_disabled && k.column_count == 1 && k.child_object_id == account->object_id &&
        k.parent_object_id == loa->object_id && ascii_iequals(k.child_column, "AccountLOA")) {
      account_key = &k;
      break;
    }
  }
  if (account_key == nullptr) return;
  std::set<ReferenceKey> allowed;
  Keys blockers;
  for (const auto& k : snapshot.foreign_keys) {
    if (!is_direct_reference_to(k, loa->object_id)) continue;
    if (k.child_object_id == account->object_id && ascii_iequals(k.child_column, account_key->child_column)) continue;
    if (business_root_blocker_table(k.child_table)) {
      blockers.push_back(k);
    } else {
      allowed.insert(reference_key(k));
    }
  }
  const DynamicDeletePlan plan = build_dynamic_delete_plan_from_edges(
      snapshot.tables, loa->object_id,
      reachable_dynamic_edges_limited_root_children(snapshot, loa->object_id, allowed));
  const bool cycles = !plan.cycle_candidates.empty();
  IndexTargetSet targets;
  insert_index_target(targets, loa->object_id, loa->schema_name, loa->table_name);
  for (const auto& e : plan.delete_entries) insert_index_target(targets, e.object_id, e.schema_name, e.table_name);
  for (const auto& e : plan.cycle_candidates) insert_index_target(targets, e.object_id, e.schema_name, e.table_name);

  const std::string loa_q = qualify(loa->schema_name, loa->table_name);
  out += "\n-- One-time orphan pcx_accountloa_ext cleanup after account cleanup\n";
  std::vector<std::string_view> drops = {"#delete_scope",
                                         "#handled_tables",
                                         "#exclude_tables",
                                         "#handled_survivors",
                                         "#unactive_account_unused_accountloa_pending_ids",
                                         "#unactive_account_unused_accountloa_root_ids"};
  if (cycles) drops.insert(drops.end(), {"#fk_edges", "#dynamic_tables", "#dynamic_leafs"});
  emit_temp_drops(out, drops);
  out +=
      "CREATE TABLE #delete_scope (object_id int NOT NULL, id decimal(38, 0) NOT NULL, depth int NOT NULL, PRIMARY "
      "KEY CLUSTERED (object_id, id));\n";
  out += "CREATE TABLE #handled_tables (table_name sysname NOT NULL PRIMARY KEY);\n";
  out += "CREATE TABLE #exclude_tables (table_name sysname NOT NULL PRIMARY KEY);\n";
  out += "CREATE TABLE #handled_survivors (table_name sysname NOT NULL PRIMARY KEY);\n";
  out += "CREATE TABLE #unactive_account_unused_accountloa_pending_ids (ID decimal(38, 0) NOT NULL PRIMARY KEY);\n";
  out += "CREATE TABLE #unactive_account_unused_accountloa_root_ids (ID decimal(38, 0) NOT NULL PRIMARY KEY);\n";
  if (cycles) emit_cycle_walk_tables(out);
  for (std::string_view d :
       {"DECLARE @rows int = 1;", "DECLARE @delta int;", "DECLARE @sql nvarchar(max);", "DECLARE @ChildObjectId int;",
        "DECLARE @ParentObjectId int;", "DECLARE @ChildSchema sysname;", "DECLARE @ChildTable sysname;",
        "DECLARE @ChildFKColumn sysname;", "DECLARE @LeafObjectId int;", "DECLARE @LeafSchema sysname;",
        "DECLARE @LeafTable sysname;", "DECLARE @survivor_count int;"}) {
    line(out, "", d);
  }
  out += "INSERT INTO #unactive_account_unused_accountloa_pending_ids (ID)\n";
  out += fmt::format("SELECT CONVERT(decimal(38, 0), root.ID) FROM {} root\n", loa_q);
  out += "WHERE root.ID IS NOT NULL\n";
  out += fmt::format("  AND NOT EXISTS (\n      SELECT 1\n      FROM {} acc\n      WHERE acc.[{}] = root.ID\n  )\n",
                     qualify(account->schema_name, account->table_name), bracket_escaped(account_key->child_column));
  for (const auto& b : blockers) {
    out += fmt::format(
        "  AND NOT EXISTS (\n      SELECT 1\n      FROM {} blocker\n      WHERE blocker.[{}] = root.ID\n  )\n",
        qualify(b.child_schema, b.child_table), bracket_escaped(b.child_column));
  }
  out += ";\n\n";
  out += "WHILE EXISTS (SELECT 1 FROM #unactive_account_unused_accountloa_pending_ids)\nBEGIN\n";
  for (std::string_view reset :
       {"DELETE FROM #unactive_account_unused_accountloa_root_ids;", "DELETE FROM #delete_scope;",
        "DELETE FROM #handled_tables;", "DELETE FROM #exclude_tables;", "DELETE FROM #handled_survivors;"}) {
    line(out, k4, reset);
  }
  if (cycles) emit_cycle_edges_reset(out, k4, plan);
  line(out, k4,
       fmt::format("INSERT INTO #unactive_account_unused_accountloa_root_ids (ID) SELECT TOP ({}) ID FROM "
                   "#unactive_account_unused_accountloa_pending_ids ORDER BY ID;",
                   root_batch_size));
  line(out, k4,
       fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM "
                   "#unactive_account_unused_accountloa_root_ids;",
                   loa->object_id));
  out += "\n";
  if (cycles) {
    emit_runtime_scope_expansion(out, k4, "");
  } else {
    emit_precomputed_scope_sql(out, plan.scope_entries);
  }
  out += "\n";
  // No transaction is open here in either mode, so the cycle stop must not roll back.
  emit_precomputed_dynamic_delete_sql(out, plan, delete_batch_size, true, std::nullopt);
  out += "\n";
  emit_handled_survivor_checks(out, plan);
  out += "\n";
  line(out, k4, "IF EXISTS (SELECT 1 FROM #handled_survivors)");
  line(out, k4, "BEGIN");
  line(out, k8,
       "RAISERROR (N'Handled delete branches left survivor rows in orphan AccountLOA scope. Extend the rules before "
       "deleting AccountLOA.', 16, 1);");
  line(out, k8, "RETURN;");
  line(out, k4, "END;");
  out += "\n";
  line(
      out, k4,
      fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {} root JOIN #unactive_account_unused_accountloa_root_ids "
                  "ids ON ids.ID = root.ID; IF @@ROWCOUNT = 0 BREAK; END;",
                  delete_batch_size, loa_q));
  line(out, k4,
       "DELETE pending FROM #unactive_account_unused_accountloa_pending_ids pending JOIN "
       "#unactive_account_unused_accountloa_root_ids batch ON batch.ID = pending.ID;");
  out += "END;\n";
  for (const auto& t : index_target_list(targets)) out += index_rebuild_line(t.object_id, qualify(t)) + "\n";
}

}  // namespace velmora::database::generator
