/*
 * Appends T-SQL text to a caller's string for a cleanup script; nothing is executed here. The
 * script works around #delete_scope, which holds object_id, id and depth for each row to remove.
 * Scope is widened from parent to child rows, either by statements planned in advance or by a loop
 * over #fk_edges at run time, and batched deletes then join back to it. Tables named in
 * #handled_tables or #exclude_tables are left out of those deletes, and handled tables are checked
 * for scoped rows that still exist. The temporary tables and variables a fragment uses must exist
 * before it runs, so the order in which a caller emits the pieces matters.
 */
#include "database/generator/statements.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/naming.hpp"

namespace velmora::database::generator {
namespace {

// SQL Server accepts at most 1000 rows in the VALUES list of one INSERT, so longer lists are
// split: 2500 rows become statements of 1000, 1000 and 500.
constexpr std::size_t kRowsPerInsert = 1000;

// Deletes in slices until a pass removes nothing: 2500 scoped rows with batch 1000 take passes of
// 1000, 1000, 500 and 0. The batch must be at least 1, since TOP (0) would end the loop with every
// row still there. @@ROWCOUNT has to be read straight after the DELETE because the next statement
// resets it. The table name goes in as given, so it must already be quoted.
std::string delete_loop(std::uint32_t batch, std::string_view table, std::int32_t object_id, bool tablock) {
  return fmt::format(
      "WHILE 1=1 BEGIN DELETE TOP ({}) tgt FROM {} AS tgt{} JOIN #delete_scope s ON s.object_id = {} AND s.id = "
      "tgt.ID; IF @@ROWCOUNT = 0 BREAK; END;",
      batch, table, tablock ? " WITH (TABLOCK)" : "", object_id);
}

constexpr std::string_view kCycleMessage =
    "Dynamic cleanup hit a dependency cycle among remaining non-handled tables. Resolve manually or extend the rule "
    "set before retrying.";

// Peels the candidates in rounds. A leaf is a table without any other remaining child that is
// neither handled nor excluded. If A and B reference each other and B is handled, B does not block
// A: A is deleted and taken out, and the loop ends because only B is left. If neither is handled
// or excluded, each blocks the other and the script stops with kCycleMessage.
void emit_cycle_fallback(std::string& out, const DynamicDeletePlan& plan, std::uint32_t batch, bool streaming) {
  out += "\n";
  line(out, k8, "-- runtime fallback for dynamic cycle candidates that could be broken by handled/exclude rules");
  // Clears earlier contents, since object_id is the primary key and a repeated id would make the
  // inserts fail.
  line(out, k8, "DELETE FROM #dynamic_tables;");
  const auto& candidates = plan.cycle_candidates;
  for (std::size_t start = 0; start < candidates.size(); start += kRowsPerInsert) {
    const std::size_t end = std::min(candidates.size(), start + kRowsPerInsert);
    line(out, k8, "INSERT INTO #dynamic_tables (object_id, max_depth, schema_name, table_name) VALUES");
    for (std::size_t i = start; i < end; ++i) {
      const auto& c = candidates[i];
      // Every candidate gets max_depth 0, so the cursor's ORDER BY max_depth DESC ties and the
      // order comes from schema and table name. The last row of each chunk closes its statement
      // with a semicolon.
      line(out, k12,
           fmt::format("({}, 0, {}, {}){}", c.object_id, sql_string(c.schema_name), sql_string(c.table_name),
                       i + 1 == end ? ";" : ","));
    }
  }
  out += "\n";
  line(out, k8, "WHILE EXISTS (");
  line(out, k12, "SELECT 1");
  line(out, k12, "FROM #dynamic_tables dt");
  line(out, k12, "WHERE NOT EXISTS (SELECT 1 FROM #handled_tables h WHERE h.table_name = dt.table_name)");
  line(out, "              ", "AND NOT EXISTS (SELECT 1 FROM #exclude_tables x WHERE x.table_name = dt.table_name)");
  line(out, k8, ")");
  line(out, k8, "BEGIN");
  // SELECT INTO creates its table, so the one from the previous round must be gone first.
  line(out, k12, "IF OBJECT_ID('tempdb..#dynamic_leafs') IS NOT NULL DROP TABLE #dynamic_leafs;");
  out += "\n";
  line(out, k12, "SELECT dt.object_id, dt.schema_name, dt.table_name, dt.max_depth");
  line(out, k12, "INTO #dynamic_leafs");
  line(out, k12, "FROM #dynamic_tables dt");
  line(out, k12, "WHERE NOT EXISTS (SELECT 1 FROM #handled_tables h WHERE h.table_name = dt.table_name)");
  line(out, "              ", "AND NOT EXISTS (SELECT 1 FROM #exclude_tables x WHERE x.table_name = dt.table_name)");
  line(out, "              ", "AND NOT EXISTS (");
  line(out, "                    ", "SELECT 1");
  line(out, "                    ", "FROM #dynamic_tables child");
  line(out, "                    ",
       "JOIN #fk_edges e ON e.parent_object_id = dt.object_id AND e.child_object_id = child.object_id");
  // A table that references itself must not count as its own blocker, or it could never become a
  // leaf.
  line(out, "                    ", "WHERE child.object_id <> dt.object_id");
  line(out, "                      ",
       "AND NOT EXISTS (SELECT 1 FROM #handled_tables h WHERE h.table_name = child.table_name)");
  line(out, "                      ",
       "AND NOT EXISTS (SELECT 1 FROM #exclude_tables x WHERE x.table_name = child.table_name)");
  line(out, "              ", ");");
  out += "\n";
  // Reaching this without a leaf means the remaining tables block one another. Without the stop,
  // the WHILE condition would stay true with nothing left to remove.
  line(out, k12, "IF NOT EXISTS (SELECT 1 FROM #dynamic_leafs)");
  line(out, k12, "BEGIN");
  emit_stop(out, k16, kCycleMessage, streaming);
  line(out, k12, "END;");
  out += "\n";
  line(out, k12, "DECLARE leaf_cursor CURSOR LOCAL FAST_FORWARD FOR");
  line(out, k12,
       "SELECT object_id, schema_name, table_name FROM #dynamic_leafs ORDER BY max_depth DESC, schema_name, "
       "table_name;");
  out += "\n";
  line(out, k12, "OPEN leaf_cursor;");
  line(out, k12, "FETCH NEXT FROM leaf_cursor INTO @LeafObjectId, @LeafSchema, @LeafTable;");
  out += "\n";
  line(out, k12, "WHILE @@FETCH_STATUS = 0");
  line(out, k12, "BEGIN");
  // The table is known only when the script runs, so the statement is built as a string, with
  // QUOTENAME guarding the names. It is the same loop as delete_loop without the lock hint; a
  // change to one probably belongs in both. #delete_scope is visible inside sp_executesql because
  // it belongs to the session.
  line(out, k16,
       fmt::format("SET @sql = N'WHILE 1=1 BEGIN DELETE TOP ({}) tgt FROM ' + QUOTENAME(@LeafSchema) + N'.' + "
                   "QUOTENAME(@LeafTable) + N' AS tgt JOIN #delete_scope s ON s.object_id = ' + CAST(@LeafObjectId "
                   "AS nvarchar(20)) + N' AND s.id = tgt.ID; IF @@ROWCOUNT = 0 BREAK; END;';",
                   batch));
  line(out, k16, "EXEC sp_executesql @sql;");
  line(out, k16, "FETCH NEXT FROM leaf_cursor INTO @LeafObjectId, @LeafSchema, @LeafTable;");
  line(out, k12, "END;");
  out += "\n";
  line(out, k12, "CLOSE leaf_cursor;");
  // The next round declares the same cursor name, which fails while the old cursor still exists.
  line(out, k12, "DEALLOCATE leaf_cursor;");
  out += "\n";
  // This is what makes the loop end: the leaf list is not empty here, so each round shrinks
  // #dynamic_tables. Handled and excluded tables stay in it, but the WHILE condition ignores them.
  line(out, k12, "DELETE FROM #dynamic_tables WHERE object_id IN (SELECT object_id FROM #dynamic_leafs);");
  line(out, k8, "END;");
}

}  // namespace

// Creates the tables that emit_cycle_edges_reset and emit_cycle_fallback later clear and refill.
// The key of #fk_edges allows two columns to link the same pair of tables, but a repeated child,
// parent and column triple makes the insert fail.
void emit_cycle_walk_tables(std::string& out) {
  out +=
      "CREATE TABLE #fk_edges (child_object_id int NOT NULL, parent_object_id int NOT NULL, child_schema sysname "
      "NOT NULL, child_table sysname NOT NULL, child_fk_column sysname NOT NULL, CONSTRAINT PK_fk_edges PRIMARY "
      "KEY CLUSTERED (child_object_id, parent_object_id, child_fk_column));\n";
  out +=
      "CREATE TABLE #dynamic_tables (object_id int NOT NULL PRIMARY KEY, max_depth int NOT NULL, schema_name "
      "sysname NOT NULL, table_name sysname NOT NULL);\n";
}

void line(std::string& out, std::string_view indent, std::string_view text) {
  out += indent;
  out += text;
  out += '\n';
}

void line_at(std::string& out, std::size_t indent, std::string_view text) {
  out.append(indent, ' ');
  out += text;
  out += '\n';
}

// RAISERROR at severity 16 does not end a batch, so RETURN is needed to keep the following
// statements from running. The ROLLBACK needs an open transaction; with streaming it is left out,
// and this fragment undoes nothing. RAISERROR reads its message as a format string, so a percent
// sign in it would be interpreted.
void emit_stop(std::string& out, std::string_view indent, std::string_view message, bool streaming) {
  const std::string literal = sql_string(message);
  line(out, indent, fmt::format("PRINT {};", literal));
  if (!streaming) line(out, indent, "ROLLBACK;");
  line(out, indent, fmt::format("RAISERROR ({}, 16, 1);", literal));
  line(out, indent, "RETURN;");
}

// Takes effect only after the statements of emit_handled_survivor_checks have run, as they fill
// #handled_survivors.
void emit_survivor_stop(std::string& out, std::string_view indent, std::string_view message, bool streaming) {
  line(out, indent, "IF EXISTS (SELECT 1 FROM #handled_survivors)");
  line(out, indent, "BEGIN");
  emit_stop(out, std::string(indent) + "    ", message, streaming);
  line(out, indent, "END;");
}

// Empties the tables instead of creating them, so it can be emitted repeatedly, but only after
// emit_cycle_walk_tables. #dynamic_tables is left empty for the cycle fallback to fill.
void emit_cycle_edges_reset(std::string& out, std::string_view indent, const DynamicDeletePlan& plan) {
  line(out, indent, "DELETE FROM #fk_edges;");
  emit_fk_edge_inserts(out, plan.edges, indent);
  out += "\n";
  line(out, indent, "DELETE FROM #dynamic_tables;");
  line(out, indent, "IF OBJECT_ID('tempdb..#dynamic_leafs') IS NOT NULL DROP TABLE #dynamic_leafs;");
}

// T-SQL variables last for one batch and cannot be declared twice in it, so this belongs once in
// each batch that uses the fragments. @survivor_count and @descendant_scope_count are not among
// them and need their own declarations where those fragments are used.
void emit_common_declarations(std::string& out, bool with_orphan_root_names) {
  for (std::string_view declaration :
       {"DECLARE @rows int = 1;", "DECLARE @delta int;", "DECLARE @sql nvarchar(max);",
        "DECLARE @BranchColumn sysname;", "DECLARE @ChildObjectId int;", "DECLARE @ParentObjectId int;",
        "DECLARE @ChildSchema sysname;", "DECLARE @ChildTable sysname;", "DECLARE @ChildFKColumn sysname;",
        "DECLARE @HandledObjectId int;", "DECLARE @HandledSchema sysname;", "DECLARE @HandledTable sysname;",
        "DECLARE @LeafObjectId int;", "DECLARE @LeafSchema sysname;", "DECLARE @LeafTable sysname;"}) {
    line(out, k4, declaration);
  }
  if (with_orphan_root_names) {
    line(out, k4, "DECLARE @OrphanRootSchema sysname;");
    line(out, k4, "DECLARE @OrphanRootTable sysname;");
  }
}

// An empty list writes nothing, which matters because VALUES without rows is a syntax error. With
// 1001 edges the second statement holds just the last one, and i + 1 == end closes it with a
// semicolon.
void emit_fk_edge_inserts(std::string& out, const std::vector<SnapshotForeignKey>& edges, std::string_view indent) {
  for (std::size_t start = 0; start < edges.size(); start += kRowsPerInsert) {
    const std::size_t end = std::min(edges.size(), start + kRowsPerInsert);
    line(out, indent,
         "INSERT INTO #fk_edges (child_object_id, parent_object_id, child_schema, child_table, child_fk_column)");
    line(out, indent, "VALUES");
    for (std::size_t i = start; i < end; ++i) {
      const auto& e = edges[i];
      line(out, indent,
           fmt::format("    ({}, {}, {}, {}, {}){}", e.child_object_id, e.parent_object_id, sql_string(e.child_schema),
                       sql_string(e.child_table), sql_string(e.child_column), i + 1 == end ? ";" : ","));
    }
  }
}

// Each entry is a single pass that reads #delete_scope as it stands at that moment, so entries
// must be ordered with a parent's rows added before the children that depend on them. Nothing is
// sorted or repeated here. The phase comment is written whenever the phase differs from the entry
// before.
void emit_precomputed_scope_sql(std::string& out, const std::vector<DynamicScopePlanEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i == 0 || entry.phase != entries[i - 1].phase)
      line(out, k8, fmt::format("-- dynamic scope phase {}", entry.phase));
    const std::string table = qualify(entry.schema_name, entry.table_name);
    std::string candidates;
    for (const auto& edge : entry.edges) {
      if (!candidates.empty()) candidates += " UNION ALL ";
      // One branch per foreign key. A child row reached through several keys appears several times
      // in the union and is merged by the GROUP BY below.
      candidates += fmt::format(
          "SELECT c.ID AS child_id, s.depth + 1 AS next_depth FROM {} AS c JOIN #delete_scope s ON s.object_id = {} "
          "AND s.id = {} WHERE c.ID IS NOT NULL",
          table, edge.parent_object_id, qualify_column("c", edge.child_column));
    }
    // An entry always carries the edges that made it; without one nothing can join its scope.
    if (candidates.empty()) continue;
    // The leading semicolon is there because WITH must follow a terminated statement. MIN picks
    // the nearest parent: parents at depths 0 and 2 give 1 and 3, so the row is stored with 1.
    // GROUP BY removes repeats within this statement, and NOT EXISTS skips rows that an earlier
    // one added, leaving their depth as it was.
    line(out, k8,
         fmt::format(";WITH candidate_rows AS ({}), src AS (SELECT child_id, MIN(next_depth) AS next_depth FROM "
                     "candidate_rows GROUP BY child_id) INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, "
                     "src.child_id, src.next_depth FROM src WHERE NOT EXISTS (SELECT 1 FROM #delete_scope x WHERE "
                     "x.object_id = {} AND x.id = src.child_id);",
                     candidates, entry.object_id, entry.object_id));
  }
}

