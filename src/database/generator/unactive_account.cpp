#include "database/generator/unactive_account.hpp"

#include <fmt/format.h>

#include "database/generator/account_blocks.hpp"
#include "database/generator/account_passes.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/statements.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;

constexpr std::string_view kAccountNote =
    "account cleanup is intentionally conservative during the main account pass: direct account/accountcontact tails "
    "are removed, shared roots such as pc_contact are excluded, and nullable account ownership links are detached. "
    "After the account pass completes, orphan-only/dynamic post-passes remove globally unused pc_address rows and "
    "orphan pcx_accountloa_ext families.";

constexpr std::string_view kAccountTempTables[] = {"#unactive_account_pending_ids",
                                                   "#unactive_account_batch_ids",
                                                   "#unactive_accountcontact_batch_ids",
                                                   "#unactive_account_branch_blocked_ids",
                                                   "#unactive_account_branch_owner_ids",
                                                   "#unactive_account_batch_refs",
                                                   "#unactive_account_keep_ids",
                                                   "#unactive_account_blocked_log",
                                                   "#unactive_account_blocked_pass_ids",
                                                   "#unactive_account_failed_log",
                                                   "#unactive_account_requeued_log",
                                                   "#unactive_account_terminal_failed_ids",
                                                   "#unactive_account_terminal_replayed_ids",
                                                   "#unactive_account_failed_retry_counts",
                                                   "#unactive_account_retry_queue_ids"};

void account_line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

std::string error_log_insert(std::string_view log) {
  return fmt::format(
      "INSERT INTO {0} (account_id, blocker_branch, blocker_table, blocker_column, error_number, error_line, "
      "error_message) SELECT batch.ID, ISNULL(@current_branch, N'batch_error'), ISNULL(@current_table, N'runtime'), "
      "ISNULL(@current_column, N'error'), ERROR_NUMBER(), ERROR_LINE(), LEFT(ERROR_MESSAGE(), 4000) FROM "
      "#unactive_account_batch_ids batch WHERE NOT EXISTS (SELECT 1 FROM {0} log WHERE log.account_id = batch.ID AND "
      "log.blocker_branch = ISNULL(@current_branch, N'batch_error') AND log.blocker_table = ISNULL(@current_table, "
      "N'runtime') AND log.blocker_column = ISNULL(@current_column, N'error') AND log.error_number = ERROR_NUMBER() "
      "AND "
      "log.error_message = LEFT(ERROR_MESSAGE(), 4000));",
      log);
}

void emit_address_post_pass(std::string& out, const DatabaseSchemaSnapshot& snapshot, std::uint32_t delete_batch) {
  const SnapshotTable* address = nullptr;
  for (const auto& t : snapshot.tables) {
    if (ascii_iequals(t.table_name, "pc_address")) {
      address = &t;
      break;
    }
  }
  if (address == nullptr) return;
  const auto refs = direct_references(snapshot, address->object_id);
  if (refs.empty()) return;
  constexpr std::string_view used = "#unactive_account_unused_address_used_ids";
  constexpr std::string_view pending = "#unactive_account_unused_address_pending_ids";
  constexpr std::string_view batch = "#unactive_account_unused_address_batch_ids";
  const std::string address_q = qualify(address->schema_name, address->table_name);
  out += "\n-- One-time unused pc_address cleanup after unactive account cleanup\n";
  emit_temp_drops(out, {used, pending, batch});
  for (std::string_view t : {used, pending, batch}) {
    out += fmt::format("CREATE TABLE {} (ID decimal(38, 0) NOT NULL PRIMARY KEY);\n", t);
  }
  for (const auto& k : refs) {
    out += fmt::format(
        "INSERT INTO {0} (ID) SELECT DISTINCT TRY_CONVERT(decimal(38, 0), child.[{1}]) FROM {2} child WHERE "
        "child.[{1}] IS NOT NULL AND TRY_CONVERT(decimal(38, 0), child.[{1}]) IS NOT NULL AND NOT EXISTS (SELECT 1 "
        "FROM "
        "{0} used WHERE used.ID = TRY_CONVERT(decimal(38, 0), child.[{1}]));\n",
        used, bracket_escaped(k.child_column), qualify(k.child_schema, k.child_table));
  }
  out += fmt::format(
      "INSERT INTO {} (ID) SELECT CONVERT(decimal(38, 0), root.ID) FROM {} root LEFT JOIN {} used ON used.ID = "
      "CONVERT(decimal(38, 0), root.ID) WHERE root.ID IS NOT NULL AND used.ID IS NULL;\n",
      pending, address_q, used);
  out += fmt::format("WHILE EXISTS (SELECT 1 FROM {})\nBEGIN\n", pending);
  out += fmt::format("    DELETE FROM {};\n", batch);
  out += fmt::format("    INSERT INTO {} (ID) SELECT TOP ({}) ID FROM {} ORDER BY ID;\n", batch, delete_batch, pending);
  out += fmt::format("    DELETE root FROM {} root JOIN {} batch ON batch.ID = CONVERT(decimal(38, 0), root.ID);\n",
                     address_q, batch);
  out += fmt::format("    DELETE pending FROM {} pending JOIN {} batch ON batch.ID = pending.ID;\n", pending, batch);
  out += "END;\n";
  out += index_rebuild_line(address->object_id, address_q) + "\n";
}

}  // namespace

