#include "database/generator/account_blocks.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "database/generator/statements.hpp"
#include "database/generator/unused_frame.hpp"

namespace velmora::database::generator {
namespace {

constexpr std::string_view kBatchDrop =
    "DELETE batch FROM #unactive_account_batch_ids batch JOIN #unactive_account_branch_blocked_ids blocked ON "
    "blocked.ID = batch.ID;";

// The table and column tests every block opens with, then its BEGIN.
void emit_block_open(std::string& out, std::string_view schema, std::string_view table, std::string_view column) {
  const std::string dotted = quote_escaped(dotted_name(schema, table));
  line(out, k4,
       fmt::format("IF OBJECT_ID(N'{0}', N'U') IS NOT NULL AND COL_LENGTH(N'{0}', N'{1}') IS NOT NULL", dotted,
                   quote_escaped(column)));
  line(out, k4, "BEGIN");
}

void emit_nullability_test(std::string& out, std::string_view schema, std::string_view table, std::string_view column,
                           bool nullable) {
  line(out, k8,
       fmt::format("IF EXISTS (SELECT 1 FROM sys.columns WHERE object_id = OBJECT_ID(N'{}', N'U') AND name = N'{}' AND "
                   "is_nullable = {})",
                   quote_escaped(dotted_name(schema, table)), quote_escaped(column), nullable ? 1 : 0));
}

// A block's body and close: `detach` when the column is nullable, `non_nullable_steps` otherwise
// (either alone when only it is wanted), then END.
void emit_nullability_branches(std::string& out, std::string_view schema, std::string_view table,
                               std::string_view column, bool detach_nullable, bool non_nullable,
                               std::string_view detach, const std::function<void()>& non_nullable_steps) {
  if (detach_nullable) {
    emit_nullability_test(out, schema, table, column, true);
    line(out, k8, "BEGIN");
    line(out, k12, detach);
    line(out, k8, "END");
    if (non_nullable) {
      line(out, k8, "ELSE");
      line(out, k8, "BEGIN");
      non_nullable_steps();
      line(out, k8, "END");
    }
  } else if (non_nullable) {
    emit_nullability_test(out, schema, table, column, false);
    line(out, k8, "BEGIN");
    non_nullable_steps();
    line(out, k8, "END");
  }
  line(out, k4, "END;");
}

std::string chunked_update(std::uint32_t n, std::string_view column, std::string_view table, std::string_view join) {
  return fmt::format(
      "WHILE 1=1 BEGIN UPDATE TOP ({}) tgt SET [{}] = NULL FROM {} AS tgt JOIN {}; IF @@ROWCOUNT = 0 "
      "BREAK; END;",
      n, bracket_escaped(column), table, join);
}

std::string chunked_delete(std::uint32_t n, std::string_view alias, std::string_view from_and_joins) {
  return fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) {} FROM {}; IF @@ROWCOUNT = 0 BREAK; END;", n, alias,
                     from_and_joins);
}

std::string numeric_match(std::string_view alias, std::string_view column) {
  return fmt::format("TRY_CONVERT(decimal(38, 0), {}.[{}])", alias, bracket_escaped(column));
}

std::string contact_prune_line(std::string_view accountcontact_table, std::string_view account_table) {
  return fmt::format(
      "DELETE ids FROM #unactive_accountcontact_batch_ids ids JOIN {} ac ON ac.ID = ids.ID JOIN {} acc ON {} JOIN "
      "#unactive_account_branch_blocked_ids blocked ON blocked.ID = acc.ID;",
      accountcontact_table, account_table, id_or_public_id_match_expression("ac", "Account", "acc"));
}

