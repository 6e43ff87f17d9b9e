// The index maintenance stage's options and targets, and generate-cleanup-index-maintenance-sql
// on the built engine: its goldens for the root scope and for every table with compression.

#include "database/generator/index_maintenance_script.hpp"

#include <gtest/gtest.h>

#include "cli/engine_run.hpp"
#include "database/generator/cleanup_project.hpp"
#include "database/generator/golden.hpp"
#include "database/generator/index_maintenance.hpp"
#include "database/generator/script_checks.hpp"

namespace fs = std::filesystem;
using namespace velmora::database::generator;
using velmora::testing::CleanupProject;
using velmora::testing::read_file;
using velmora::testing::run_engine;

namespace {

// Counts matches by resuming the search one character after each hit, so overlapping occurrences
// count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Object id 3 is inserted twice and the first name, "b", stays. The list comes out by name and not
// by id: "b" with id 3 stands before pcx_ZE7COST with id 1.
TEST(IndexMaintenanceStage, TargetsOncePerIdSortedAndZe7TablesForcedToCompression) {
  IndexTargetSet set;
  insert_index_target(set, 3, "dbo", "b");
  insert_index_target(set, 1, "dbo", "pcx_ZE7COST");
  insert_index_target(set, 3, "dbo", "later");
  insert_index_target(set, 2, "dbo", "pcx_ze7costs");
  const auto targets = index_target_list(set);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].table_name, "b");
  EXPECT_EQ(targets[1].table_name, "pcx_ZE7COST");

  std::string forced;
  // All three targets go in, yet a single compression block comes out, so being in the list is not
  // enough under these options.
  emit_index_maintenance_stage(forced, targets, {256, 20, 24, false, false, true});
  EXPECT_EQ(count(forced, "compression_candidate_indexes AS ("), 1u);  // the ZE7 table only
  EXPECT_EQ(count(forced, "       AND 1 = 1\n"), 1u);
  EXPECT_EQ(count(forced, "OR (ISNULL"), 0u);
  // Both calls append to the same string, which has to stay empty: default options emit nothing
  // even with targets, and an empty target list emits nothing even with the flags on.
  std::string nothing;
  emit_index_maintenance_stage(nothing, targets, {});
  emit_index_maintenance_stage(nothing, {}, {256, 20, 24, true, true, true});
  EXPECT_EQ(nothing, "");
  std::string quoted;
  // The name holds both characters that need doubling. In the comment line only the bracket is
  // doubled, giving [o'q]]]. The REBUILD text sits inside a T-SQL string literal, so its quote is
  // doubled as well, giving [o''q]]].
  emit_index_maintenance_stage(quoted, {{"dbo", "o'q]", 9, true}}, {256, 20, 24, true, true, false});
  EXPECT_NE(quoted.find("    -- index rebuild for [dbo].[o'q]]]\n"), std::string::npos);
  EXPECT_NE(quoted.find(" ON [dbo].[o''q]]] REBUILD;' AS nvarchar(max))"), std::string::npos);
  velmora::testing::expect_sound_tsql(quoted, {"o"});
}

// Runs the engine twice in the narrow scope and once for all tables in the same project root. The
// two scopes have different default file names, so neither script overwrites the other.
TEST(IndexMaintenanceGenerator, WritesItsGoldensForTheRootScopeAndForEveryTable) {
  CleanupProject p;
  const std::vector<std::string> base = {"generate-cleanup-index-maintenance-sql", "--project-root", p.root.string(),
                                         "--fk-snapshot", p.snapshot.string()};
  auto scoped = base;
  scoped.push_back("--cleanup-unused-users");
  const auto run = run_engine(scoped);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const fs::path written = p.root / "cleanup_index_rebuild.sql";
  EXPECT_EQ(run.out, "Generated cleanup index maintenance SQL: " + written.string() +
                         "\nRoot table: dbo.pc_policyperiod\nSnapshot source: " + p.snapshot.string() +
                         "\nRules source: built-in defaults\nWarnings:\n- VCS refresh is enabled; destructive "
                         "scripts should still be reviewed before execution.\n- cleanup index maintenance scope is "
                         "limited to Policy/PolicyPeriod/Job and metadata-confirmed effdated tables; unused "
                         "account/organization/user flags do not widen rebuild targets.\n");
  const std::string script = read_file(written);
  velmora::testing::expect_golden("cleanup_index_rebuild.sql", script);
  velmora::testing::expect_sound_tsql(script);
  // The same command runs again over its own output, and the file must come back byte for byte the
  // same; anything that varies between runs would show up here.
  ASSERT_EQ(run_engine(scoped).exit_status, 0);
  EXPECT_EQ(read_file(written), script);

  auto all = base;
  all.insert(all.end(), {"--all-tables", "--compression", "--cleanup-unused-accounts"});
  const auto every = run_engine(all);
  ASSERT_EQ(every.exit_status, 0) << every.err;
  EXPECT_NE(every.out.find("Root table: all tables\n"), std::string::npos);
  EXPECT_NE(every.out.find("- cleanup index maintenance all_tables mode rebuilds every table in the snapshot; ZE7 "
                           "tables still receive forced page compression.\n"),
            std::string::npos);
  // The all-tables run also passes an unused-account flag, but the warning about a limited scope
  // belongs to the narrow mode and must not be printed.
  EXPECT_EQ(every.out.find("scope is limited"), std::string::npos);
  const std::string all_script = read_file(p.root / "cleanup_index_rebuild_all_tables_compression.sql");
  velmora::testing::expect_golden("cleanup_index_rebuild_all_tables_compression.sql", all_script);
  velmora::testing::expect_sound_tsql(all_script);
  // The two counts have to agree: 26 rebuild headers and 26 page-compressed rebuilds mean one of
  // each per table. A table added to the snapshot fixture changes both numbers and the golden.
  EXPECT_EQ(count(all_script, "    -- index rebuild for "), 26u);
  EXPECT_EQ(count(all_script, "REBUILD WITH (DATA_COMPRESSION = PAGE)"), 26u);
  // The script closes with the shrink cursor's clean-up although this command line names no shrink
  // option.
  EXPECT_TRUE(all_script.ends_with("    DEALLOCATE shrink_cursor;\nEND;\n"));
}
