#include "database/generator/orphan_effdated.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/index_maintenance.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/statements.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;

constexpr std::string_view k20 = "                    ";
constexpr std::string_view kEffdatedSurvivors =
    "Handled delete branches left survivor rows in orphan effdated scope. Extend the rules before deleting orphan "
    "effdated rows.";

bool is_effdated(const EntityMetadata& e) { return e.entity_type && ascii_iequals(*e.entity_type, "effdated"); }

bool names_root(std::string_view name, const EntityMetadata& root, const SqlTableTarget& table) {
  return ascii_iequals(name, root.name) || ascii_iequals(name, root.table) || ascii_iequals(name, table.table_name) ||
         matches_logical_table_name(table.table_name, name);
}

bool has_cycles(const DynamicDeletePlan& plan) { return !plan.cycle_candidates.empty(); }

void emit_disable_block(std::string& out, const SqlTableTarget& target) {
  const std::string_view i = k16;
  const std::string i2 = std::string(i) + "  ";
  const std::string i4 = std::string(i) + "    ";
  const std::string z = quote_escaped(qualify(target.schema_name, target.table_name));
  const std::int32_t oid = target.object_id;
  line(out, i, fmt::format("DELETE FROM #orphan_effdated_disabled_indexes WHERE table_object_id = {};", oid));
  line(out, i, "DECLARE effdated_disable_cursor CURSOR LOCAL FAST_FORWARD FOR");
  line(out, i, "SELECT i.name");
  line(out, i, "FROM sys.indexes i");
  line(out, i, fmt::format("WHERE i.object_id = {}", oid));
  line(out, i2, "AND i.type_desc = N'NONCLUSTERED'");
  line(out, i2, "AND i.is_disabled = 0");
  line(out, i2, "AND i.is_hypothetical = 0");
  line(out, i2, "AND i.is_primary_key = 0");
  line(out, i2, "AND i.is_unique_constraint = 0;");
  out += "\n";
  line(out, i, "OPEN effdated_disable_cursor;");
  line(out, i, "FETCH NEXT FROM effdated_disable_cursor INTO @IndexName;");
  out += "\n";
  line(out, i, "WHILE @@FETCH_STATUS = 0");
  line(out, i, "BEGIN");
  line(out, i4, fmt::format("SET @sql = N'ALTER INDEX ' + QUOTENAME(@IndexName) + N' ON {} DISABLE;';", z));
  line(out, i4, "EXEC sp_executesql @sql;");
  line(out, i4,
       fmt::format("INSERT INTO #orphan_effdated_disabled_indexes (table_object_id, index_name) VALUES ({}, "
                   "@IndexName);",
                   oid));
  line(out, i4, "FETCH NEXT FROM effdated_disable_cursor INTO @IndexName;");
  line(out, i, "END;");
  out += "\n";
  line(out, i, "CLOSE effdated_disable_cursor;");
  line(out, i, "DEALLOCATE effdated_disable_cursor;");
  out += "\n";
}

