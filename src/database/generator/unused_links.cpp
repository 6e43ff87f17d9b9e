/*
 * Composes three T-SQL cleanup scripts as text: clearance bonds with their accounts, bond
 * obligation fields with their options, and renewal notices with their schedules. Each builder
 * hands the shared frame a callback that resolves the snapshot's tables, and foreign keys where
 * needed, into a plan, then passes that plan to its renderer; a failed lookup becomes a
 * NotApplicable error. The scripts share one order: refuse unexpected foreign keys, collect doomed
 * IDs in temp tables, delete in batches, rebuild indexes. That order matters, because the second
 * table's doomed rows depend on the first table's, or must go before them to satisfy a key.
 */
#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/unused_guarded.hpp"

namespace velmora::database::generator {
namespace {

// These texts become the NotApplicable errors of the builders below. The bond field and renewal
// texts also serve when the tables exist but a required foreign key does not.
constexpr std::string_view kSamsFailure =
    "unused-sams-clearance cleanup was requested, but required SAMS tables could not be derived from the snapshot";
constexpr std::string_view kBondFieldFailure =
    "unused-bondobligationbffield cleanup was requested, but the BondObligationBFField shape could not be derived "
    "from the snapshot";
constexpr std::string_view kRenewalFailure =
    "unused-renewalnotice cleanup was requested, but required renewal notice tables could not be derived from the "
    "snapshot";

// Resolves each name in order into its slot; nothing when one fails.
bool resolve_targets(const DatabaseSchemaSnapshot& snapshot,
                     std::initializer_list<std::pair<std::string_view, SqlTableTarget*>> slots) {
  // Stopping at the first miss leaves earlier slots filled, so a plan must be dropped when this
  // returns false. The callers here return an error at once.
  for (const auto& [name, slot] : slots) {
    auto found = resolve_target(snapshot, name);
    if (!found) return false;
    *slot = std::move(*found);
  }
  return true;
}

}  // namespace

// Appends the script piece by piece to one string, so the order of the statements below is the
// order SQL Server runs them. Rows are deleted from the two clearance tables only; the other six
// tables of the plan are read for numbers and BPIDs that keep a row alive.
std::string render_generated_unused_sams_clearance_cleanup_sql(const UnusedSamsClearanceCleanupPlan& plan,
                                                               std::uint32_t batch_size) {
  const std::string bond = qualify(plan.clearance_bond_table);
  const std::string account = qualify(plan.clearance_account_table);
  const std::string surety = qualify(plan.surety_policy_info_table);
  std::string out = open_guarded_script(
      "-- One-time links-only unused SAMS clearance cleanup\n-- Deletes pcx_samsclearancebond_ext and "
      "pcx_samsclearanceaccount_ext rows whose grounded local links disappeared, and additionally deletes terminal "
      "Closed/Cancelled bond rows when no simple number-link remains in pcx_suretypolicyinfo_ext / pc_job / "
      "pc_policyperiod.\n",
      "",
      {"#actual_fks", "#bond_keep_numbers", "#bond_keep_ids", "#bond_delete_ids", "#account_keep_bpids",
       "#account_delete_ids", "#bond_batch_ids", "#account_batch_ids"});
  // Both tables that lose rows are in the filter, so a key onto either one is found.
  emit_actual_fks(
      out, fmt::format("IN ({}, {})", plan.clearance_bond_table.object_id, plan.clearance_account_table.object_id));
  // There is no list of expected keys in this script: a single foreign key onto either table is
  // enough to list the keys and throw before anything is deleted.
  out += "IF EXISTS (SELECT 1 FROM #actual_fks)\nBEGIN\n";
  out +=
      "    SELECT unexpected_parent_table = parent_table, unexpected_child_table = child_table, unexpected_child_col "
      "= child_col FROM #actual_fks ORDER BY parent_table, child_table, child_col;\n";
  out +=
      "    THROW 51000, 'Unexpected FK blocker found for SAMS clearance cleanup. Review schema before deleting.', "
      "1;\nEND;\n\n";
  // The primary keys reject duplicates, so an insert that could meet a value already present must
  // filter it out first, or the script fails on a key violation.
  out +=
      "CREATE TABLE #bond_keep_numbers (BondNumber nvarchar(255) NOT NULL PRIMARY KEY);\n"
      "CREATE TABLE #bond_keep_ids (ID bigint NOT NULL PRIMARY KEY);\n"
      "CREATE TABLE #bond_delete_ids (ID bigint NOT NULL PRIMARY KEY);\n"
      "CREATE TABLE #account_keep_bpids (BPID nvarchar(255) NOT NULL PRIMARY KEY);\n"
      "CREATE TABLE #account_delete_ids (ID bigint NOT NULL PRIMARY KEY);\n"
      "CREATE TABLE #bond_batch_ids (ID bigint NOT NULL PRIMARY KEY);\n"
      "CREATE TABLE #account_batch_ids (ID bigint NOT NULL PRIMARY KEY);\n\n";
  // The first fill goes into an empty table, so DISTINCT alone prevents duplicates. NULLIF turns a
  // blank trimmed number into NULL, which keeps blank numbers from counting as links.
  out += fmt::format(
      "INSERT INTO #bond_keep_numbers (BondNumber) SELECT DISTINCT LTRIM(RTRIM(s.ExecutedBondNumber)) FROM {} s WHERE "
      "NULLIF(LTRIM(RTRIM(s.ExecutedBondNumber)), '') IS NOT NULL;\n",
      surety);
  // Adds one more source of numbers, skipping those already collected. With `live` set, rows of
  // the source count only while Retired = 0; without it, retired rows keep a number alive too.
  const auto keep_number = [&](std::string_view alias, std::string_view column, std::string_view table, bool live) {
    out += fmt::format(
        "INSERT INTO #bond_keep_numbers (BondNumber) SELECT DISTINCT LTRIM(RTRIM({0}.{1})) FROM {2} {0} WHERE "
        "{3}NULLIF(LTRIM(RTRIM({0}.{1})), '') IS NOT NULL AND NOT EXISTS (SELECT 1 FROM #bond_keep_numbers k WHERE "
        "k.BondNumber = LTRIM(RTRIM({0}.{1})));\n",
        alias, column, table, live ? fmt::format("{}.Retired = 0 AND ", alias) : "");
  };
  // Surety numbers count whether or not their row is retired, while jobs and policy periods must
  // be live. For instance, a number found only on a retired job does not enter the keep list.
  keep_number("s", "RenewedFromBondNumber", surety, false);
  keep_number("s", "ReplacementBondNumber", surety, false);
  keep_number("j", "JobNumber", qualify(plan.job_table), true);
  keep_number("pp", "PolicyNumber", qualify(plan.policy_period_table), true);
  out += "\n";
  // A live bond is kept when its trimmed number is in the keep list. This insert must follow all
  // the number sources above, or bonds with a later source's number would be missed.
  out += fmt::format(
      "INSERT INTO #bond_keep_ids (ID) SELECT DISTINCT b.ID FROM {} b JOIN #bond_keep_numbers k ON k.BondNumber = "
      "LTRIM(RTRIM(b.BondNumber)) WHERE b.Retired = 0 AND NULLIF(LTRIM(RTRIM(b.BondNumber)), '') IS NOT NULL;\n",
      bond);
  const std::string account_table = qualify(plan.account_table);
  const std::string producer_table = qualify(plan.producer_code_table);
  // Pairs a bond column with the table whose BPIDNumber_Ext it may match. ObligeeBPID appears
  // twice because either an account or a producer code can satisfy it.
  const std::pair<std::string_view, const std::string*> bpid_links[] = {{"BPID", &account_table},
                                                                        {"UltimateParentBPID", &account_table},
                                                                        {"ObligeeBPID", &account_table},
                                                                        {"ObligeeBPID", &producer_table},
                                                                        {"AgentBranchBPID", &producer_table},
                                                                        {"AgentAtRenewalBPID", &producer_table}};
  // Here one match is enough to keep a bond, and the NOT EXISTS test lets a bond that matches
  // through several links enter the table once.
  for (const auto& [column, link] : bpid_links) {
    out += fmt::format(
        "INSERT INTO #bond_keep_ids (ID) SELECT DISTINCT b.ID FROM {0} b JOIN {1} ref ON LTRIM(RTRIM(b.{2})) = "
        "LTRIM(RTRIM(ref.BPIDNumber_Ext)) WHERE b.Retired = 0 AND ref.Retired = 0 AND NULLIF(LTRIM(RTRIM(b.{2})), '') "
        "IS "
        "NOT NULL AND NOT EXISTS (SELECT 1 FROM #bond_keep_ids k WHERE k.ID = b.ID);\n",
        bond, *link, column);
  }
  out += "\n";
  // A live bond goes when nothing keeps it, or when it is closed or cancelled and its number is
  // blank or not in the keep list. The second case overrides a BPID link: a bond with status "
  // Closed ", an unlisted number and a matching account is deleted, while the same bond with
  // status Open stays. Retired bonds are left alone.
  out += fmt::format(
      "INSERT INTO #bond_delete_ids (ID)\nSELECT b.ID FROM {} b\nWHERE b.Retired = 0\n  AND (\n      NOT EXISTS "
      "(SELECT "
      "1 FROM #bond_keep_ids k WHERE k.ID = b.ID)\n      OR (\n          UPPER(LTRIM(RTRIM(CONVERT(nvarchar(255), "
      "b.[Status])))) IN (N'CLOSED', N'CANCELLED')\n          AND (\n              NULLIF(LTRIM(RTRIM(b.BondNumber)), "
      "'') IS NULL\n              OR NOT EXISTS (SELECT 1 FROM #bond_keep_numbers k WHERE k.BondNumber = "
      "LTRIM(RTRIM(b.BondNumber)))\n          )\n      )\n  );\n\n",
      bond);
  // The bond lists are filled before the transaction opens; both delete loops, the account lists
  // and the index rebuilds run inside it.
  out += "BEGIN TRANSACTION;\nDECLARE @deleted_bond_rows int = 0;\nDECLARE @deleted_account_rows int = 0;\n\n";
  // Writes a loop that moves the lowest pending IDs into the batch table, deletes those rows and
  // then takes the IDs off the pending list. With 12000 pending IDs and a batch of 5000, the
  // rounds take 5000, 5000 and 2000.
  const auto loop = [&](std::string_view pending, std::string_view batch, std::string_view alias,
                        std::string_view table, std::string_view counter) {
    out += fmt::format("WHILE EXISTS (SELECT 1 FROM {})\nBEGIN\n", pending);
    // The batch table must be emptied first, or the previous round's IDs would be joined again.
    out += fmt::format("    DELETE FROM {};\n", batch);
    // A batch size of 0 would move no IDs and the loop would never end; the builder's
    // batch_size_or raises 0 to 1.
    out += fmt::format("    INSERT INTO {} (ID) SELECT TOP ({}) ID FROM {} ORDER BY ID;\n", batch, batch_size, pending);
    out += fmt::format("    DELETE {0} FROM {1} {0} JOIN {2} d ON d.ID = {0}.ID;\n", alias, table, batch);
    // @@ROWCOUNT holds the count of the last statement only, so this must directly follow the
    // table's DELETE.
    out += fmt::format("    SET {} += @@ROWCOUNT;\n", counter);
    // IDs leave the pending list whether or not their row was still there, so each round shrinks
    // the list and the loop ends.
    out += fmt::format("    DELETE d FROM {} d JOIN {} batch ON batch.ID = d.ID;\n", pending, batch);
    out += "END;\n\n";
  };
  loop("#bond_delete_ids", "#bond_batch_ids", "b", bond, "@deleted_bond_rows");
  out += fmt::format(
      "INSERT INTO #account_keep_bpids (BPID) SELECT DISTINCT LTRIM(RTRIM(a.BPIDNumber_Ext)) FROM {} a WHERE a.Retired "
      "= 0 AND NULLIF(LTRIM(RTRIM(a.BPIDNumber_Ext)), '') IS NOT NULL;\n",
      account_table);
  // The account counterpart of keep_number: it adds trimmed, non-blank BPIDs of live rows that are
  // not yet in the list.
  const auto keep_bpid = [&](std::string_view alias, std::string_view column, std::string_view table) {
    out += fmt::format(
        "INSERT INTO #account_keep_bpids (BPID) SELECT DISTINCT LTRIM(RTRIM({0}.{1})) FROM {2} {0} WHERE {0}.Retired = "
        "0 AND NULLIF(LTRIM(RTRIM({0}.{1})), '') IS NOT NULL AND NOT EXISTS (SELECT 1 FROM #account_keep_bpids k WHERE "
        "k.BPID = LTRIM(RTRIM({0}.{1})));\n",
        alias, column, table);
  };
  keep_bpid("p", "BPIDNumber_Ext", producer_table);
  keep_bpid("p", "MNMasterBPID", qualify(plan.policy_table));
  // These inserts must run after the bond loop, so that only surviving bonds keep an account row.
  // If a deleted bond was the sole holder of BPID "A1", a clearance account with "A1" becomes
  // deletable in the same run.
  for (std::string_view column :
       {"BPID", "UltimateParentBPID", "ObligeeBPID", "AgentBranchBPID", "AgentAtRenewalBPID"}) {
    keep_bpid("b", column, bond);
  }
  out += "\n";
  // A live clearance account goes when its BPID is NULL, blank or absent from the keep list.
  // Retired rows are not touched.
  out += fmt::format(
      "INSERT INTO #account_delete_ids (ID) SELECT s.ID FROM {} s WHERE s.Retired = 0 AND "
      "(NULLIF(LTRIM(RTRIM(s.BPID)), "
      "'') IS NULL OR NOT EXISTS (SELECT 1 FROM #account_keep_bpids k WHERE k.BPID = LTRIM(RTRIM(s.BPID))));\n\n",
      account);
  loop("#account_delete_ids", "#account_batch_ids", "s", account, "@deleted_account_rows");
  // The object ID serves the index lookup and the qualified name the ALTER INDEX, so both must
  // come from the same target.
  out += index_rebuild_line(plan.clearance_bond_table.object_id, bond) + "\n";
  out += index_rebuild_line(plan.clearance_account_table.object_id, account) + "\n\n";
  out +=
      "COMMIT TRANSACTION;\n\nSELECT deleted_bond_rows = @deleted_bond_rows, deleted_account_rows = "
      "@deleted_account_rows;\n";
  return out;
}

// Collects field IDs first, derives the option IDs from them, reports counts, then deletes options
// before fields. No test on the field's own Retired flag is made, so live and retired fields can
// both be candidates.
Result<std::string> render_generated_unused_bondobligationbffield_cleanup_sql(
    const UnusedBondObligationBFFieldCleanupPlan& plan, std::uint32_t batch_size) {
  const std::string field = qualify(plan.field_table);
  const std::string option = qualify(plan.option_table);
  const std::string obligation = qualify(plan.obligation_table);
  const std::string form = qualify(plan.bond_form_version_table);
  // The format strings below supply the surrounding brackets, so the names are escaped for use
  // inside them.
  const std::string option_field_col = bracket_escaped(plan.option_field_fk.child_column);
  const std::string obligation_col = bracket_escaped(plan.field_obligation_fk.child_column);
  const std::string form_col = bracket_escaped(plan.field_bond_form_fk.child_column);
  std::string out = open_guarded_script(
      "-- One-time unused pcx_bondobligationbffield_ext cleanup\n-- Deletes only field rows that have no live "
      "BondObligation parent, no live BondFormVersion parent, and no live BondObligation with the same "
      "BondObligationNumber as the field's non-live direct parent obligation.\n",
      "", {"#known_fks", "#actual_fks", "#candidate_field_ids", "#candidate_option_ids"});
  // The key from options to fields is the one expected here, with the field table as parent. The
  // filter covers both tables, so a key onto the option table also stops the script: no expected
  // row names it as parent.
  emit_known_fks(out, {{plan.field_table, plan.option_table, plan.option_field_fk}});
  emit_actual_fks(out, fmt::format("IN ({}, {})", plan.field_table.object_id, plan.option_table.object_id));
  emit_known_fk_guard(out, "BondObligationBFField", false);
  emit_decimal_id_tables(out, {"#candidate_field_ids", "#candidate_option_ids"});
  out += "INSERT INTO #candidate_field_ids (ID)\n";
  out += fmt::format("SELECT CONVERT(decimal(38, 0), b.ID) FROM {} b\n", field);
  // A NULL obligation column equals no ID, so a field without a parent passes this test as if its
  // parent were gone. The form test below works the same way.
  out += fmt::format(
      "WHERE NOT EXISTS (\n    SELECT 1\n    FROM {} o\n    WHERE o.ID = b.[{}]\n      AND o.Retired = 0\n)\n",
      obligation, obligation_col);
  out += fmt::format(
      "AND NOT EXISTS (\n    SELECT 1\n    FROM {} f\n    WHERE f.ID = b.[{}]\n      AND f.Retired = 0\n)\n", form,
      form_col);
  // Spares a field whose own obligation is retired but whose number lives on in another row: if
  // the retired parent has number " 77 " and a live obligation has "77", the field stays. A blank
  // number on the parent matches nothing, so unnumbered obligations do not keep each other's
  // fields.
  out += fmt::format(
      "AND NOT EXISTS (\n    SELECT 1\n    FROM {0} o_src\n    JOIN {0} o_live\n      ON o_live.Retired = 0\n     AND "
      "LTRIM(RTRIM(o_live.BondObligationNumber)) = LTRIM(RTRIM(o_src.BondObligationNumber))\n    WHERE o_src.ID = "
      "b.[{1}]\n      AND NULLIF(LTRIM(RTRIM(o_src.BondObligationNumber)), '') IS NOT NULL\n);\n\n",
      obligation, obligation_col);
  // The options follow their field's fate, without a test of their own. The conversion brings the
  // key column to the decimal type of the candidate table.
  out += fmt::format(
      "INSERT INTO #candidate_option_ids (ID)\nSELECT CONVERT(decimal(38, 0), o.ID) FROM {} o\nJOIN "
      "#candidate_field_ids "
      "c\n  ON c.ID = CONVERT(decimal(38, 0), o.[{}]);\n\n",
      option, option_field_col);
  // The counts are taken before any delete. On an empty table COUNT gives 0 but the SUM columns
  // give NULL.
  out += fmt::format(
      "SELECT\n    total_field_rows = COUNT(*),\n    active_field_rows = SUM(CASE WHEN b.Retired = 0 THEN 1 ELSE 0 "
      "END),\n    retired_field_rows = SUM(CASE WHEN b.Retired <> 0 THEN 1 ELSE 0 END)\nFROM {} b;\n\n",
      field);
  out += fmt::format(
      "SELECT\n    candidate_field_rows = COUNT(*),\n    candidate_active_fields = SUM(CASE WHEN b.Retired = 0 THEN 1 "
      "ELSE 0 END),\n    candidate_retired_fields = SUM(CASE WHEN b.Retired <> 0 THEN 1 ELSE 0 END),\n    "
      "candidate_option_rows = (SELECT COUNT(*) FROM #candidate_option_ids)\nFROM {} b\nJOIN #candidate_field_ids c\n  "
      "ON c.ID = CONVERT(decimal(38, 0), b.ID);\n\n",
      field);
  out += "DECLARE @deleted_option_rows int = 0;\nDECLARE @deleted_field_rows int = 0;\nDECLARE @rows int;\n\n";
  // The candidate table is not shrunk here: deleted rows simply stop joining to it, and a round
  // that deletes nothing ends the loop. With 25000 matching rows and a batch of 10000, the rounds
  // delete 10000, 10000, 5000 and 0.
  const auto loop = [&](std::string_view alias, std::string_view table, std::string_view candidates,
                        std::string_view counter) {
    out += "WHILE 1 = 1\nBEGIN\n";
    out += fmt::format("    DELETE TOP ({0}) {1} FROM {2} {1} JOIN {3} c ON c.ID = CONVERT(decimal(38, 0), {1}.ID);\n",
                       batch_size, alias, table, candidates);
    // The count is saved first because the SET that adds it to the total changes @@ROWCOUNT
    // itself, and the exit test needs the original value.
    out += fmt::format("    SET @rows = @@ROWCOUNT;\n    SET {} += @rows;\n    IF @rows = 0 BREAK;\nEND;\n\n", counter);
  };
  // Options must go first: they hold the foreign key to the fields, which would block deleting a
  // field still in use.
  loop("o", option, "#candidate_option_ids", "@deleted_option_rows");
  loop("b", field, "#candidate_field_ids", "@deleted_field_rows");
  for (const auto& [id, name] :
       {std::pair{plan.option_table.object_id, option}, std::pair{plan.field_table.object_id, field}}) {
    // The test on index_id > 0 ignores the entry of a heap, whose index_id is 0, so a table
    // without indexes is not rebuilt.
    out += fmt::format(
        "IF EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = {} AND index_id > 0)\nBEGIN\n    ALTER INDEX ALL ON {} "
        "REBUILD;\nEND;\n\n",
        id, name);
  }
  out += "SELECT\n    deleted_option_rows = @deleted_option_rows,\n    deleted_field_rows = @deleted_field_rows;\n";
  return out;
}

// Deletes notices before it looks for orphan schedules, since removing a notice can leave its
// schedule without a user. Expects one foreign key, from the notice table to the schedule table.
Result<std::string> render_generated_unused_renewalnotice_cleanup_sql(const UnusedRenewalNoticeCleanupPlan& plan,
                                                                      std::uint32_t batch_size) {
  const std::string info = qualify(plan.info_table);
  const std::string schedule = qualify(plan.schedule_table);
  const std::string period = qualify(plan.policy_period_table);
  const std::string account = qualify(plan.account_table);
  std::string out = open_guarded_script(
      "-- One-time unused renewal notice cleanup\n-- Deletes unmatched pcx_renewalnoticeinfo_ext rows using the "
      "attached source-specific live PolicyPeriod/account rules, then deletes orphan pcx_renewalnoticeschedule_ext "
      "rows, and aborts if unexpected inbound FKs exist.\n",
      "",
      {"#known_fks", "#actual_fks", "#unmatched_renewalnotice_pending_ids", "#unmatched_renewalnotice_batch_ids",
       "#orphan_renewalnotice_schedule_pending_ids", "#orphan_renewalnotice_schedule_batch_ids"});
  emit_known_fks(out, {{plan.schedule_table, plan.info_table, plan.info_schedule_fk}});
  // The names reach this comment line only after the frame refused any that could end it.
  out +=
      fmt::format("-- Ownership verified: {} -> {}\n", dotted_name(plan.info_table), dotted_name(plan.schedule_table));
  // With both tables in the filter, a key onto the notice table is refused as well, as is a second
  // key onto the schedules.
  emit_actual_fks(out, fmt::format("IN ({}, {})", plan.info_table.object_id, plan.schedule_table.object_id));
  emit_known_fk_guard(out, "renewal notice", false);
  emit_decimal_id_tables(out,
                         {"#unmatched_renewalnotice_pending_ids", "#unmatched_renewalnotice_batch_ids",
                          "#orphan_renewalnotice_schedule_pending_ids", "#orphan_renewalnotice_schedule_batch_ids"});
  // Returns one more AND condition for the WHERE below: no live account has this column's value as
  // its BPID. A NULL value matches no account, so it counts as unmatched.
  const auto no_account = [&](std::string_view column) {
    return fmt::format(
        "    AND NOT EXISTS (\n        SELECT 1\n        FROM {} a\n        WHERE a.Retired = 0\n          "
        "AND a.BPIDNumber_Ext = i.{}\n    )\n",
        account, column);
  };
  out += "INSERT INTO #unmatched_renewalnotice_pending_ids (ID)\n";
  out += fmt::format("SELECT CONVERT(decimal(38, 0), i.ID) FROM {} i\n", info);
  // The two source branches are the only ways into the pending list: a notice whose Source is NULL
  // or anything other than GWPC or SAMS, after trimming and ignoring case, is kept.
  out += "WHERE (\n    UPPER(LTRIM(RTRIM(CONVERT(nvarchar(255), i.[Source])))) = N'GWPC'\n";
  // Compares the bond number with the policy number less its last three characters: policy number
  // "1234567001" gives "1234567" and keeps a notice with that bond number. The LEN test excludes
  // shorter numbers, for which LEFT would get a negative length.
  out += fmt::format(
      "    AND NOT EXISTS (\n        SELECT 1\n        FROM {} pp\n        WHERE pp.Retired = 0\n          "
      "AND LEN(pp.PolicyNumber) >= 3\n          AND LEFT(pp.PolicyNumber, LEN(pp.PolicyNumber) - 3) = "
      "i.BondNumber\n    )\n",
      period);
  out += no_account("PrincipalBpid") + no_account("UltParentBPID");
  // SAMS notices are judged by the two account BPIDs alone; a matching policy number does not save
  // them.
  out += ")\nOR (\n    UPPER(LTRIM(RTRIM(CONVERT(nvarchar(255), i.[Source])))) = N'SAMS'\n";
  out += no_account("PrincipalBpid") + no_account("UltParentBPID");
  out += ");\n\n";
  emit_pending_batch_loop(out, "#unmatched_renewalnotice_pending_ids", "#unmatched_renewalnotice_batch_ids", batch_size,
                          info);
  // Must follow the notice loop, or schedules used only by deleted notices would be missed. Any
  // remaining notice, live or retired, keeps its schedule. NOT EXISTS also copes with notices
  // whose schedule column is NULL, which would make a NOT IN test match nothing.
  out += fmt::format(
      "INSERT INTO #orphan_renewalnotice_schedule_pending_ids (ID)\nSELECT CONVERT(decimal(38, 0), s.ID) FROM {} "
      "s\nWHERE "
      "NOT EXISTS (\n    SELECT 1\n    FROM {} i\n    WHERE i.[{}] = s.ID\n);\n\n",
      schedule, info, bracket_escaped(plan.info_schedule_fk.child_column));
  emit_pending_batch_loop(out, "#orphan_renewalnotice_schedule_pending_ids", "#orphan_renewalnotice_schedule_batch_ids",
                          batch_size, schedule);
  out += "-- post-cleanup index rebuild\n";
  out += index_rebuild_line(plan.info_table.object_id, info) + "\n";
  out += index_rebuild_line(plan.schedule_table.object_id, schedule) + "\n";
  return out;
}

// Needs the tables alone: this script expects no foreign keys, so unlike the other two builders it
// looks none up in the snapshot.
Result<CleanupSqlGeneratorReport> build_generated_unused_sams_clearance_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  // A missing size means 5000 rows a round, and a given 0 becomes 1, which the delete loops rely
  // on to make progress.
  const std::uint32_t batch = batch_size_or(request.delete_batch_size, 5000);
  return build_unused_frame_script(
      request, "unused_sams_clearance_cleanup_links_only.sql",
      "unused pcx_samsclearancebond_ext / pcx_samsclearanceaccount_ext",
      [&](const DatabaseSchemaSnapshot& snapshot) -> Result<std::string> {
        UnusedSamsClearanceCleanupPlan plan;
        if (!resolve_targets(snapshot, {{"pcx_samsclearancebond_ext", &plan.clearance_bond_table},
                                        {"pcx_samsclearanceaccount_ext", &plan.clearance_account_table},
                                        {"pcx_suretypolicyinfo_ext", &plan.surety_policy_info_table},
                                        {"pc_job", &plan.job_table},
                                        {"pc_policyperiod", &plan.policy_period_table},
                                        {"pc_account", &plan.account_table},
                                        {"pc_producercode", &plan.producer_code_table},
                                        {"pc_policy", &plan.policy_table}})) {
          // One missing table is enough to give up, even one that is only read: without its links,
          // rows still in use would look unused.
          return VelmoraError::NotApplicable{std::string(kSamsFailure)};
        }
        return render_generated_unused_sams_clearance_cleanup_sql(plan, batch);
      });
}

