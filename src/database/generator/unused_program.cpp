/*
 * Generates three one-time T-SQL cleanup scripts: for programs without policy periods, for open
 * balances that no policy term or line points at, and for payment plan summaries without a live
 * policy period. Each generate function prints the report of its build function, which hands
 * build_unused_frame_script a callback that derives a plan from the schema snapshot and renders
 * it. Deriving is all or nothing, so a missing table or key gives a NotApplicable error rather
 * than a partial script. The scripts set up a foreign key guard before they collect IDs, then
 * delete in batches and rebuild indexes.
 */
#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/unused_guarded.hpp"

namespace velmora::database::generator {
namespace {

constexpr std::string_view kProgramFailure =
    "unused-program cleanup was requested, but the Program family shape could not be derived from the snapshot";
constexpr std::string_view kOpenBalanceFailure =
    "unused-openbalance cleanup was requested, but open balance blockers could not be derived from the snapshot";
constexpr std::string_view kPaymentPlanFailure =
    "detached payment plan summary cleanup was requested, but required FKs could not be derived from the snapshot";

// Root, first and second related tables with a key from each named child to the named parent.
struct OpenBalanceShape {
  std::string_view root, first, second;
  bool first_into_root;  // the first key runs from the first related table to the root (else root to first)
  std::string_view first_column, second_column;
};

// Resolves the three tables, then the two keys, and gives up at the first one missing, so the
// renderers can read the tables and keys of a returned plan without checks. One plan type serves
// both open balances and payment plan summaries; what differs is the direction of the first key.
std::optional<UnusedOpenBalanceCleanupPlan> derive_open_balance_shape(const DatabaseSchemaSnapshot& snapshot,
                                                                      const OpenBalanceShape& shape) {
  UnusedOpenBalanceCleanupPlan plan;
  const auto root = resolve_target(snapshot, shape.root);
  if (!root) return std::nullopt;
  const auto first = resolve_target(snapshot, shape.first);
  if (!first) return std::nullopt;
  const auto second = resolve_target(snapshot, shape.second);
  if (!second) return std::nullopt;
  plan.root = *root;
  plan.first_related = *first;
  plan.second_related = *second;
  // The lookup takes the child's object id before the parent's. A policy term holds the key to its
  // open balance, so there the first table is the child; a payment plan summary itself holds the
  // key to its policy period, so there the root is the child.
  const auto first_key =
      shape.first_into_root
          ? resolve_snapshot_fk_on(snapshot.foreign_keys, first->object_id, root->object_id, shape.first_column)
          : resolve_snapshot_fk_on(snapshot.foreign_keys, root->object_id, first->object_id, shape.first_column);
  if (!first_key) return std::nullopt;
  // The second key runs into the root in both shapes and needs no direction flag.
  const auto second_key =
      resolve_snapshot_fk_on(snapshot.foreign_keys, second->object_id, root->object_id, shape.second_column);
  if (!second_key) return std::nullopt;
  plan.first_key = *first_key;
  plan.second_key = *second_key;
  return plan;
}

// Renders the guard, the candidate selection, the batched delete and the index rebuild, in that
// order. The guard must precede the deletes, because the two NOT EXISTS tests cover just the two
// known references and a further inbound key would go unnoticed by them.
std::string render_open_balance(const UnusedOpenBalanceCleanupPlan& plan, std::uint32_t batch) {
  const std::string ob = qualify(plan.root);
  constexpr std::string_view pending = "#unused_openbalance_pending_ids";
  constexpr std::string_view batched = "#unused_openbalance_batch_ids";
  std::string out = open_guarded_script(
      "-- One-time unused pcx_openbalance_ext cleanup\n-- Deletes pcx_openbalance_ext rows only when neither "
      "pc_policyterm.OpenBalance_Ext nor pc_policyline.openbalance points at them, and aborts if unexpected inbound "
      "FKs exist.\n",
      "", {"#known_fks", "#actual_fks", pending, batched});
  emit_known_fks(out,
                 {{plan.root, plan.first_related, plan.first_key}, {plan.root, plan.second_related, plan.second_key}});
  // Only rows of the root table are deleted here, so only keys into that one table matter.
  emit_actual_fks(out, fmt::format("= {}", plan.root.object_id));
  emit_known_fk_guard(out, "OpenBalance", false);
  emit_decimal_id_tables(out, {pending, batched});
  out += fmt::format("INSERT INTO {} (ID)\n", pending);
  out += fmt::format("SELECT CONVERT(decimal(38, 0), ob.ID) FROM {} ob\n", ob);
  // A null in the referencing column matches no open balance, so NOT EXISTS still gives the right
  // answer. NOT IN over the same column would select nothing as soon as one null appeared.
  out += fmt::format("WHERE NOT EXISTS (\n    SELECT 1\n    FROM {} pt\n    WHERE pt.[{}] = ob.ID\n)\n",
                     qualify(plan.first_related), bracket_escaped(plan.first_key.child_column));
  // Both tests must hold: open balance 7, used by a policy line but by no term, fails here and
  // stays. Retired is not looked at, so a retired line protects it too.
  out += fmt::format("AND NOT EXISTS (\n    SELECT 1\n    FROM {} pl\n    WHERE pl.[{}] = ob.ID\n);\n\n",
                     qualify(plan.second_related), bracket_escaped(plan.second_key.child_column));
  emit_pending_batch_loop(out, pending, batched, batch, ob);
  out += "-- post-cleanup index rebuild\n";
  out += index_rebuild_line(plan.root.object_id, ob) + "\n";
  return out;
}

// Here first_related is the policy period a summary points to, and second_related holds the
// payment methods that point to the summary. Those methods are deleted along with it, while policy
// periods are only read.
std::string render_payment_plan_summary(const UnusedOpenBalanceCleanupPlan& plan, std::uint32_t batch) {
  const std::string pps = qualify(plan.root);
  const std::string methods = qualify(plan.second_related);
  constexpr std::string_view pending = "#detached_paymentplansummary_pending_ids";
  constexpr std::string_view batched = "#detached_paymentplansummary_batch_ids";
  std::string out = open_guarded_script(
      "-- One-time detached pc_paymentplansummary cleanup\n-- Deletes pc_allowedpaymentmethod rows under detached "
      "payment plan summaries, then deletes pc_paymentplansummary rows whose PolicyPeriod no longer points at a live "
      "pc_policyperiod (Retired = 0), and aborts if unexpected inbound FKs exist.\n",
      "", {"#known_fks", "#actual_fks", pending, batched});
  // Only the payment method key is listed, because the policy period key leaves the summary table
  // instead of entering it.
  emit_known_fks(out, {{plan.root, plan.second_related, plan.second_key}});
  // Both tables lose rows, so keys into both are collected. None is listed as known for the
  // payment method table, so a key into it counts as unexpected.
  emit_actual_fks(out, fmt::format("IN ({}, {})", plan.root.object_id, plan.second_related.object_id));
  emit_known_fk_guard(out, "detached PaymentPlanSummary", false);
  emit_decimal_id_tables(out, {pending, batched});
  out += fmt::format("INSERT INTO {} (ID)\n", pending);
  out += fmt::format("SELECT CONVERT(decimal(38, 0), pps.ID) FROM {} pps\n", pps);
  // Retired = 0 has to sit in the join condition. A summary whose period is null, gone or retired
  // then finds no pp row and is selected; in the WHERE clause the test would discard just those
  // rows. A period with Retired = 0 matches and keeps its summary, one with Retired = 3 does not.
  out += fmt::format("LEFT JOIN {} pp\n    ON pp.ID = pps.[{}]\n   AND pp.Retired = 0\nWHERE pp.ID IS NULL;\n\n",
                     qualify(plan.first_related), bracket_escaped(plan.first_key.child_column));
  // The extra statement removes the payment methods of the current batch. They reference the
  // summary, so they must be gone before it is deleted. Their key column is converted to
  // decimal(38, 0), the type of the batch IDs.
  emit_pending_batch_loop(
      out, pending, batched, batch, pps,
      fmt::format("    DELETE child FROM {} child JOIN {} batch ON batch.ID = CONVERT(decimal(38, 0), child.[{}]);\n",
                  methods, batched, bracket_escaped(plan.second_key.child_column)));
  out += "-- post-cleanup index rebuild\n";
  out += index_rebuild_line(plan.second_related.object_id, methods) + "\n";
  out += index_rebuild_line(plan.root.object_id, pps) + "\n";
  return out;
}

}  // namespace

// Fills the plan in two passes, six tables and then six keys between them. A single miss discards
// the whole plan, so the renderer can use each field unchecked.
std::optional<UnusedProgramCleanupPlan> derive_unused_program_cleanup_plan(const DatabaseSchemaSnapshot& snapshot) {
  UnusedProgramCleanupPlan plan;
  const std::pair<std::string_view, SqlTableTarget*> tables[] = {
      {"pcx_program_ext", &plan.program},
      {"pcx_programdetail_ext", &plan.program_detail},
      {"pcx_programhistory_ext", &plan.program_history},
      {"pcx_multilineaccpp_ext", &plan.multiline_acc_pp},
      {"pcx_combprogramppassoc_ext", &plan.comb_program_pp_assoc},
      {"pc_policyperiod", &plan.policy_period}};
  // The key lookups further down read object ids out of the plan fields filled here, so this loop
  // has to finish first.
  for (const auto& [name, target] : tables) {
    auto found = resolve_target(snapshot, name);
    if (!found) return std::nullopt;
    *target = std::move(*found);
  }
  // Each row gives the child, the parent and the field for the key. The policy period is a child
  // of the program detail, which is why its rows can block a program. History appears twice
  // because it references both the program and the detail.
  const std::tuple<const SqlTableTarget*, const SqlTableTarget*, SnapshotForeignKey*> keys[] = {
      {&plan.program_detail, &plan.program, &plan.detail_program_fk},
      {&plan.program_history, &plan.program, &plan.history_program_fk},
      {&plan.policy_period, &plan.program_detail, &plan.policy_period_detail_fk},
      {&plan.multiline_acc_pp, &plan.program_detail, &plan.multiline_detail_fk},
      {&plan.comb_program_pp_assoc, &plan.program_detail, &plan.comb_detail_fk},
      {&plan.program_history, &plan.program_detail, &plan.history_detail_fk}};
  for (const auto& [child, parent, key] : keys) {
    // Found by the pair of tables alone. The column name is later taken from the key, unlike the
    // open balance shapes, which ask for a given column.
    auto found = resolve_snapshot_fk(snapshot.foreign_keys, child->object_id, parent->object_id);
    if (!found) return std::nullopt;
    *key = std::move(*found);
  }
  return plan;
}

// Builds the script as one string whose sections depend on each other: guard, candidate and
// blocked sets, preview, delete loop, index rebuild, totals. The set of deletable programs is
// fixed before the first delete, so each batch tests again for policy periods before it removes
// rows.
std::string render_generated_unused_program_cleanup_sql(const UnusedProgramCleanupPlan& plan,
                                                        std::uint32_t batch_size) {
  const std::string program = qualify(plan.program);
  const std::string detail = qualify(plan.program_detail);
  const std::string history = qualify(plan.program_history);
  const std::string multiline = qualify(plan.multiline_acc_pp);
  const std::string comb = qualify(plan.comb_program_pp_assoc);
  const std::string period = qualify(plan.policy_period);
  // Escaped but without the enclosing brackets, which the SQL templates below supply as [{}].
  const std::string detail_program = bracket_escaped(plan.detail_program_fk.child_column);
  const std::string history_program = bracket_escaped(plan.history_program_fk.child_column);
  const std::string period_detail = bracket_escaped(plan.policy_period_detail_fk.child_column);
  const std::string multiline_detail = bracket_escaped(plan.multiline_detail_fk.child_column);
  const std::string comb_detail = bracket_escaped(plan.comb_detail_fk.child_column);

  std::string out = open_guarded_script(
      "-- One-time unused pcx_program_ext cleanup with no current pc_policyperiod\n-- Candidate selection follows the "
      "attached preview except ProgramHistory does not block deletion: active Program rows with at least one active "
      "detail, no active PolicyPeriod through active details, then hard-block any Program with any PolicyPeriod "
      "through its details.\n",
      fmt::format("DECLARE @program_batch_size int = {};\n\n", batch_size),
      {"#known_fks", "#actual_fks", "#candidate_program_ids", "#blocked_program_ids", "#deletable_program_ids",
       "#deletable_programdetail_ids", "#preview_summary", "#remaining_program_ids", "#batch_program_ids"});
  // Entries are parent, child, key, the reverse of the child-first order used in deriving. The key
  // from history to detail is listed although no delete joins on it, since the guard would
  // otherwise meet it as an unknown key.
  emit_known_fks(out, {{plan.program, plan.program_detail, plan.detail_program_fk},
                       {plan.program, plan.program_history, plan.history_program_fk},
                       {plan.program_detail, plan.policy_period, plan.policy_period_detail_fk},
                       {plan.program_detail, plan.comb_program_pp_assoc, plan.comb_detail_fk},
                       {plan.program_detail, plan.multiline_acc_pp, plan.multiline_detail_fk},
                       {plan.program_detail, plan.program_history, plan.history_detail_fk}});
  out += "\n";
  emit_actual_fks(out, fmt::format("IN ({}, {}, {})", plan.program.object_id, plan.program_detail.object_id,
                                   plan.program_history.object_id));
  emit_known_fk_guard(out, "Program", true);

  // A candidate is an active program with at least one active detail and no active policy period
  // on an active detail. A program whose details are all retired is therefore not picked, even if
  // nothing else refers to it.
  out += "CREATE TABLE #candidate_program_ids (ID bigint NOT NULL PRIMARY KEY);\n";
  out += "INSERT INTO #candidate_program_ids (ID)\n";
  out += fmt::format("SELECT p.ID FROM {} p\n", program);
  out += "WHERE p.Retired = 0\n";
  out += fmt::format(
      "  AND EXISTS (\n      SELECT 1\n      FROM {} d\n      WHERE d.[{}] = p.ID\n        AND d.Retired "
      "= 0\n  )\n",
      detail, detail_program);
  out += fmt::format(
      "  AND NOT EXISTS (\n      SELECT 1\n      FROM {} d\n      JOIN {} pp\n        ON pp.[{}] = d.ID\n"
      "       AND pp.Retired = 0\n      WHERE d.[{}] = p.ID\n        AND d.Retired = 0\n  );\n\n",
      detail, period, period_detail, detail_program);
  // Stricter than the candidate test, as retired periods and retired details count too. If the
  // only period of program 5 is retired, the program is a candidate and still blocked, because
  // that period row goes on referencing the detail.
  out += "CREATE TABLE #blocked_program_ids (ID bigint NOT NULL PRIMARY KEY, reason varchar(100) NOT NULL);\n";
  out += "INSERT INTO #blocked_program_ids (ID, reason)\n";
  // ID is the primary key of the target, so DISTINCT is required: a program with two details in
  // use, or one detail with two periods, would otherwise come up twice and fail the insert.
  out += fmt::format(
      "SELECT DISTINCT d.[{}], 'pc_policyperiod'\nFROM {} d\nJOIN {} pp\n  ON pp.[{}] = d.ID\nJOIN "
      "#candidate_program_ids c\n  ON c.ID = d.[{}];\n\n",
      detail_program, detail, period, period_detail, detail_program);
  out += "CREATE TABLE #deletable_program_ids (ID bigint NOT NULL PRIMARY KEY);\n";
  // With candidates 4, 5 and 6 and program 5 blocked, 4 and 6 remain.
  out +=
      "INSERT INTO #deletable_program_ids (ID)\nSELECT c.ID\nFROM #candidate_program_ids c\nLEFT JOIN "
      "#blocked_program_ids b\n  ON b.ID = c.ID\nWHERE b.ID IS NULL;\n\n";
  // Takes retired details as well, matching the delete loop, which does not filter on Retired
  // either. The table feeds only the preview counts; the loop joins the detail table itself.
  out += "CREATE TABLE #deletable_programdetail_ids (ID bigint NOT NULL PRIMARY KEY, Program bigint NOT NULL);\n";
  out += "INSERT INTO #deletable_programdetail_ids (ID, Program)\n";
  out += fmt::format("SELECT d.ID, d.[{0}] FROM {1} d JOIN #deletable_program_ids p ON p.ID = d.[{0}];\n\n",
                     detail_program, detail);
  out += "CREATE TABLE #preview_summary (metric varchar(100) NOT NULL, value bigint NOT NULL);\n";
  out += "INSERT INTO #preview_summary (metric, value)\n";
  out += "SELECT 'candidate_programs_no_current_policyperiod', COUNT_BIG(*) FROM #candidate_program_ids\n";
  out +=
      "UNION ALL SELECT 'blocked_programs_any_policyperiod', COUNT_BIG(*) FROM #blocked_program_ids WHERE reason = "
      "'pc_policyperiod'\n";
  out += "UNION ALL SELECT 'deletable_programs', COUNT_BIG(*) FROM #deletable_program_ids\n";
  out += "UNION ALL SELECT 'deletable_programdetails', COUNT_BIG(*) FROM #deletable_programdetail_ids\n";
  out += fmt::format(
      "UNION ALL SELECT 'deletable_programhistory', COUNT_BIG(*) FROM {} h JOIN #deletable_program_ids p ON p.ID = "
      "h.[{}]\n",
      history, history_program);
  out += fmt::format(
      "UNION ALL SELECT 'deletable_multilineaccpp', COUNT_BIG(*) FROM {} x JOIN #deletable_programdetail_ids d ON d.ID "
      "= x.[{}]\n",
      multiline, multiline_detail);
  out += fmt::format(
      "UNION ALL SELECT 'deletable_combprogramppassoc', COUNT_BIG(*) FROM {} x JOIN #deletable_programdetail_ids d ON "
      "d.ID = x.[{}];\n\n",
      comb, comb_detail);
  out += "SELECT metric, value FROM #preview_summary ORDER BY metric;\n\n";
  // Lists candidates, so blocked programs show up here too. Joining details and history multiplies
  // rows: 3 details and 4 history rows give 12, which is why both counts are DISTINCT.
  // has_active_history is for information only, as history does not block a delete.
  out +=
      "SELECT TOP (100)\n    p.ID,\n    p.PublicID,\n    p.Number,\n    p.Name,\n    detail_rows = COUNT(DISTINCT "
      "d.ID),\n    history_rows = COUNT(DISTINCT h.ID),\n    has_active_history = MAX(CASE WHEN h.Retired = 0 THEN 1 "
      "ELSE 0 END)\n";
  out += fmt::format("FROM {} p\nJOIN #candidate_program_ids c\n  ON c.ID = p.ID\n", program);
  out += fmt::format("LEFT JOIN {} d ON d.[{}] = p.ID\n", detail, detail_program);
  out += fmt::format("LEFT JOIN {} h ON h.[{}] = p.ID\n", history, history_program);
  out += "GROUP BY p.ID, p.PublicID, p.Number, p.Name\nORDER BY p.ID;\n\n";
  // RETURN leaves the batch, so with nothing to delete the index rebuild and the final totals are
  // skipped as well.
  out +=
      "IF NOT EXISTS (SELECT 1 FROM #deletable_program_ids)\nBEGIN\n    PRINT 'No deletable Program_Ext rows "
      "found.';\n    RETURN;\nEND;\n\n";
  out +=
      "DECLARE @deleted_programs bigint = 0;\nDECLARE @deleted_programdetails bigint = 0;\nDECLARE "
      "@deleted_programhistory bigint = 0;\nDECLARE @deleted_multiline bigint = 0;\nDECLARE @deleted_comb bigint = "
      "0;\nDECLARE @batch_programs bigint;\n\n";
  // A working copy that the loop drains, while the deletable set itself stays complete.
  out +=
      "CREATE TABLE #remaining_program_ids (ID bigint NOT NULL PRIMARY KEY);\nINSERT INTO #remaining_program_ids "
      "(ID) SELECT ID FROM #deletable_program_ids;\n\n";
  out += "WHILE 1 = 1\nBEGIN\n";
  // Created anew in each round, so both ways out of a round must drop it; a second CREATE would
  // fail on the existing name.
  out += "    CREATE TABLE #batch_program_ids (ID bigint NOT NULL PRIMARY KEY);\n";
  out +=
      "    INSERT INTO #batch_program_ids (ID) SELECT TOP (@program_batch_size) ID FROM #remaining_program_ids ORDER "
      "BY ID;\n";
  // @@ROWCOUNT still belongs to the INSERT above and must be read before another statement resets
  // it. With 12000 programs and a batch size of 5000, the rounds take 5000, 5000 and 2000, and the
  // fourth gets 0 and breaks.
  out +=
      "    SET @batch_programs = @@ROWCOUNT;\n    IF @batch_programs = 0\n    BEGIN\n        DROP TABLE "
      "#batch_program_ids;\n        BREAK;\n    END;\n\n";
  // One transaction per batch: a failure undoes the current batch, while earlier ones stay
  // committed.
  out += "    BEGIN TRY\n        BEGIN TRAN;\n\n";
  // Repeats the block test inside the transaction, because a policy period may have been attached
  // to a detail since the deletable set was built. As there, retired rows count.
  out += fmt::format(
      "        IF EXISTS (\n            SELECT 1\n            FROM {} d\n            JOIN {} pp\n       "
      "       ON pp.[{}] = d.ID\n            JOIN #batch_program_ids b\n              ON b.ID = d.[{}]\n"
      "        )\n",
      detail, period, period_detail, detail_program);
  // THROW inside the TRY block jumps to the CATCH below, which sends the error on.
  out +=
      "        BEGIN\n            ROLLBACK TRAN;\n            THROW 51001, 'Batch blocked: ProgramDetail still "
      "referenced by pc_policyperiod.', 1;\n        END;\n\n";
  // This table and the next one reach the program only through the detail, so both deletes must
  // run while the detail rows still exist.
  out += fmt::format(
      "        DELETE x FROM {} x JOIN {} d ON d.ID = x.[{}] JOIN #batch_program_ids b ON b.ID = d.[{}];\n        SET "
      "@deleted_multiline += @@ROWCOUNT;\n\n",
      multiline, detail, multiline_detail, detail_program);
  out += fmt::format(
      "        DELETE x FROM {} x JOIN {} d ON d.ID = x.[{}] JOIN #batch_program_ids b ON b.ID = d.[{}];\n        SET "
      "@deleted_comb += @@ROWCOUNT;\n\n",
      comb, detail, comb_detail, detail_program);
  // History references program and detail alike, so it has to go before either of them.
  out += fmt::format(
      "        DELETE h FROM {} h JOIN #batch_program_ids b ON b.ID = h.[{}];\n        SET @deleted_programhistory += "
      "@@ROWCOUNT;\n\n",
      history, history_program);
  out += fmt::format(
      "        DELETE d FROM {} d JOIN #batch_program_ids b ON b.ID = d.[{}];\n        SET @deleted_programdetails += "
      "@@ROWCOUNT;\n\n",
      detail, detail_program);
  // The program comes last, once the rows that pointed at it are gone.
  out += fmt::format(
      "        DELETE p FROM {} p JOIN #batch_program_ids b ON b.ID = p.ID;\n        SET @deleted_programs += "
      "@@ROWCOUNT;\n\n",
      program);
  // After the block test has rolled back, @@TRANCOUNT is 0 and the rollback here is skipped; for
  // other errors it undoes the open transaction. The bare THROW raises the original error again,
  // so the loop does not go on to another batch.
  out +=
      "        COMMIT TRAN;\n    END TRY\n    BEGIN CATCH\n        IF @@TRANCOUNT > 0 ROLLBACK TRAN;\n        "
      "THROW;\n    END CATCH;\n\n";
  // Runs only after a commit and takes off the whole batch, including programs that were already
  // gone from the table, so the loop is sure to advance.
  out +=
      "    DELETE r FROM #remaining_program_ids r JOIN #batch_program_ids b ON b.ID = r.ID;\n    DROP TABLE "
      "#batch_program_ids;\n    PRINT CONCAT('Processed batch programs=', @batch_programs, '; deleted programs "
      "total=', @deleted_programs, '; deleted details total=', @deleted_programdetails, '; deleted history total=', "
      "@deleted_programhistory);\nEND;\n\n";
  out += "-- post-cleanup index rebuild\n";
  // Covers the five tables that lost rows. The policy period table was only read and is left out.
  for (const SqlTableTarget* t : {&plan.program, &plan.program_detail, &plan.program_history, &plan.multiline_acc_pp,
                                  &plan.comb_program_pp_assoc}) {
    out += index_rebuild_line(t->object_id, qualify(*t)) + "\n";
  }
  out += "\n";
  // These totals count the rows the loop deleted, whereas the preview gave the numbers expected
  // beforehand.
  out +=
      "SELECT metric = 'deleted_programs', value = @deleted_programs\nUNION ALL SELECT 'deleted_programdetails', "
      "@deleted_programdetails\nUNION ALL SELECT 'deleted_programhistory', @deleted_programhistory\nUNION ALL SELECT "
      "'deleted_multilineaccpp', @deleted_multiline\nUNION ALL SELECT 'deleted_combprogramppassoc', @deleted_comb;\n";
  return out;
}

Result<CleanupSqlGeneratorReport> build_generated_unused_program_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  // The root batch size has priority, then the delete batch size, then 5000. With no root size and
  // a delete size of 2000, each round takes 2000 programs; the rows below them are not limited
  // separately.
  const std::uint32_t batch =
      batch_size_or(request.root_batch_size ? request.root_batch_size : request.delete_batch_size, 5000);
  return build_unused_frame_script(request, "unused_program_cleanup_no_current_policyperiod.sql",
                                   "unused pcx_program_ext",
                                   [&](const DatabaseSchemaSnapshot& snapshot) -> Result<std::string> {
                                     const auto plan = derive_unused_program_cleanup_plan(snapshot);
                                     if (!plan) return VelmoraError::NotApplicable{std::string(kProgramFailure)};
                                     return render_generated_unused_program_cleanup_sql(*plan, batch);
                                   });
}