void emit_root_pass(std::string& out, const EffDatedOrphanCleanupPlan& plan, const EffDatedOrphanRootPlan& root,
                    const EffDatedPassOptions& o) {
  const bool disable = o.strategy.disable_root_nonclustered_indexes;
  const auto& heavy = o.strategy.heavy_threshold;
  const bool streaming = o.transaction_mode == CleanupSqlTransactionMode::streaming;
  const std::vector<SqlTableTarget> targets =
      disable ? collect_effdated_plan_index_targets(root) : std::vector<SqlTableTarget>{};
  const std::string q = qualify(root.table.schema_name, root.table.table_name);
  const std::string b = quote_escaped(qualify(plan.branch_table.schema_name, plan.branch_table.table_name));
  const DynamicDeletePlan& dp = root.delete_plan;

  line(out, k8, fmt::format("-- orphan effdated cleanup for {}", q));
  line(out, k8, "DELETE FROM #orphan_effdated_pending_ids;");
  line(out, k8, "DELETE FROM #orphan_effdated_root_ids;");
  line(out, k8, fmt::format("SET @OrphanRootSchema = {};", sql_string(root.table.schema_name)));
  line(out, k8, fmt::format("SET @OrphanRootTable = {};", sql_string(root.table.table_name)));
  if (root.branch_column) {
    line(out, k8, fmt::format("SET @BranchColumn = {};", sql_string(*root.branch_column)));
  } else {
    line(out, k8, "SET @BranchColumn = CASE");
    for (std::string_view column : {"BranchID", "Branch"}) {
      line(out, k12,
           fmt::format("WHEN COL_LENGTH(@OrphanRootSchema + N'.' + @OrphanRootTable, N'{0}') IS NOT NULL THEN N'{0}'",
                       column));
    }
    line(out, k12, "ELSE NULL");
    line(out, k8, "END;");
  }
  line(out, k8, "IF @BranchColumn IS NOT NULL");
  line(out, k8, "BEGIN");
  line(out, k12, "SET @sql = N'INSERT INTO #orphan_effdated_pending_ids (ID)");
  line(out, "", "SELECT root.ID FROM ' + QUOTENAME(@OrphanRootSchema) + N'.' + QUOTENAME(@OrphanRootTable) + N' root");
  line(out, "", "WHERE root.ID IS NOT NULL AND root.' + QUOTENAME(@BranchColumn) + N' IS NOT NULL");
  line(out, "  ",
       fmt::format("AND NOT EXISTS (SELECT 1 FROM {} branch WHERE branch.ID = root.' + QUOTENAME(@BranchColumn) + "
                   "N');';",
                   b));
  line(out, k12, "EXEC sp_executesql @sql;");
  if (heavy) {
    line(out, k12, "SET @orphan_pending_count = 0;");
    line(out, k12, "SET @use_heavy_root = 0;");
    line(out, k12, "SELECT @orphan_pending_count = COUNT_BIG(*) FROM #orphan_effdated_pending_ids;");
    line(out, k12, fmt::format("IF @orphan_pending_count >= CAST({} AS bigint) SET @use_heavy_root = 1;", *heavy));
  }
  if (disable) {
    line(out, k12, "IF @use_heavy_root = 1");
    line(out, k12, "BEGIN");
    for (const auto& target : targets) emit_disable_block(out, target);
    line(out, k12, "END;");
  }
  line(out, k12, "WHILE EXISTS (SELECT 1 FROM #orphan_effdated_pending_ids)");
  line(out, k12, "BEGIN");
  line(out, k16, "DELETE FROM #orphan_effdated_root_ids;");
  line(out, k16, "DELETE FROM #delete_scope;");
  line(out, k16, "DELETE FROM #handled_survivors;");
  if (has_cycles(dp)) {
    emit_cycle_edges_reset(out, k16, dp);
  }
  line(out, k16,
       fmt::format("INSERT INTO #orphan_effdated_root_ids (ID) SELECT TOP ({}) ID FROM #orphan_effdated_pending_ids "
                   "ORDER BY ID;",
                   o.root_batch_size));
  line(out, k16,
       fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM #orphan_effdated_root_ids;",
                   root.table.object_id));
  out += "\n";
  if (has_cycles(dp)) {
    emit_runtime_scope_expansion(out, k16, "");
  } else {
    emit_precomputed_scope_sql(out, dp.scope_entries);
  }
  out += "\n";
  emit_precomputed_dynamic_delete_sql(out, dp, o.delete_batch_size, streaming, o.descendant_threshold);
  out += "\n";
  emit_handled_survivor_checks(out, dp);
  out += "\n";
  line(out, k16, "IF EXISTS (SELECT 1 FROM #handled_survivors)");
  line(out, k16, "BEGIN");
  if (disable) emit_effdated_plan_index_rebuild_sql(out, targets, k20);
  emit_stop(out, k20, kEffdatedSurvivors, streaming);
  line(out, k16, "END;");
  out += "\n";
  const auto root_delete = [&](bool tablock) {
    return fmt::format(
        "WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {}{} JOIN #orphan_effdated_root_ids ids ON ids.ID = root.ID; IF "
        "@@ROWCOUNT = 0 BREAK; END;",
        o.delete_batch_size, q, tablock ? " AS root WITH (TABLOCK)" : " root");
  };
  if (heavy) {
    line(out, k16, "IF @use_heavy_root = 1");
    line(out, k16, "BEGIN");
    line(out, k20, root_delete(true));
    line(out, k16, "END");
    line(out, k16, "ELSE");
    line(out, k16, "BEGIN");
    line(out, k20, root_delete(false));
    line(out, k16, "END;");
  } else {
    line(out, k16, root_delete(false));
  }
  line(out, k16,
       "DELETE pending FROM #orphan_effdated_pending_ids pending JOIN #orphan_effdated_root_ids batch ON batch.ID = "
       "pending.ID;");
  line(out, k12, "END;");
  if (disable) emit_effdated_plan_index_rebuild_sql(out, targets, k12);
  line(out, k8, "END;");
  out += "\n";
}

}  // namespace