Result<std::string> render_generated_unactive_account_cleanup_sql(const DatabaseSchemaSnapshot& snapshot,
                                                                  std::uint32_t delete_batch_size,
                                                                  std::uint32_t root_batch_size,
                                                                  CleanupSqlTransactionMode mode) {
  const SnapshotTable account = TRY(resolve_table(snapshot, "pc_account", std::nullopt));
  const SnapshotTable policy = TRY(resolve_table(snapshot, "pc_policy", std::nullopt));
  const SnapshotTable accountcontact = TRY(resolve_table(snapshot, "pc_accountcontact", std::nullopt));
  const SnapshotForeignKey* link = nullptr;
  for (std::string_view wanted : {"AccountID", "Account", ""}) {
    for (const auto& k : snapshot.foreign_keys) {
      if (k.child_object_id == policy.object_id && is_direct_reference_to(k, account.object_id) &&
          (wanted.empty() || ascii_iequals(k.child_column, wanted))) {
        link = &k;
        break;
      }
    }
    if (link != nullptr) break;
  }
  if (link == nullptr) return VelmoraError::NotApplicable{"pc_policy -> pc_account reference not found in snapshot"};
  const AccountReferencePlan plan = plan_account_reference_passes(snapshot, account, policy, accountcontact);
  const bool atomic = mode == CleanupSqlTransactionMode::atomic;
  const std::string account_q = qualify(account.schema_name, account.table_name);

  std::string out =
      "-- Generated by Velmora\n-- One-time account cleanup (non-Active/non-Pending accounts without Policy)\nSET "
      "NOCOUNT ON;\nSET XACT_ABORT ON;\n\n-- Scope is intentionally conservative during the main account pass: "
      "accounts outside the keep-list are eligible for cleanup if they have no Policy, direct account/accountcontact "
      "tails are removed, shared roots such as pc_contact are excluded, and nullable ownership links are detached "
      "instead of deleting the shared object. Afterward, a separate orphan-only pc_address post-pass removes rows with "
      "no remaining inbound references.\n\n";
  emit_temp_drops(out, std::vector<std::string_view>(std::begin(kAccountTempTables), std::end(kAccountTempTables)));
  out += "\n";
  constexpr std::string_view error_columns =
      " (account_id decimal(38, 0) NOT NULL, blocker_branch nvarchar(64) NOT NULL, blocker_table sysname NOT NULL, "
      "blocker_column sysname NOT NULL, error_number int NOT NULL, error_line int NULL, error_message nvarchar(4000) "
      "NOT NULL);";
  for (std::string_view t :
       {"#unactive_account_pending_ids", "#unactive_account_batch_ids", "#unactive_accountcontact_batch_ids",
        "#unactive_account_branch_blocked_ids", "#unactive_account_branch_owner_ids"}) {
    out += fmt::format("CREATE TABLE {} (ID decimal(38, 0) NOT NULL PRIMARY KEY);\n", t);
  }
  account_line(out,
               "CREATE TABLE #unactive_account_batch_refs (ID decimal(38, 0) NOT NULL PRIMARY KEY, PublicID "
               "nvarchar(255) NULL);");
  account_line(out, "CREATE TABLE #unactive_account_keep_ids (ID decimal(38, 0) NOT NULL PRIMARY KEY);");
  account_line(out,
               "CREATE TABLE #unactive_account_blocked_log (account_id decimal(38, 0) NOT NULL, blocker_branch "
               "nvarchar(64) NOT NULL, blocker_table sysname NOT NULL, blocker_column sysname NOT NULL);");
  account_line(out,
               "CREATE TABLE #unactive_account_blocked_pass_ids (generation int NOT NULL, ID decimal(38, 0) NOT NULL, "
               "PRIMARY KEY (generation, ID));");
  out += fmt::format("CREATE TABLE #unactive_account_failed_log{}\n", error_columns);
  out += fmt::format("CREATE TABLE #unactive_account_requeued_log{}\n", error_columns);
  account_line(out, "CREATE TABLE #unactive_account_terminal_failed_ids (ID decimal(38, 0) NOT NULL PRIMARY KEY);");
  account_line(out, "CREATE TABLE #unactive_account_terminal_replayed_ids (ID decimal(38, 0) NOT NULL PRIMARY KEY);");
  account_line(out,
               "CREATE TABLE #unactive_account_failed_retry_counts (ID decimal(38, 0) NOT NULL PRIMARY KEY, "
               "retry_count int NOT NULL);");
  account_line(out, "CREATE TABLE #unactive_account_retry_queue_ids (ID decimal(38, 0) NOT NULL PRIMARY KEY);");
  for (std::string_view d :
       {"DECLARE @deleted_accounts_in_batch int = 0;", "DECLARE @deleted_accounts_total bigint = 0;",
        "DECLARE @selected_accounts_in_batch int = 0;", "DECLARE @blocked_accounts_in_batch int = 0;",
        "DECLARE @failed_accounts_in_batch int = 0;", "DECLARE @requeued_accounts_in_batch int = 0;",
        "DECLARE @final_accounts_in_batch_before_root_delete int = 0;",
        "DECLARE @actually_deleted_root_accounts int = 0;", "DECLARE @requeued_accounts_total bigint = 0;",
        "DECLARE @blocked_pass_generation int = 1;", "DECLARE @singleton_retry_limit int = 3;",
        "DECLARE @keep_account_ids_raw nvarchar(max) = N'<ACCOUNT_IDS>';",
        "DECLARE @keep_account_ids nvarchar(max) = REPLACE(REPLACE(REPLACE(@keep_account_ids_raw, CHAR(13) + CHAR(10), "
        "N','), CHAR(10), N','), CHAR(13), N',');",
        "DECLARE @current_branch nvarchar(64) = N'selection';", "DECLARE @current_table sysname = N'dbo.pc_account';",
        "DECLARE @current_column sysname = N'ID';"}) {
    account_line(out, d);
  }
  out += "\n";
  // The keep list protects accounts from deletion: an item that is not an ID stops the run
  // instead of being skipped, so a typo never turns into a deleted account.
  account_line(out, "IF @keep_account_ids <> N'<ACCOUNT_IDS>'");
  account_line(out, "BEGIN");
  line(out, k4,
       "IF EXISTS (SELECT 1 FROM STRING_SPLIT(@keep_account_ids, N',') WHERE LTRIM(RTRIM(value)) <> N'' AND "
       "TRY_CONVERT(decimal(38, 0), LTRIM(RTRIM(value))) IS NULL)");
  line(out, k4, "BEGIN");
  line(out, k8, fmt::format("RAISERROR ({}, 16, 1);", sql_string(kAccountKeepListStop)));
  line(out, k8, "RETURN;");
  line(out, k4, "END;");
  line(out, k4,
       "INSERT INTO #unactive_account_keep_ids (ID) SELECT DISTINCT TRY_CONVERT(decimal(38, 0), LTRIM(RTRIM(value))) "
       "FROM STRING_SPLIT(@keep_account_ids, N',') WHERE TRY_CONVERT(decimal(38, 0), LTRIM(RTRIM(value))) IS NOT "
       "NULL;");
  account_line(out, "END");
  out += "\n";

  account_line(out, "WHILE 1=1");
  account_line(out, "BEGIN");
  for (std::string_view reset :
       {"DELETE FROM #unactive_account_pending_ids;", "DELETE FROM #unactive_account_batch_ids;",
        "DELETE FROM #unactive_accountcontact_batch_ids;", "DELETE FROM #unactive_account_batch_refs;",
        "SET @selected_accounts_in_batch = 0;", "SET @blocked_accounts_in_batch = 0;",
        "SET @failed_accounts_in_batch = 0;", "SET @requeued_accounts_in_batch = 0;",
        "SET @final_accounts_in_batch_before_root_delete = 0;", "SET @actually_deleted_root_accounts = 0;"}) {
    line(out, k4, reset);
  }
  line(out, k4, "IF EXISTS (SELECT 1 FROM #unactive_account_retry_queue_ids)");
  line(out, k4, "BEGIN");
  line(out, k8,
       "INSERT INTO #unactive_account_pending_ids (ID) SELECT TOP (1) ID FROM #unactive_account_retry_queue_ids ORDER "
       "BY ID;");
  line(out, k8,
       "DELETE retry FROM #unactive_account_retry_queue_ids retry JOIN #unactive_account_pending_ids pending ON "
       "pending.ID = retry.ID;");
  line(out, k4, "END");
  line(out, k4, "ELSE");
  line(out, k4, "BEGIN");
  line(out, k8, "INSERT INTO #unactive_account_pending_ids (ID)");
  line(out, k8, fmt::format("SELECT TOP ({}) CONVERT(decimal(38, 0), a.ID)", root_batch_size));
  line(out, k8, fmt::format("FROM {} a", account_q));
  line(out, k8, "WHERE a.ID IS NOT NULL");
  line_at(out, 10,
          "AND NOT EXISTS (SELECT 1 FROM #unactive_account_keep_ids keep_ids WHERE keep_ids.ID = CONVERT(decimal(38, "
          "0), a.ID))");
  line_at(out, 10, "AND NOT EXISTS (");
  line_at(out, 14, "SELECT 1");
  line_at(out, 14, fmt::format("FROM {} p", qualify(policy.schema_name, policy.table_name)));
  line_at(out, 14, fmt::format("WHERE p.[{}] = a.ID", bracket_escaped(link->child_column)));
  line_at(out, 10, ")");
  line_at(out, 10,
          "AND NOT EXISTS (SELECT 1 FROM #unactive_account_blocked_pass_ids blocked WHERE blocked.generation = "
          "@blocked_pass_generation AND blocked.ID = CONVERT(decimal(38, 0), a.ID))");
  line_at(out, 10,
          "AND NOT EXISTS (SELECT 1 FROM #unactive_account_terminal_failed_ids failed WHERE failed.ID = "
          "CONVERT(decimal(38, 0), a.ID))");
  line(out, k8, "ORDER BY a.ID;");
  line(out, k4, "END");
  line(out, k4,
       "IF @@ROWCOUNT = 0 AND EXISTS (SELECT 1 FROM #unactive_account_terminal_failed_ids failed WHERE NOT EXISTS "
       "(SELECT 1 FROM #unactive_account_terminal_replayed_ids replayed WHERE replayed.ID = failed.ID))");
  line(out, k4, "BEGIN");
  line(out, k8,
       "INSERT INTO #unactive_account_pending_ids (ID) SELECT TOP (1) failed.ID FROM "
       "#unactive_account_terminal_failed_ids failed WHERE NOT EXISTS (SELECT 1 FROM "
       "#unactive_account_terminal_replayed_ids replayed WHERE replayed.ID = failed.ID) ORDER BY failed.ID;");
  line(out, k8,
       "INSERT INTO #unactive_account_terminal_replayed_ids (ID) SELECT pending.ID FROM #unactive_account_pending_ids "
       "pending WHERE NOT EXISTS (SELECT 1 FROM #unactive_account_terminal_replayed_ids replayed WHERE replayed.ID = "
       "pending.ID);");
  line(out, k8,
       "DELETE failed FROM #unactive_account_terminal_failed_ids failed JOIN #unactive_account_pending_ids pending ON "
       "pending.ID = failed.ID;");
  line(out, k4, "END");
  line(out, k4, "IF NOT EXISTS (SELECT 1 FROM #unactive_account_pending_ids) BREAK;");
  line(out, k4,
       "DELETE blocked FROM #unactive_account_blocked_log blocked JOIN #unactive_account_pending_ids pending ON "
       "pending.ID = blocked.account_id;");
  line(
      out, k4,
      "DELETE failed FROM #unactive_account_failed_log failed JOIN #unactive_account_pending_ids pending ON pending.ID "
      "= failed.account_id;");
  line(out, k4,
       "DELETE requeued FROM #unactive_account_requeued_log requeued JOIN #unactive_account_pending_ids pending ON "
       "pending.ID = requeued.account_id;");
  line(out, k4,
       "INSERT INTO #unactive_account_batch_ids (ID) SELECT ID FROM #unactive_account_pending_ids ORDER BY ID;");
  line(out, k4, "IF COL_LENGTH(N'dbo.pc_account', N'PublicID') IS NOT NULL");
  line(out, k4, "BEGIN");
  line(out, k8,
       fmt::format("INSERT INTO #unactive_account_batch_refs (ID, PublicID) SELECT CONVERT(decimal(38, 0), a.ID), "
                   "CONVERT(nvarchar(255), a.[PublicID]) FROM {} a JOIN #unactive_account_batch_ids batch ON batch.ID "
                   "= CONVERT(decimal(38, 0), a.ID);",
                   account_q));
  line(out, k4, "END");
  line(out, k4, "ELSE");
  line(out, k4, "BEGIN");
  line(out, k8,
       fmt::format("INSERT INTO #unactive_account_batch_refs (ID, PublicID) SELECT CONVERT(decimal(38, 0), a.ID), NULL "
                   "FROM {} a JOIN #unactive_account_batch_ids batch ON batch.ID = CONVERT(decimal(38, 0), a.ID);",
                   account_q));
  line(out, k4, "END");
  line(out, k4, "SELECT @selected_accounts_in_batch = COUNT(*) FROM #unactive_account_pending_ids;");
  line(out, k4, "BEGIN TRY");
  if (atomic) line(out, k8, "BEGIN TRAN;");
  out += "\n";
  emit_account_reference_passes(out, snapshot, plan, account, accountcontact, delete_batch_size);
  line(out, k4, "SET @deleted_accounts_in_batch = 1;");
  line(out, k4, "SELECT @final_accounts_in_batch_before_root_delete = COUNT(*) FROM #unactive_account_batch_ids;");
  line(out, k4,
       "SET @blocked_accounts_in_batch = CASE WHEN @selected_accounts_in_batch >= "
       "@final_accounts_in_batch_before_root_delete THEN @selected_accounts_in_batch - "
       "@final_accounts_in_batch_before_root_delete ELSE 0 END;");
  line(out, k4, "SET @failed_accounts_in_batch = 0;");
  emit_unactive_account_branch_context(out, "account_root_delete", account.schema_name, account.table_name, "ID", k4);
  line(out, k4, "WHILE @deleted_accounts_in_batch > 0");
  line(out, k4, "BEGIN");
  line(out, k8,
       fmt::format("DELETE TOP ({}) tgt FROM {} AS tgt JOIN #unactive_account_batch_ids batch ON batch.ID = "
                   "CONVERT(decimal(38, 0), tgt.ID);",
                   delete_batch_size, account_q));
  line(out, k8, "SET @deleted_accounts_in_batch = @@ROWCOUNT;");
  line(out, k8, "SET @actually_deleted_root_accounts = @actually_deleted_root_accounts + @deleted_accounts_in_batch;");
  line(out, k4, "END;");
  if (atomic) line(out, k8, "IF @@TRANCOUNT > 0 COMMIT;");
  line(out, k4, "IF @actually_deleted_root_accounts > 0 SET @blocked_pass_generation = @blocked_pass_generation + 1;");
  line(out, k4, "SET @deleted_accounts_total = @deleted_accounts_total + @actually_deleted_root_accounts;");
  line(out, k4, "END TRY");
  line(out, k4, "BEGIN CATCH");
  if (atomic) {
    line(out, k8, "IF @@TRANCOUNT > 0 ROLLBACK;");
    line(out, k8, "SET @actually_deleted_root_accounts = 0;");
  }
  line(out, k8, "IF @selected_accounts_in_batch > 1");
  line(out, k8, "BEGIN");
  line(out, k12, error_log_insert("#unactive_account_requeued_log"));
  line(
      out, k12,
      "INSERT INTO #unactive_account_retry_queue_ids (ID) SELECT batch.ID FROM #unactive_account_batch_ids batch WHERE "
      "NOT EXISTS (SELECT 1 FROM #unactive_account_retry_queue_ids retry WHERE retry.ID = batch.ID) AND NOT EXISTS "
      "(SELECT 1 FROM #unactive_account_terminal_failed_ids failed WHERE failed.ID = batch.ID);");
  line(out, k12, "SET @failed_accounts_in_batch = 0;");
  line(out, k12, "SELECT @requeued_accounts_in_batch = COUNT(*) FROM #unactive_account_batch_ids;");
  line(out, k8, "END");
  line(out, k8, "ELSE");
  line(out, k8, "BEGIN");
  line(out, k12, error_log_insert("#unactive_account_failed_log"));
  line(
      out, k12,
      "MERGE #unactive_account_failed_retry_counts AS tgt USING (SELECT ID FROM #unactive_account_batch_ids) AS src ON "
      "tgt.ID = src.ID WHEN MATCHED THEN UPDATE SET retry_count = tgt.retry_count + 1 WHEN NOT MATCHED THEN INSERT "
      "(ID, retry_count) VALUES (src.ID, 1);");
  line(out, k12,
       "INSERT INTO #unactive_account_retry_queue_ids (ID) SELECT batch.ID FROM #unactive_account_batch_ids batch JOIN "
       "#unactive_account_failed_retry_counts counts ON counts.ID = batch.ID WHERE counts.retry_count < "
       "@singleton_retry_limit AND NOT EXISTS (SELECT 1 FROM #unactive_account_retry_queue_ids retry WHERE retry.ID = "
       "batch.ID) AND NOT EXISTS (SELECT 1 FROM #unactive_account_terminal_failed_ids failed WHERE failed.ID = "
       "batch.ID);");
  line(out, k12,
       "INSERT INTO #unactive_account_terminal_failed_ids (ID) SELECT batch.ID FROM #unactive_account_batch_ids batch "
       "JOIN #unactive_account_failed_retry_counts counts ON counts.ID = batch.ID WHERE counts.retry_count >= "
       "@singleton_retry_limit AND NOT EXISTS (SELECT 1 FROM #unactive_account_terminal_failed_ids failed WHERE "
       "failed.ID = batch.ID);");
  line(out, k12, "SELECT @failed_accounts_in_batch = COUNT(*) FROM #unactive_account_batch_ids;");
  line(out, k12,
       "SET @requeued_accounts_in_batch = CASE WHEN EXISTS (SELECT 1 FROM #unactive_account_retry_queue_ids retry JOIN "
       "#unactive_account_batch_ids batch ON batch.ID = retry.ID) THEN 1 ELSE 0 END;");
  line(out, k8, "END");
  line(out, k8, "SELECT @final_accounts_in_batch_before_root_delete = COUNT(*) FROM #unactive_account_batch_ids;");
  line(out, k8, "IF @selected_accounts_in_batch > 1 SET @failed_accounts_in_batch = 0;");
  line(out, k8, "SET @requeued_accounts_total = @requeued_accounts_total + @requeued_accounts_in_batch;");
  line(out, k8, "SET @blocked_accounts_in_batch = 0;");
  line(out, k4, "END CATCH");
  account_line(out, "END;");

  emit_address_post_pass(out, snapshot, delete_batch_size);
  append_generated_unused_accountloa_cleanup_block_if_possible(out, snapshot, delete_batch_size, root_batch_size, mode);
  return out;
}

Result<CleanupSqlGeneratorReport> build_generated_unactive_account_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  const std::uint32_t delete_batch = batch_size_or(request.delete_batch_size, 5000);
  const std::uint32_t root_batch = batch_size_or(request.root_batch_size, delete_batch);
  return build_unused_frame_script(request, "account_cleanup.sql", "account cleanup pc_account",
                                   [&](const DatabaseSchemaSnapshot& snapshot) {
                                     return render_generated_unactive_account_cleanup_sql(
                                         snapshot, delete_batch, root_batch, request.transaction_mode);
                                   },
                                   {std::string(kAccountNote)});
}

Status generate_unactive_account_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated account cleanup SQL", TRY(build_generated_unactive_account_cleanup_sql(request)));
  return ok();
}

}  // namespace velmora::database::generator