// The resilient blocking step: the blocked accounts logged, marked, dropped from the batch.
void emit_resilient_blocking_step(std::string& out, std::string_view select, std::string_view branch,
                                  std::string_view schema, std::string_view table, std::string_view column,
                                  std::string_view contact_prune) {
  line(out, k12, "DELETE FROM #unactive_account_branch_blocked_ids;");
  line(out, k12, fmt::format("INSERT INTO #unactive_account_branch_blocked_ids (ID) {};", select));
  line(out, k12, "IF EXISTS (SELECT 1 FROM #unactive_account_branch_blocked_ids)");
  line(out, k12, "BEGIN");
  emit_unactive_account_blocked_log(out, k16, branch, dotted_name(schema, table), column);
  emit_mark_unactive_account_blocked_pass_ids(out, k16);
  line(out, k16, kBatchDrop);
  emit_prune_unactive_account_batch_refs(out, k16);
  if (!contact_prune.empty()) line(out, k16, contact_prune);
  line(out, k12, "END");
}

}  // namespace

std::string id_or_public_id_match_expression(std::string_view source_alias, std::string_view column,
                                             std::string_view target_alias) {
  return fmt::format(
      "(TRY_CONVERT(decimal(38, 0), {0}.[{1}]) = {2}.ID OR ({2}.[PublicID] IS NOT NULL AND CONVERT(nvarchar(255), "
      "{0}.[{1}]) = {2}.[PublicID]))",
      source_alias, bracket_escaped(column), target_alias);
}

void emit_unactive_account_branch_context(std::string& out, std::string_view branch, std::string_view schema,
                                          std::string_view table, std::string_view column, std::string_view indent) {
  line(out, indent,
       fmt::format("SET @current_branch = {}; SET @current_table = {}; SET @current_column = {};", sql_string(branch),
                   sql_string(dotted_name(schema, table)), sql_string(column)));
}

void emit_mark_unactive_account_blocked_pass_ids(std::string& out, std::string_view indent) {
  line(out, indent,
       "INSERT INTO #unactive_account_blocked_pass_ids (generation, ID) SELECT @blocked_pass_generation, blocked.ID "
       "FROM #unactive_account_branch_blocked_ids blocked WHERE NOT EXISTS (SELECT 1 FROM "
       "#unactive_account_blocked_pass_ids pass WHERE pass.generation = @blocked_pass_generation AND pass.ID = "
       "blocked.ID);");
}

void emit_prune_unactive_account_batch_refs(std::string& out, std::string_view indent) {
  line(out, indent,
       "DELETE refs FROM #unactive_account_batch_refs refs JOIN #unactive_account_branch_blocked_ids blocked ON "
       "blocked.ID = refs.ID;");
}

void emit_unactive_account_blocked_log(std::string& out, std::string_view indent, std::string_view branch,
                                       std::string_view dotted_table, std::string_view column) {
  line(out, indent,
       fmt::format("INSERT INTO #unactive_account_blocked_log (account_id, blocker_branch, blocker_table, "
                   "blocker_column) SELECT blocked.ID, {0}, {1}, {2} FROM #unactive_account_branch_blocked_ids blocked "
                   "WHERE NOT EXISTS (SELECT 1 FROM #unactive_account_blocked_log log WHERE log.account_id = "
                   "blocked.ID AND log.blocker_branch = {0} AND log.blocker_table = {1} AND log.blocker_column = {2});",
                   sql_string(branch), sql_string(dotted_table), sql_string(column)));
}