std::optional<EffDatedOrphanCleanupPlan> build_effdated_orphan_cleanup_plan(const std::vector<EntityMetadata>& catalog,
                                                                            const EntityMetadata& root,
                                                                            const SqlTableTarget& root_table,
                                                                            const DatabaseSchemaSnapshot& snapshot) {
  if (!is_policy_period_root(root, root_table.table_name)) return std::nullopt;
  std::set<std::int32_t> seen;
  std::vector<EffDatedOrphanRootPlan> roots;
  for (const auto& e : catalog) {
    if (!is_effdated(e) || !e.eff_dated_branch_type || !names_root(*e.eff_dated_branch_type, root, root_table))
      continue;
    std::optional<std::string> branch_column;
    for (const auto& key : e.foreign_keys) {
      if (key.column_name && names_root(key.target_entity, root, root_table)) {
        branch_column = key.column_name;
        break;
      }
    }
    std::optional<SnapshotTable> table;
    for (const std::optional<std::string>& schema : {std::optional<std::string>(root_table.schema_name),
                                                     std::optional<std::string>("dbo"), std::optional<std::string>()}) {
      if (auto resolved = resolve_table(snapshot, e.table, schema)) {
        table = *resolved;
        break;
      }
    }
    if (!table || !table->has_id || table->object_id == root_table.object_id || !seen.insert(table->object_id).second) {
      continue;
    }
    roots.push_back({SqlTableTarget::of(*table), build_dynamic_delete_plan(snapshot, table->object_id), branch_column});
  }
  if (roots.empty()) return std::nullopt;
  std::stable_sort(roots.begin(), roots.end(), [](const EffDatedOrphanRootPlan& a, const EffDatedOrphanRootPlan& b) {
    return std::tie(a.table.schema_name, a.table.table_name, a.table.object_id) <
           std::tie(b.table.schema_name, b.table.table_name, b.table.object_id);
  });
  return EffDatedOrphanCleanupPlan{root_table, std::move(roots)};
}

std::vector<SqlTableTarget> collect_effdated_plan_index_targets(const EffDatedOrphanRootPlan& plan) {
  IndexTargetSet set;
  insert_index_target(set, plan.table.object_id, plan.table.schema_name, plan.table.table_name);
  for (const auto* list : {&plan.delete_plan.delete_entries, &plan.delete_plan.cycle_candidates}) {
    for (const auto& entry : *list) insert_index_target(set, entry.object_id, entry.schema_name, entry.table_name);
  }
  return index_target_list(set);
}

std::set<std::int32_t> collect_effdated_index_target_object_ids(const std::vector<EntityMetadata>& catalog,
                                                                const DatabaseSchemaSnapshot& snapshot,
                                                                const std::optional<std::string>& schema) {
  std::set<std::int32_t> ids;
  for (const auto& e : catalog) {
    if (!is_effdated(e) || !e.eff_dated_branch_type) continue;
    if (auto table = resolve_table(snapshot, e.table, schema); table && table->has_id) ids.insert(table->object_id);
  }
  return ids;
}

