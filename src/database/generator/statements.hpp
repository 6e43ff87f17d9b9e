#pragma once
// The T-SQL of one delete plan, appended to the script being written: the plan's edges into
// #fk_edges, the precomputed scope into #delete_scope, the batched deletes children first (with
// the run-time fallback for cycle candidates) and the handled-survivor checks. The host script
// creates the temporary tables and variables they use. Every line ends with a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/delete_plan.hpp"

namespace velmora::database::generator {

void emit_fk_edge_inserts(std::string& out, const std::vector<SnapshotForeignKey>& edges, std::string_view indent);
void emit_precomputed_scope_sql(std::string& out, const std::vector<DynamicScopePlanEntry>& entries);
void emit_precomputed_dynamic_delete_sql(std::string& out, const DynamicDeletePlan& plan, std::uint32_t batch_size,
                                         bool streaming, std::optional<std::uint64_t> descendant_threshold);
void emit_handled_survivor_checks(std::string& out, const DynamicDeletePlan& plan);

// The run-time scope expansion over #fk_edges, repeated until a sweep adds no row: `indent`
// opens every line outside the dynamic statement, `literal_indent` the statement's inner lines.
void emit_runtime_scope_expansion(std::string& out, std::string_view indent, std::string_view literal_indent);

// Only for a plan with cycle candidates, among a script's tables: #fk_edges and #dynamic_tables.
void emit_cycle_walk_tables(std::string& out);

// Only for a plan with cycle candidates, at the top of each batch: #fk_edges refilled with the
// plan's edges, #dynamic_tables emptied, #dynamic_leafs dropped.
void emit_cycle_edges_reset(std::string& out, std::string_view indent, const DynamicDeletePlan& plan);

// The variables every cleanup script declares (four spaces in): @rows to @LeafTable, then
// @OrphanRootSchema and @OrphanRootTable when asked.
void emit_common_declarations(std::string& out, bool with_orphan_root_names);

// The stop of a broken expectation: PRINT, ROLLBACK unless streaming, RAISERROR 16/1, RETURN.
void emit_stop(std::string& out, std::string_view indent, std::string_view message, bool streaming);

// IF EXISTS (SELECT 1 FROM #handled_survivors) BEGIN {stop} END; at `indent`.
void emit_survivor_stop(std::string& out, std::string_view indent, std::string_view message, bool streaming);

// The indentations the scripts use, four spaces a level.
inline constexpr std::string_view k4 = "    ";
inline constexpr std::string_view k8 = "        ";
inline constexpr std::string_view k12 = "            ";
inline constexpr std::string_view k16 = "                ";

// Appends indent + text + "\n".
void line(std::string& out, std::string_view indent, std::string_view text);
// The same with `indent` spaces.
void line_at(std::string& out, std::size_t indent, std::string_view text);

}  // namespace velmora::database::generator