void emit_account_batch_nullable_or_block_by_temp_ids(std::string& out, std::string_view schema, std::string_view table,
                                                      std::string_view column, std::string_view branch,
                                                      bool detach_nullable, bool block_non_nullable,
                                                      bool delete_non_nullable) {
  const std::string qualified = qualify(schema, table);
  const std::string target = id_or_public_id_match_expression("tgt", column, "refs");
  emit_block_open(out, schema, table, column);
  emit_unactive_account_branch_context(out, branch, schema, table, column, k8);
  const auto non_nullable_steps = [&] {
    if (block_non_nullable) {
      line(out, k12, "DELETE FROM #unactive_account_branch_blocked_ids;");
      line(out, k12,
           fmt::format("INSERT INTO #unactive_account_branch_blocked_ids (ID) SELECT DISTINCT refs.ID FROM "
                       "#unactive_account_batch_refs refs WHERE EXISTS (SELECT 1 FROM {} blocker WHERE {});",
                       qualified, id_or_public_id_match_expression("blocker", column, "refs")));
      emit_unactive_account_blocked_log(out, k12, branch, dotted_name(schema, table), column);
      emit_mark_unactive_account_blocked_pass_ids(out, k12);
      line(out, k12, kBatchDrop);
      emit_prune_unactive_account_batch_refs(out, k12);
    }
    if (delete_non_nullable) {
      line(out, k12,
           chunked_delete(5000, "tgt",
                          fmt::format("{} AS tgt JOIN #unactive_account_batch_refs refs ON {}", qualified, target)));
    }
  };
  emit_nullability_branches(out, schema, table, column, detach_nullable, block_non_nullable || delete_non_nullable,
                            chunked_update(5000, column, qualified, "#unactive_account_batch_refs refs ON " + target),
                            non_nullable_steps);
}

void emit_resilient_account_batch_detach_or_delete_by_temp_ids(std::string& out, const DatabaseSchemaSnapshot& snapshot,
                                                               std::string_view schema, std::string_view table,
                                                               std::string_view column, std::uint32_t batch_size,
                                                               std::span<const SnapshotForeignKey> blockers,
                                                               std::span<const SnapshotForeignKey> tails,
                                                               bool block_only, bool skip_block,
                                                               std::optional<std::string> blocked_select) {
  std::vector<SnapshotForeignKey> found;
  emit_resilient_account_batch_detach_or_delete_by_temp_ids(
      out,
      [&](std::int32_t id) -> const std::vector<SnapshotForeignKey>& {
        found = direct_enabled_id_descendants(snapshot, id);
        return found;
      },
      schema, table, column, batch_size, blockers, tails, block_only, skip_block, std::move(blocked_select));
}

