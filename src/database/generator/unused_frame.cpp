#include "database/generator/unused_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/script_inputs.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {

std::uint32_t batch_size_or(std::optional<std::uint32_t> given, std::uint32_t fallback) {
  return given ? std::max<std::uint32_t>(*given, 1) : fallback;
}

CleanupSqlGeneratorRequest snapshot_request(const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  CleanupSqlGeneratorRequest r;
  r.project_root = request.project_root;
  r.output = request.output;
  r.rules = request.rules;
  r.fk_snapshot = request.fk_snapshot;
  r.preloaded_fk_snapshot = request.preloaded_fk_snapshot;
  r.snapshot_output = request.snapshot_output;
  r.root_entity = "PolicyPeriod";
  r.sqlcmd_path = request.sqlcmd_path;
  r.sql_user = request.sql_user;
  r.sql_password = request.sql_password;
  r.trusted_connection = request.trusted_connection;
  r.delete_batch_size = request.delete_batch_size;
  r.root_batch_size = request.root_batch_size;
  r.transaction_mode = request.transaction_mode;
  return r;
}

Result<UnusedFrameInputs> load_unused_frame_inputs(const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  UnusedFrameInputs in;
  in.report = TRY(build_report(project::ZedorizidProject(request.project_root)));
  in.rules_path = TRY(discover_rules_source(request.project_root, request.rules));
  in.loaded = TRY(load_or_collect_snapshot(snapshot_request(request), in.report.runtime));
  if (request.snapshot_output) {
    TRY(write_snapshot_output(request.project_root, *request.snapshot_output, in.loaded.snapshot()));
  }
  return in;
}

Status refuse_unsafe_frame_names(const UnusedFrameInputs& in, const CleanupRuleSet& rules) {
  return refuse_unsafe_inputs(in.loaded.snapshot(), rules, in.report.runtime, nullptr, std::nullopt);
}

Result<CleanupSqlGeneratorReport> finish_unused_frame(const UnusedJobgroupCleanupSqlGeneratorRequest& request,
                                                      const UnusedFrameInputs& in, std::string_view default_file,
                                                      std::string_view root_table, std::string_view script,
                                                      const std::vector<std::string>& own_warnings) {
  const std::filesystem::path output = request.output ? *request.output : request.project_root / default_file;
  CleanupSqlGeneratorReport report;
  report.output_path = TRY(write_generated_script(request.project_root, output, script));
  report.root_table = std::string(root_table);
  report.snapshot_source = in.loaded.source;
  report.rules_source = in.rules_path ? rules_source_text(*in.rules_path) : std::string(kBuiltInRules);
  report.warnings = in.report.warnings;
  report.warnings.insert(report.warnings.end(), in.loaded.warnings.begin(), in.loaded.warnings.end());
  report.warnings.insert(report.warnings.end(), own_warnings.begin(), own_warnings.end());
  return report;
}

Result<CleanupSqlGeneratorReport> build_unused_frame_script(const UnusedJobgroupCleanupSqlGeneratorRequest& request,
                                                            std::string_view default_file, std::string_view root_table,
                                                            const FrameScript& script,
                                                            const std::vector<std::string>& own_warnings) {
  const UnusedFrameInputs in = TRY(load_unused_frame_inputs(request));
  TRY(refuse_unsafe_frame_names(in, CleanupRuleSet{}));
  const std::string text = TRY(script(in.loaded.snapshot()));
  return finish_unused_frame(request, in, default_file, root_table, text, own_warnings);
}

std::optional<SnapshotForeignKey> resolve_snapshot_fk(const std::vector<SnapshotForeignKey>& keys,
                                                      std::int32_t child_object_id, std::int32_t parent_object_id) {
  for (const auto& k : keys) {
    if (!k.is_disabled && k.column_count == 1 && k.child_object_id == child_object_id &&
        k.parent_object_id == parent_object_id) {
      return k;
    }
  }
  return std::nullopt;
}

std::optional<SnapshotForeignKey> resolve_snapshot_fk_on(const std::vector<SnapshotForeignKey>& keys,
                                                         std::int32_t child_object_id, std::int32_t parent_object_id,
                                                         std::string_view column) {
  for (const auto& k : keys) {
    if (!k.is_disabled && k.column_count == 1 && k.child_object_id == child_object_id &&
        k.parent_object_id == parent_object_id && text::ascii_iequals(k.child_column, column)) {
      return k;
    }
  }
  return std::nullopt;
}

std::optional<SqlTableTarget> resolve_target(const DatabaseSchemaSnapshot& snapshot, std::string_view name) {
  auto found = resolve_table(snapshot, name, std::nullopt);
  if (!found) return std::nullopt;
  return SqlTableTarget::of(*found);
}

bool is_direct_reference_to(const SnapshotForeignKey& key, std::int32_t parent_object_id) {
  return !key.is_disabled && key.column_count == 1 && key.parent_object_id == parent_object_id &&
         text::ascii_iequals(key.parent_column, "ID");
}