// Resolves the four tables first, because the key lookups need their object IDs. A missing table
// and a missing key give the same error.
Result<CleanupSqlGeneratorReport> build_generated_unused_bondobligationbffield_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  const std::uint32_t batch = batch_size_or(request.delete_batch_size, 10000);
  return build_unused_frame_script(
      request, "unused_bondobligationbffield_cleanup.sql", "unused pcx_bondobligationbffield_ext",
      [&](const DatabaseSchemaSnapshot& snapshot) -> Result<std::string> {
        UnusedBondObligationBFFieldCleanupPlan plan;
        const VelmoraError failure = VelmoraError::NotApplicable{std::string(kBondFieldFailure)};
        if (!resolve_targets(snapshot, {{"pcx_bondobligationbffield_ext", &plan.field_table},
                                        {"pcx_bffieldoption_ext", &plan.option_table},
                                        {"pcx_bondobligation_ext", &plan.obligation_table},
                                        {"pcx_bondformversion_ext", &plan.bond_form_version_table}})) {
          return failure;
        }
        // The child column is named as well as the two tables, so another key between the same
        // tables cannot be taken by mistake. Case is ignored, and disabled or multi-column keys do
        // not qualify.
        const auto option_field = resolve_snapshot_fk_on(snapshot.foreign_keys, plan.option_table.object_id,
                                                         plan.field_table.object_id, "bondformfield");
        const auto field_obligation = resolve_snapshot_fk_on(snapshot.foreign_keys, plan.field_table.object_id,
                                                             plan.obligation_table.object_id, "obligation");
        const auto field_form = resolve_snapshot_fk_on(snapshot.foreign_keys, plan.field_table.object_id,
                                                       plan.bond_form_version_table.object_id, "bondform");
        // All three keys are required before any is dereferenced: the first feeds the key guard
        // and the option lookup, the other two the tests for a live parent.
        if (!option_field || !field_obligation || !field_form) return failure;
        plan.option_field_fk = *option_field;
        plan.field_obligation_fk = *field_obligation;
        plan.field_bond_form_fk = *field_form;
        return render_generated_unused_bondobligationbffield_cleanup_sql(plan, batch);
      });
}