void emit_resilient_account_batch_detach_or_delete_by_temp_ids(std::string& out, const DescendantLookup& descendants,
                                                               std::string_view schema, std::string_view table,
                                                               std::string_view column, std::uint32_t batch_size,
                                                               std::span<const SnapshotForeignKey> blockers,
                                                               std::span<const SnapshotForeignKey> tails,
                                                               bool block_only, bool skip_block,
                                                               std::optional<std::string> blocked_select) {
  const std::string qualified = qualify(schema, table);
  const std::string target = id_or_public_id_match_expression("tgt", column, "refs");
  emit_block_open(out, schema, table, column);
  emit_unactive_account_branch_context(out, "account_tail", schema, table, column, k8);
  if (block_only && skip_block) {
    line(out, k4, "END;");
    return;
  }
  std::string select;
  if (blocked_select) {
    select = std::move(*blocked_select);
  } else if (blockers.empty()) {
    select = "SELECT TOP (0) refs.ID FROM #unactive_account_batch_refs refs";
  } else {
    select = "SELECT DISTINCT refs.ID FROM #unactive_account_batch_refs refs WHERE ";
    bool first = true;
    for (const auto& b : blockers) {
      if (!first) select += " OR ";
      first = false;
      select += fmt::format("EXISTS (SELECT 1 FROM {} AS owner JOIN {} AS child ON child.[{}] = owner.ID WHERE {})",
                            qualified, qualify(b.child_schema, b.child_table), bracket_escaped(b.child_column),
                            id_or_public_id_match_expression("owner", column, "refs"));
    }
  }
  if (block_only) {
    emit_nullability_test(out, schema, table, column, false);
    line(out, k8, "BEGIN");
    emit_resilient_blocking_step(out, select, "account_tail", schema, table, column, "");
    line(out, k8, "END");
    line(out, k4, "END;");
    return;
  }
  emit_nullability_test(out, schema, table, column, true);
  line(out, k8, "BEGIN");
  line(out, k12, chunked_update(batch_size, column, qualified, "#unactive_account_batch_refs refs ON " + target));
  line(out, k8, "END");
  line(out, k8, "ELSE");
  line(out, k8, "BEGIN");
  if (!skip_block) emit_resilient_blocking_step(out, select, "account_tail", schema, table, column, "");
  if (tails.empty()) {
    line(out, k12,
         chunked_delete(batch_size, "tgt",
                        fmt::format("{} AS tgt JOIN #unactive_account_batch_refs refs ON {}", qualified, target)));
  } else {
    constexpr std::string_view owner_join =
        "JOIN #unactive_account_branch_owner_ids owner_ids ON owner_ids.ID = CONVERT(decimal(38, 0), owner.ID)";
    line(out, k12, "DELETE FROM #unactive_account_branch_owner_ids;");
    line(out, k12,
         fmt::format("INSERT INTO #unactive_account_branch_owner_ids (ID) SELECT DISTINCT CONVERT(decimal(38, 0), "
                     "owner.ID) FROM {} AS owner JOIN #unactive_account_batch_refs refs ON {} WHERE owner.ID IS NOT "
                     "NULL;",
                     qualified, id_or_public_id_match_expression("owner", column, "refs")));
    for (const auto& t : tails) {
      const std::string child = qualify(t.child_schema, t.child_table);
      const std::string child_column = bracket_escaped(t.child_column);
      for (const auto& g : descendants(t.child_object_id)) {
        line(out, k12,
             chunked_delete(batch_size, "grandchild",
                            fmt::format("{} AS grandchild JOIN {} AS child ON grandchild.[{}] = child.ID JOIN {} AS "
                                        "owner ON child.[{}] = owner.ID {}",
                                        qualify(g.child_schema, g.child_table), child, bracket_escaped(g.child_column),
                                        qualified, child_column, owner_join)));
      }
      line(out, k12,
           chunked_delete(batch_size, "child",
                          fmt::format("{} AS child JOIN {} AS owner ON child.[{}] = owner.ID {}", child, qualified,
                                      child_column, owner_join)));
    }
    line(out, k12,
         chunked_delete(batch_size, "tgt",
                        fmt::format("{} AS tgt JOIN #unactive_account_branch_owner_ids owner_ids ON owner_ids.ID = "
                                    "CONVERT(decimal(38, 0), tgt.ID)",
                                    qualified)));
  }
  line(out, k8, "END");
  line(out, k4, "END;");
}

void emit_accountcontact_batch_nullable_or_block_by_temp_ids(std::string& out, std::string_view accountcontact_table,
                                                             std::string_view account_table, std::string_view schema,
                                                             std::string_view table, std::string_view column,
                                                             std::string_view branch, bool detach_nullable,
                                                             bool block_non_nullable, bool delete_non_nullable) {
  const std::string qualified = qualify(schema, table);
  const std::string ids_join = "#unactive_accountcontact_batch_ids ids ON ids.ID = " + numeric_match("tgt", column);
  emit_block_open(out, schema, table, column);
  const auto non_nullable_steps = [&] {
    if (block_non_nullable) {
      line(out, k12, "DELETE FROM #unactive_account_branch_blocked_ids;");
      line(out, k12,
           fmt::format("INSERT INTO #unactive_account_branch_blocked_ids (ID) SELECT DISTINCT acc.ID FROM {} ac JOIN "
                       "#unactive_accountcontact_batch_ids ids ON ids.ID = ac.ID JOIN {} blocker ON {} = ac.ID JOIN {} "
                       "acc ON {};",
                       accountcontact_table, qualified, numeric_match("blocker", column), account_table,
                       id_or_public_id_match_expression("ac", "Account", "acc")));
      emit_unactive_account_blocked_log(out, k12, branch, dotted_name(schema, table), column);
      emit_mark_unactive_account_blocked_pass_ids(out, k12);
      line(out, k12, kBatchDrop);
      emit_prune_unactive_account_batch_refs(out, k12);
      line(out, k12, contact_prune_line(accountcontact_table, account_table));
    }
    if (delete_non_nullable) {
      line(out, k12, chunked_delete(5000, "tgt", fmt::format("{} AS tgt JOIN {}", qualified, ids_join)));
    }
  };
  emit_nullability_branches(out, schema, table, column, detach_nullable, block_non_nullable || delete_non_nullable,
                            chunked_update(5000, column, qualified, ids_join), non_nullable_steps);
}

