// The statement builders: chunked edge inserts, shared phase comments, the delete blocks with and
// without a descendant threshold, the cycle fallback's streaming form and the survivor checks.

#include "database/generator/statements.hpp"

#include <gtest/gtest.h>

#include "support/tsql_structure.hpp"

using namespace velmora::database::generator;

namespace {

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa". The texts searched for in these tests do not overlap themselves.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An enabled single-column key to the fixed parent dbo.p with object ID 1, from PID to ID. Only
// the child's object ID and table name vary.
SnapshotForeignKey edge(std::int32_t child, std::string table) {
  return {"FK", "dbo", std::move(table), child, "dbo", "p", 1, "PID", "ID", false, 1};
}

}  // namespace

TEST(CleanupStatements, EdgeInsertsHoldAtMostAThousandRows) {
  std::string out;
  emit_fk_edge_inserts(out, {}, "    ");
  EXPECT_EQ(out, "");
  // SQL Server takes at most 1000 rows in one INSERT ... VALUES list, so exactly 1000 must still
  // fit one statement and the 1001st row must open a second.
  std::vector<SnapshotForeignKey> edges(1000, edge(2, "c"));
  emit_fk_edge_inserts(out, edges, "        ");
  EXPECT_EQ(count(out, "INSERT INTO #fk_edges"), 1u);
  EXPECT_TRUE(out.ends_with("            (2, 1, N'dbo', N'c', N'PID');\n"));
  edges.push_back(edge(3, "o'q"));
  // The builders append to the text they are given, so it is emptied before the next count.
  out.clear();
  emit_fk_edge_inserts(out, edges, "        ");
  EXPECT_EQ(count(out, "INSERT INTO #fk_edges"), 2u);
  EXPECT_TRUE(out.ends_with("        VALUES\n            (3, 1, N'dbo', N'o''q', N'PID');\n"));
}

TEST(CleanupStatements, ScopeAndDeleteBlocksShareAPhaseCommentPerRun) {
  DynamicDeletePlan plan;
  // The last two numbers are the phase and the object ID. The phases run 1, 1, 2, 1: a and b share
  // one comment, and d needs a new one because c came between, which gives two comments for phase
  // 1.
  plan.scope_entries = {{"dbo", "a", {edge(2, "a")}, 1, 2},
                        {"dbo", "b", {edge(3, "b")}, 1, 3},
                        {"dbo", "c", {edge(4, "c")}, 2, 4},
                        {"dbo", "d", {edge(5, "d")}, 1, 5}};
  std::string scope;
  emit_precomputed_scope_sql(scope, plan.scope_entries);
  EXPECT_EQ(count(scope, "-- dynamic scope phase 1"), 2u);
  EXPECT_EQ(count(scope, "-- dynamic scope phase 2"), 1u);
  EXPECT_NE(scope.find("FROM [dbo].[a] AS c JOIN #delete_scope s ON s.object_id = 1 AND s.id = c.[PID] WHERE"),
            std::string::npos);

  // One name for each way of quoting: a closing bracket is doubled inside [ ], a single quote
  // inside N' '.
  plan.delete_entries = {{"dbo", "x]y", 0, 7}, {"dbo", "o'q", 0, 8}};
  std::string plain;
  emit_precomputed_dynamic_delete_sql(plain, plan, 50, false, std::nullopt);
  EXPECT_EQ(count(plain, "-- dynamic delete phase 0"), 1u);
  EXPECT_NE(plain.find("            WHILE 1=1 BEGIN DELETE TOP (50) tgt FROM [dbo].[x]]y] AS tgt JOIN"),
            std::string::npos);
  EXPECT_NE(plain.find("WHERE table_name = N'o''q')"), std::string::npos);
  EXPECT_EQ(count(plain, "WITH (TABLOCK)"), 0u);
  std::string heavy;
  // A threshold of 9 gives each of the two tables a run-time test of the scope count, and the
  // branch with TABLOCK. Without a threshold neither is written.
  emit_precomputed_dynamic_delete_sql(heavy, plan, 50, false, 9);
  EXPECT_EQ(count(heavy, "                WHILE 1=1 BEGIN DELETE TOP (50) tgt FROM [dbo].[x]]y] AS tgt WITH (TABLOCK)"),
            1u);
  EXPECT_EQ(count(heavy, "IF @descendant_scope_count >= CAST(9 AS bigint)"), 2u);
}

TEST(CleanupStatements, TheCycleFallbackAndTheSurvivorChecks) {
  DynamicDeletePlan plan;
  plan.cycle_candidates = {{"dbo", "b", 0, 3}, {"dbo", "a", 0, 2}};
  plan.delete_entries = {{"dbo", "b", 0, 3}, {"dbo", "o'q", 0, 4}};
  std::string atomic;
  // Only the cycle candidates are filled in, so the text begins with the fallback. The false
  // passed here gives the form that rolls back before raising its error; true, below, gives the
  // one without any ROLLBACK.
  emit_precomputed_dynamic_delete_sql(atomic, DynamicDeletePlan{{}, {}, {}, plan.cycle_candidates}, 10, false, {});
  EXPECT_TRUE(atomic.starts_with("\n        -- runtime fallback for dynamic cycle candidates"));
  EXPECT_NE(atomic.find("retrying.';\n                ROLLBACK;\n                RAISERROR"), std::string::npos);
  std::string streaming;
  emit_precomputed_dynamic_delete_sql(streaming, DynamicDeletePlan{{}, {}, {}, plan.cycle_candidates}, 10, true, {});
  EXPECT_EQ(count(streaming, "ROLLBACK;"), 0u);

  std::string checks;
  emit_handled_survivor_checks(checks, plan);
  // The lists name b, a, b and o'q. Table b stands in both and is checked once, which leaves three
  // checks; a comes before b although the plan lists it after.
  EXPECT_EQ(count(checks, "IF EXISTS (SELECT 1 FROM #handled_tables"), 3u);
  EXPECT_LT(checks.find("N'a')"), checks.find("N'b')"));
  EXPECT_NE(checks.find("COUNT(*) FROM [dbo].[o''q] AS tgt JOIN #delete_scope s ON s.object_id = 4"),
            std::string::npos);
  // Joined so that the structure check covers the fallback and the survivor checks as one script.
  EXPECT_TRUE(velmora::testing::tsql_structure_problems(atomic + checks, {"a", "b"}).empty());
}