// The plan's account and policy period tables are used for matching only, so no key to them is
// required.
Result<CleanupSqlGeneratorReport> build_generated_unused_renewalnotice_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  const std::uint32_t batch = batch_size_or(request.delete_batch_size, 5000);
  return build_unused_frame_script(
      request, "unused_renewalnotice_cleanup_one_time.sql", "unused pcx_renewalnoticeinfo_ext",
      [&](const DatabaseSchemaSnapshot& snapshot) -> Result<std::string> {
        UnusedRenewalNoticeCleanupPlan plan;
        if (!resolve_targets(snapshot, {{"pcx_renewalnoticeinfo_ext", &plan.info_table},
                                        {"pcx_renewalnoticeschedule_ext", &plan.schedule_table},
                                        {"pc_policyperiod", &plan.policy_period_table},
                                        {"pc_account", &plan.account_table}})) {
          return VelmoraError::NotApplicable{std::string(kRenewalFailure)};
        }
        // Here any column will do: the first enabled single-column key from notices to schedules
        // is taken, and its column then drives both the key guard and the orphan test.
        const auto key =
            resolve_snapshot_fk(snapshot.foreign_keys, plan.info_table.object_id, plan.schedule_table.object_id);
        if (!key) return VelmoraError::NotApplicable{std::string(kRenewalFailure)};
        plan.info_schedule_fk = *key;
        return render_generated_unused_renewalnotice_cleanup_sql(plan, batch);
      });
}

// The report is built as an argument, before printing starts, so an error passed on by TRY leaves
// without printing a report. The two functions below follow the same pattern.
Status generate_unused_sams_clearance_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated unused SAMS clearance cleanup SQL",
                         TRY(build_generated_unused_sams_clearance_cleanup_sql(request)));
  return ok();
}
Status generate_unused_bondobligationbffield_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated unused pcx_bondobligationbffield_ext cleanup SQL",
                         TRY(build_generated_unused_bondobligationbffield_cleanup_sql(request)));
  return ok();
}
Status generate_unused_renewalnotice_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated unused renewal notice cleanup SQL",
                         TRY(build_generated_unused_renewalnotice_cleanup_sql(request)));
  return ok();
}

}  // namespace velmora::database::generator