void emit_resilient_accountcontact_batch_detach_or_delete_by_temp_ids(std::string& out, std::string_view account_table,
                                                                      std::string_view accountcontact_table,
                                                                      std::string_view schema, std::string_view table,
                                                                      std::string_view column, std::uint32_t batch_size,
                                                                      std::span<const SnapshotForeignKey> blockers,
                                                                      std::span<const SnapshotForeignKey> tails,
                                                                      bool block_only, bool skip_block) {
  const std::string qualified = qualify(schema, table);
  const std::string owner = numeric_match("owner", column);
  const std::string ids_join = "#unactive_accountcontact_batch_ids ids ON ids.ID = " + numeric_match("tgt", column);
  emit_block_open(out, schema, table, column);
  emit_unactive_account_branch_context(out, "accountcontact_tail", schema, table, column, k8);
  if (block_only && skip_block) {
    line(out, k4, "END;");
    return;
  }
  std::string select;
  if (blockers.empty()) {
    select = fmt::format("SELECT TOP (0) acc.ID FROM {} acc", account_table);
  } else {
    select = fmt::format(
        "SELECT DISTINCT acc.ID FROM {0} AS owner JOIN #unactive_accountcontact_batch_ids ids ON ids.ID = {1} JOIN {2} "
        "ac ON ac.ID = {1} JOIN {3} acc ON {4} WHERE ",
        qualified, owner, accountcontact_table, account_table,
        id_or_public_id_match_expression("ac", "Account", "acc"));
    bool first = true;
    for (const auto& b : blockers) {
      if (!first) select += " OR ";
      first = false;
      select += fmt::format("EXISTS (SELECT 1 FROM {} AS child WHERE child.[{}] = owner.ID)",
                            qualify(b.child_schema, b.child_table), bracket_escaped(b.child_column));
    }
  }
  const std::string prune = contact_prune_line(accountcontact_table, account_table);
  if (block_only) {
    emit_nullability_test(out, schema, table, column, false);
    line(out, k8, "BEGIN");
    emit_resilient_blocking_step(out, select, "accountcontact_tail", schema, table, column, prune);
    line(out, k8, "END");
    line(out, k4, "END;");
    return;
  }
  emit_nullability_test(out, schema, table, column, true);
  line(out, k8, "BEGIN");
  line(out, k12, chunked_update(batch_size, column, qualified, ids_join));
  line(out, k8, "END");
  line(out, k8, "ELSE");
  line(out, k8, "BEGIN");
  if (!skip_block) emit_resilient_blocking_step(out, select, "accountcontact_tail", schema, table, column, prune);
  for (const auto& t : tails) {
    line(out, k12,
         chunked_delete(
             batch_size, "child",
             fmt::format("{} AS child JOIN {} AS owner ON owner.ID = child.[{}] JOIN "
                         "#unactive_accountcontact_batch_ids ids ON ids.ID = {}",
                         qualify(t.child_schema, t.child_table), qualified, bracket_escaped(t.child_column), owner)));
  }
  line(out, k12, chunked_delete(batch_size, "tgt", fmt::format("{} AS tgt JOIN {}", qualified, ids_join)));
  line(out, k8, "END");
  line(out, k4, "END;");
}

std::vector<SnapshotForeignKey> direct_enabled_id_descendants(const DatabaseSchemaSnapshot& snapshot,
                                                              std::int32_t parent_object_id) {
  auto keys = direct_references(snapshot, parent_object_id);
  std::stable_sort(keys.begin(), keys.end(), [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
    return std::tie(a.child_schema, a.child_table, a.child_column) <
           std::tie(b.child_schema, b.child_table, b.child_column);
  });
  return keys;
}

}  // namespace velmora::database::generator