void emit_effdated_orphan_cleanup_pass(std::string& out, const EffDatedOrphanCleanupPlan& plan,
                                       const EffDatedPassOptions& options) {
  for (const auto& root : plan.roots) emit_root_pass(out, plan, root, options);
}

void emit_effdated_plan_index_rebuild_sql(std::string& out, const std::vector<SqlTableTarget>& targets,
                                          std::string_view indent) {
  const std::string i(indent);
  const std::string i4 = i + "    ";
  const std::string i8 = i4 + "    ";
  for (const auto& target : targets) {
    const std::string z = quote_escaped(qualify(target.schema_name, target.table_name));
    const std::int32_t oid = target.object_id;
    line(out, i,
         fmt::format("IF EXISTS (SELECT 1 FROM #orphan_effdated_disabled_indexes WHERE table_object_id = {})", oid));
    line(out, i, "BEGIN");
    line(out, i4, "DECLARE effdated_rebuild_cursor CURSOR LOCAL FAST_FORWARD FOR");
    line(out, i4,
         fmt::format("SELECT index_name FROM #orphan_effdated_disabled_indexes WHERE table_object_id = {} ORDER BY "
                     "index_name;",
                     oid));
    out += "\n";
    line(out, i4, "OPEN effdated_rebuild_cursor;");
    line(out, i4, "FETCH NEXT FROM effdated_rebuild_cursor INTO @IndexName;");
    out += "\n";
    line(out, i4, "WHILE @@FETCH_STATUS = 0");
    line(out, i4, "BEGIN");
    line(out, i8, fmt::format("SET @sql = N'ALTER INDEX ' + QUOTENAME(@IndexName) + N' ON {} REBUILD;';", z));
    line(out, i8, "EXEC sp_executesql @sql;");
    line(out, i8, "FETCH NEXT FROM effdated_rebuild_cursor INTO @IndexName;");
    line(out, i4, "END;");
    out += "\n";
    line(out, i4, "CLOSE effdated_rebuild_cursor;");
    line(out, i4, "DEALLOCATE effdated_rebuild_cursor;");
    line(out, i4, fmt::format("DELETE FROM #orphan_effdated_disabled_indexes WHERE table_object_id = {};", oid));
    line(out, i, "END;");
    out += "\n";
  }
}