Result<CleanupSqlGeneratorReport> build_generated_unused_openbalance_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  // Only the delete batch size counts here; a root batch size in the request has no effect on this
  // script.
  const std::uint32_t batch = batch_size_or(request.delete_batch_size, 5000);
  return build_unused_frame_script(request, "unused_openbalance_cleanup_one_time.sql", "unused pcx_openbalance_ext",
                                   [&](const DatabaseSchemaSnapshot& snapshot) -> Result<std::string> {
                                     // The flag true makes pc_policyterm the holder of the first
                                     // key. The two column names belong to the term and the line,
                                     // in that order.
                                     const auto plan = derive_open_balance_shape(
                                         snapshot, {"pcx_openbalance_ext", "pc_policyterm", "pc_policyline", true,
                                                    "openbalance_ext", "openbalance"});
                                     if (!plan) return VelmoraError::NotApplicable{std::string(kOpenBalanceFailure)};
                                     return render_open_balance(*plan, batch);
                                   });
}

Result<CleanupSqlGeneratorReport> build_generated_unused_paymentplansummary_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  const std::uint32_t batch = batch_size_or(request.delete_batch_size, 5000);
  return build_unused_frame_script(
      request, "detached_paymentplansummary_cleanup_one_time.sql", "detached pc_paymentplansummary",
      [&](const DatabaseSchemaSnapshot& snapshot) -> Result<std::string> {
        // The flag false turns the first key round: policyperiod is a column of the summary
        // itself, while paymentplan is a column of pc_allowedpaymentmethod.
        const auto plan =
            derive_open_balance_shape(snapshot, {"pc_paymentplansummary", "pc_policyperiod", "pc_allowedpaymentmethod",
                                                 false, "policyperiod", "paymentplan"});
        if (!plan) return VelmoraError::NotApplicable{std::string(kPaymentPlanFailure)};
        return render_payment_plan_summary(*plan, batch);
      });
}

// The report is printed only when the build succeeds; TRY hands a failure back to the caller as
// the returned Status. The two functions below work the same way.
Status generate_unused_program_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated unused pcx_program_ext cleanup SQL",
                         TRY(build_generated_unused_program_cleanup_sql(request)));
  return ok();
}
Status generate_unused_openbalance_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated unused openbalance cleanup SQL",
                         TRY(build_generated_unused_openbalance_cleanup_sql(request)));
  return ok();
}
Status generate_unused_paymentplansummary_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated detached payment plan summary cleanup SQL",
                         TRY(build_generated_unused_paymentplansummary_cleanup_sql(request)));
  return ok();
}

}  // namespace velmora::database::generator