// Keeps the plan's order, so the plan has to list referencing tables before the tables they
// reference, or an enforced foreign key can reject the delete. The cycle candidates come last and
// need #fk_edges, #dynamic_tables and the leaf variables in place.
void emit_precomputed_dynamic_delete_sql(std::string& out, const DynamicDeletePlan& plan, std::uint32_t batch_size,
                                         bool streaming, std::optional<std::uint64_t> descendant_threshold) {
  const auto& entries = plan.delete_entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i == 0 || entry.phase != entries[i - 1].phase) {
      line(out, k8, fmt::format("-- dynamic delete phase {}", entry.phase));
    }
    const std::string table = qualify(entry.schema_name, entry.table_name);
    const std::string name = sql_string(entry.table_name);
    // Tested when the script runs and by table name alone, so a listed name covers tables of that
    // name in every schema.
    line(out, k8,
         fmt::format("IF NOT EXISTS (SELECT 1 FROM #handled_tables WHERE table_name = {}) AND NOT EXISTS (SELECT 1 "
                     "FROM #exclude_tables WHERE table_name = {})",
                     name, name));
    line(out, k8, "BEGIN");
    // Both loops are written and the script picks one from the actual count. With a threshold of
    // 50000, exactly 50000 scoped rows take the TABLOCK loop and 49999 do not. Without a threshold
    // only the plain loop is written.
    if (descendant_threshold) {
      line(out, k12, "SET @descendant_scope_count = 0;");
      line(out, k12,
           fmt::format("SELECT @descendant_scope_count = COUNT_BIG(*) FROM #delete_scope WHERE object_id = {};",
                       entry.object_id));
      line(out, k12, fmt::format("IF @descendant_scope_count >= CAST({} AS bigint)", *descendant_threshold));
      line(out, k12, "BEGIN");
      line(out, k16, delete_loop(batch_size, table, entry.object_id, true));
      // No semicolon here: T-SQL rejects an ELSE that follows a terminated END.
      line(out, k12, "END");
      line(out, k12, "ELSE");
      line(out, k12, "BEGIN");
      line(out, k16, delete_loop(batch_size, table, entry.object_id, false));
      line(out, k12, "END;");
    } else {
      line(out, k12, delete_loop(batch_size, table, entry.object_id, false));
    }
    line(out, k8, "END;");
  }
  if (!plan.cycle_candidates.empty()) emit_cycle_fallback(out, plan, batch_size, streaming);
}