std::vector<SnapshotForeignKey> direct_references(const DatabaseSchemaSnapshot& snapshot,
                                                  std::int32_t parent_object_id) {
  std::vector<SnapshotForeignKey> out;
  for (const auto& k : snapshot.foreign_keys) {
    if (is_direct_reference_to(k, parent_object_id)) out.push_back(k);
  }
  return out;
}

std::string dotted_name(std::string_view schema, std::string_view table) { return fmt::format("{}.{}", schema, table); }
std::string dotted_name(const SqlTableTarget& target) { return dotted_name(target.schema_name, target.table_name); }
std::string qualify(const SqlTableTarget& target) { return qualify(target.schema_name, target.table_name); }

void emit_temp_drops(std::string& out, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    out += fmt::format("IF OBJECT_ID('tempdb..{0}') IS NOT NULL DROP TABLE {0};\n", name);
  }
}

std::string index_rebuild_line(std::int32_t object_id, std::string_view qualified) {
  return fmt::format(
      "IF EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = {} AND index_id > 0) ALTER INDEX ALL ON {} REBUILD;",
      object_id, qualified);
}

void emit_actual_fks(std::string& out, std::string_view filter) {
  out +=
      "CREATE TABLE #actual_fks (parent_table sysname NOT NULL, child_table sysname NOT NULL, child_col sysname "
      "NOT NULL);\n";
  out += "INSERT INTO #actual_fks (parent_table, child_table, child_col)\n";
  out += "SELECT\n";
  out +=
      "    OBJECT_SCHEMA_NAME(fkc.referenced_object_id) + N'.' + OBJECT_NAME(fkc.referenced_object_id) AS "
      "parent_table,\n";
  out += "    OBJECT_SCHEMA_NAME(fkc.parent_object_id) + N'.' + OBJECT_NAME(fkc.parent_object_id) AS child_table,\n";
  out += "    COL_NAME(fkc.parent_object_id, fkc.parent_column_id) AS child_col\n";
  out += "FROM sys.foreign_key_columns fkc\n";
  out += fmt::format("WHERE fkc.referenced_object_id {};\n", filter);
  out += "\n";
}

void emit_known_fk_guard(std::string& out, std::string_view label, bool gap_before_throw) {
  constexpr std::string_view unknown =
      "    FROM #actual_fks a\n"
      "    LEFT JOIN #known_fks k\n"
      "      ON k.parent_table = a.parent_table\n"
      "     AND k.child_table = a.child_table\n"
      "     AND k.child_col = a.child_col\n"
      "    WHERE k.parent_table IS NULL\n";
  out += "IF EXISTS (\n    SELECT 1\n";
  out += unknown;
  out += ")\nBEGIN\n";
  out +=
      "    SELECT unexpected_parent_table = a.parent_table, unexpected_child_table = a.child_table, "
      "unexpected_child_col = a.child_col\n";
  out += unknown;
  out += "    ORDER BY a.parent_table, a.child_table, a.child_col;\n";
  if (gap_before_throw) out += "\n";
  out += fmt::format(
      "    THROW 51000, 'Unexpected FK blocker found for {} cleanup. Review schema before deleting.', 1;\n", label);
  out += "END;\n\n";
}

std::string open_guarded_script(std::string_view comments, std::string_view declarations,
                                const std::vector<std::string_view>& temps) {
  std::string out = "-- Generated by Velmora\n";
  out += comments;
  out += "SET NOCOUNT ON;\nSET XACT_ABORT ON;\n\n";
  out += declarations;
  emit_temp_drops(out, temps);
  out += "\n";
  return out;
}

void emit_known_fks(std::string& out, std::initializer_list<KnownFk> keys) {
  out +=
      "CREATE TABLE #known_fks (parent_table sysname NOT NULL, child_table sysname NOT NULL, child_col sysname NOT "
      "NULL);\n";
  for (const auto& known : keys) {
    out += fmt::format("INSERT INTO #known_fks (parent_table, child_table, child_col) VALUES ({}, {}, {});\n",
                       sql_string(dotted_name(known.parent)), sql_string(dotted_name(known.child)),
                       sql_string(known.key.child_column));
  }
}

void emit_decimal_id_tables(std::string& out, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    out += fmt::format("CREATE TABLE {} (ID decimal(38, 0) NOT NULL PRIMARY KEY);\n", name);
  }
  out += "\n";
}

void emit_pending_batch_loop(std::string& out, std::string_view pending, std::string_view batch,
                             std::uint32_t batch_size, std::string_view table, std::string_view child_deletes) {
  out += fmt::format("WHILE EXISTS (SELECT 1 FROM {})\nBEGIN\n", pending);
  out += fmt::format("    DELETE FROM {};\n", batch);
  out += fmt::format("    INSERT INTO {} (ID) SELECT TOP ({}) ID FROM {} ORDER BY ID;\n", batch, batch_size, pending);
  out += child_deletes;
  out += fmt::format("    DELETE root FROM {} root JOIN {} batch ON batch.ID = CONVERT(decimal(38, 0), root.ID);\n",
                     table, batch);
  out += fmt::format("    DELETE pending FROM {} pending JOIN {} batch ON batch.ID = pending.ID;\n", pending, batch);
  out += "END;\n\n";
}

}  // namespace velmora::database::generator