void render_generated_orphan_effdated_sql(std::string& out, const EntityMetadata& root,
                                          const EffDatedOrphanCleanupPlan& plan, const EffDatedPassOptions& o) {
  IndexTargetSet all;
  for (const auto& r : plan.roots) {
    for (const auto& t : collect_effdated_plan_index_targets(r))
      insert_index_target(all, t.object_id, t.schema_name, t.table_name);
  }
  const bool cycles = std::any_of(plan.roots.begin(), plan.roots.end(),
                                  [](const EffDatedOrphanRootPlan& r) { return has_cycles(r.delete_plan); });
  const bool disable = o.strategy.disable_root_nonclustered_indexes;
  const bool streaming = o.transaction_mode == CleanupSqlTransactionMode::streaming;
  out += "-- Generated by Velmora\n";
  out += fmt::format("-- One-time orphan effdated cleanup for {}\n", root.name);
  out += "SET NOCOUNT ON;\nSET XACT_ABORT ON;\n\n";
  std::vector<std::pair<std::string_view, std::string_view>> tables = {
      {"delete_scope",
       "(object_id int NOT NULL, id decimal(38, 0) NOT NULL, depth int NOT NULL, PRIMARY KEY CLUSTERED (object_id, "
       "id))"}};
  if (cycles) {
    tables.emplace_back("fk_edges",
                        "(child_object_id int NOT NULL, parent_object_id int NOT NULL, child_schema sysname NOT NULL, "
                        "child_table sysname NOT NULL, child_fk_column sysname NOT NULL, CONSTRAINT PK_fk_edges "
                        "PRIMARY KEY CLUSTERED (child_object_id, parent_object_id, child_fk_column))");
    tables.emplace_back("dynamic_tables",
                        "(object_id int NOT NULL PRIMARY KEY, max_depth int NOT NULL, schema_name sysname NOT NULL, "
                        "table_name sysname NOT NULL)");
  }
  for (std::string_view name : {"handled_tables", "exclude_tables", "handled_survivors"}) {
    tables.emplace_back(name, "(table_name sysname NOT NULL PRIMARY KEY)");
  }
  for (std::string_view name : {"orphan_effdated_pending_ids", "orphan_effdated_root_ids"}) {
    tables.emplace_back(name, "(ID decimal(38, 0) NOT NULL PRIMARY KEY)");
  }
  if (disable) {
    tables.emplace_back("orphan_effdated_disabled_indexes",
                        "(table_object_id int NOT NULL, index_name sysname NOT NULL, PRIMARY KEY CLUSTERED "
                        "(table_object_id, index_name))");
  }
  for (const auto& [name, shape] : tables) {
    out += fmt::format("IF OBJECT_ID('tempdb..#{0}') IS NOT NULL DROP TABLE #{0};\n", name);
  }
  out += "\n";
  for (const auto& [name, shape] : tables) out += fmt::format("CREATE TABLE #{} {};\n", name, shape);
  out += "\n";
  if (!streaming) out += "BEGIN TRAN;\n\n";
  emit_common_declarations(out, true);
  if (o.strategy.heavy_threshold) {
    line(out, k4, "DECLARE @orphan_pending_count bigint;");
    line(out, k4, "DECLARE @use_heavy_root bit;");
  }
  if (disable) line(out, k4, "DECLARE @IndexName sysname;");
  if (o.descendant_threshold) line(out, k4, "DECLARE @descendant_scope_count bigint;");
  line(out, k4, "DECLARE @survivor_count int;");
  out += "\n";
  emit_effdated_orphan_cleanup_pass(out, plan, o);
  if (!streaming) out += "COMMIT;\n";
  const auto targets = index_target_list(all);
  if (!targets.empty()) {
    out += "\n-- post-cleanup orphan effdated index rebuild\n";
    emit_index_maintenance_stage(out, targets, IndexMaintenanceOptions{256, 20, 24, false, false, false});
  }
}

Result<CleanupSqlGeneratorReport> build_generated_orphan_effdated_cleanup_sql(
    const CleanupSqlGeneratorRequest& request) {
  TRY(check_effdated_index_strategy(request));
  const BatchSizes batches = effective_batch_sizes(request);
  const RootedGeneratorInputs in = TRY(load_rooted_generator_inputs(request, false));
  const auto plan = build_effdated_orphan_cleanup_plan(in.report.metadata.entities, in.root_entity,
                                                       SqlTableTarget::of(in.root_table), in.loaded.snapshot());
  if (!plan) {
    return VelmoraError::NotApplicable{fmt::format(
        "no PolicyPeriod-owned effdated orphan cleanup targets were discovered for `{}`", in.root_entity.name)};
  }
  std::string script;
  render_generated_orphan_effdated_sql(
      script, in.root_entity, *plan,
      {batches.delete_batch_size,
       batches.root_batch_size,
       request.transaction_mode,
       {effective_heavy_threshold(request), request.effdated_disable_root_nonclustered_indexes},
       request.descendant_heavy_threshold});
  const auto output = TRY(entity_output_path(request, in.root_entity, "_orphan_effdated_cleanup_generated.sql"));
  CleanupSqlGeneratorReport report;
  report.output_path = TRY(write_generated_script(request.project_root, output, script));
  report.root_table =
      fmt::format("{}.{} orphan effdated descendants", plan->branch_table.schema_name, plan->branch_table.table_name);
  report.snapshot_source = in.loaded.source;
  report.rules_source = in.rules.source;
  report.warnings = generator_warnings(in);
  return report;
}

Status generate_orphan_effdated_cleanup_sql(CleanupSqlGeneratorRequest request) {
  const CleanupSqlGeneratorReport report = TRY(build_generated_orphan_effdated_cleanup_sql(request));
  print_generator_report("Generated orphan effdated cleanup SQL", report);
  return ok();
}

}  // namespace velmora::database::generator