// Counts, for each planned table that is handled, the scoped rows still present, and records the
// names of tables with leftovers. It must run after the handled tables were processed and while
// #delete_scope still holds their rows.
void emit_handled_survivor_checks(std::string& out, const DynamicDeletePlan& plan) {
  std::vector<const DynamicDeletePlanEntry*> entries;
  std::set<std::int32_t> seen;
  for (const auto* list : {&plan.delete_entries, &plan.cycle_candidates}) {
    for (const auto& entry : *list) {
      // A table may be in both lists; the first occurrence wins. The stored pointers refer to the
      // plan's own vectors, which do not change during the call.
      if (seen.insert(entry.object_id).second) entries.push_back(&entry);
    }
  }
  // Sorting makes the output independent of plan order, with object_id as the final tie-breaker.
  std::sort(entries.begin(), entries.end(), [](const DynamicDeletePlanEntry* a, const DynamicDeletePlanEntry* b) {
    return std::tie(a->schema_name, a->table_name, a->object_id) <
           std::tie(b->schema_name, b->table_name, b->object_id);
  });
  for (const DynamicDeletePlanEntry* entry : entries) {
    // This name lands inside an N'...' literal, where a single quote must be doubled, unlike in
    // the delete statements, which are written directly.
    const std::string table = quote_escaped(qualify(entry->schema_name, entry->table_name));
    const std::string name = sql_string(entry->table_name);
    line(out, k8, fmt::format("IF EXISTS (SELECT 1 FROM #handled_tables WHERE table_name = {})", name));
    line(out, k8, "BEGIN");
    line(out, k12,
         fmt::format("SET @sql = N'SELECT @survivor_count_out = COUNT(*) FROM {} AS tgt JOIN #delete_scope s ON "
                     "s.object_id = {} AND s.id = tgt.ID;';",
                     table, entry->object_id));
    // Clears the previous table's count so that it cannot be taken for this one's.
    line(out, k12, "SET @survivor_count = 0;");
    line(out, k12,
         "EXEC sp_executesql @sql, N'@survivor_count_out int OUTPUT', @survivor_count_out = @survivor_count OUTPUT;");
    line(out, k12, "IF @survivor_count > 0");
    line(out, k12, "BEGIN");
    line(out, k16, "INSERT INTO #handled_survivors (table_name)");
    // Tables in different schemas can share a name, such as dbo.Item and sales.Item, so the name
    // is recorded only once.
    line(out, k16,
         fmt::format("SELECT {} WHERE NOT EXISTS (SELECT 1 FROM #handled_survivors x WHERE x.table_name = {});", name,
                     name));
    line(out, k12, "END;");
    line(out, k8, "END;");
  }
}

// Walks #fk_edges until a whole pass adds no row, which lets it follow chains and cycles of
// unknown length. It ends because only absent rows are inserted and the tables are finite. indent
// applies to the script's own lines, literal_indent to the lines inside the dynamic SQL string.
void emit_runtime_scope_expansion(std::string& out, std::string_view indent, std::string_view literal_indent) {
  const std::string i0(indent);
  const std::string i1 = i0 + "    ";
  const std::string i2 = i1 + "    ";
  const std::string l1 = std::string(literal_indent) + "    ";
  const std::string l0(literal_indent);
  line(out, i0, "SET @rows = 1;");
  line(out, i0, "WHILE @rows > 0");
  line(out, i0, "BEGIN");
  line(out, i1, "SET @rows = 0;");
  out += "\n";
  line(out, i1, "DECLARE fk_cursor CURSOR LOCAL FAST_FORWARD FOR");
  line(out, i1, "SELECT e.child_object_id, e.parent_object_id, e.child_schema, e.child_table, e.child_fk_column");
  line(out, i1, "FROM #fk_edges e");
  // Skips edges whose parent has no scoped rows yet; a later pass picks them up once it does.
  line(out, i1, "WHERE EXISTS (SELECT 1 FROM #delete_scope s WHERE s.object_id = e.parent_object_id);");
  out += "\n";
  line(out, i1, "OPEN fk_cursor;");
  line(out, i1,
       "FETCH NEXT FROM fk_cursor INTO @ChildObjectId, @ParentObjectId, @ChildSchema, @ChildTable, @ChildFKColumn;");
  out += "\n";
  line(out, i1, "WHILE @@FETCH_STATUS = 0");
  line(out, i1, "BEGIN");
  // The literal opened here stays open until the @rows_out line, and each ' + ... + N' inside
  // leaves it to splice in a cursor value. Edits in between must keep those quotes balanced.
  line(out, i2, "SET @sql = N';WITH src AS (");
  line(out, l1, "SELECT c.ID AS child_id, MIN(s.depth) + 1 AS next_depth");
  line(out, l1, "FROM ' + QUOTENAME(@ChildSchema) + N'.' + QUOTENAME(@ChildTable) + N' AS c");
  line(out, l1,
       "JOIN #delete_scope AS s ON s.object_id = ' + CAST(@ParentObjectId AS nvarchar(20)) + N' AND s.id = c.' + "
       "QUOTENAME(@ChildFKColumn) + N'");
  line(out, l1, "WHERE c.ID IS NOT NULL");
  line(out, l1, "GROUP BY c.ID");
  line(out, l0, ")");
  line(out, l0, "INSERT INTO #delete_scope (object_id, id, depth)");
  line(out, l0, "SELECT ' + CAST(@ChildObjectId AS nvarchar(20)) + N', src.child_id, src.next_depth");
  line(out, l0, "FROM src");
  line(out, l0, "WHERE NOT EXISTS (");
  line(out, l1,
       "SELECT 1 FROM #delete_scope x WHERE x.object_id = ' + CAST(@ChildObjectId AS nvarchar(20)) + N' AND x.id = "
       "src.child_id");
  line(out, l0, ");");
  // Must directly follow the INSERT, as any other statement would replace @@ROWCOUNT.
  line(out, l0, "SELECT @rows_out = @@ROWCOUNT;';");
  out += "\n";
  line(out, i2, "SET @delta = 0;");
  line(out, i2, "EXEC sp_executesql @sql, N'@rows_out int OUTPUT', @rows_out = @delta OUTPUT;");
  // Adds up the rows over all edges of the pass. A plain assignment would keep only the last
  // edge's count and could end the walk too early.
  line(out, i2, "SET @rows += @delta;");
  line(out, i2,
       "FETCH NEXT FROM fk_cursor INTO @ChildObjectId, @ParentObjectId, @ChildSchema, @ChildTable, @ChildFKColumn;");
  line(out, i1, "END;");
  out += "\n";
  line(out, i1, "CLOSE fk_cursor;");
  // Each pass declares fk_cursor again, so the name has to be released first.
  line(out, i1, "DEALLOCATE fk_cursor;");
  line(out, i0, "END;");
}

}  // namespace velmora::database::generator
