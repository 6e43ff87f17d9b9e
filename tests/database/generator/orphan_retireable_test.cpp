// The orphan retireable and retired rating-book artifact plans, their statements, and
// generate-orphan-retireable-cleanup-sql on the built engine with its golden.

#include "database/generator/orphan_retireable.hpp"

#include <gtest/gtest.h>

#include "cli/engine_run.hpp"
#include "database/generator/cleanup_project.hpp"
#include "database/generator/golden.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/ratebook_artifact.hpp"
#include "database/generator/script_checks.hpp"
#include "database/generator/snapshot_loading.hpp"

namespace fs = std::filesystem;
using namespace velmora::database;
using namespace velmora::database::generator;
using velmora::testing::CleanupProject;
using velmora::testing::read_file;
using velmora::testing::run_engine;

namespace {

// As the name is moved into the entity before the path is built, the path has to read e.name and
// not the parameter.
EntityMetadata entity(std::string name, std::string table, std::optional<std::string> type) {
  EntityMetadata e;
  e.name = std::move(name);
  e.table = std::move(table);
  e.source_path = "/m/" + e.name + ".eti";
  e.entity_type = std::move(type);
  return e;
}

// Takes any list whose items have a table member, so it serves both the retireable and the
// rating-book plans. A space follows each name, the last one included, which is why the expected
// strings end in a space.
std::string names(const auto& roots) {
  std::string out;
  for (const auto& r : roots) out += r.table.schema_name + "." + r.table.table_name + " ";
  return out;
}

}  // namespace

// The note has no entity type and is still planned, because operational tables qualify by name.
// The others need the retireable type, compared without case, and a reference that ties them to
// the root. The result is ordered by schema and then by table, so the note is at index 2.
TEST(OrphanRetireablePlan, RootsAreRetireableSingleReferencesAndTheOperationalTables) {
  const auto snapshot = read_snapshot_file(velmora::testing::cleanup_fixture("cleanup_snapshot.json")).value();
  const SnapshotTable period = resolve_table(snapshot, "pc_policyperiod", std::nullopt).value();
  const std::vector<EntityMetadata> catalog = {
      entity("PolicyPeriod", "pc_policyperiod", std::nullopt),
      entity("Note", "pc_note", std::nullopt),                       // operational: any type
      entity("QuoteTable", "pc_o'quote", "retireable"),              // one reference
      entity("Archive", "pc_archive", "Retireable"),                 // outside dbo
      entity("Line", "pc_policyline", "effdated"),                   // not retireable
      entity("CycleA", "pc_cyclea", "retireable"),                   // one reference to the period
      entity("InfoDetails", "policyinfodetails_ext", "retireable"),  // one reference
  };
  const auto plan = build_retireable_orphan_cleanup_plan(catalog, catalog[0], period, snapshot);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names(plan->roots), "arc.pc_archive dbo.pc_cyclea dbo.pc_note dbo.pc_o'quote dbo.policyinfodetails_ext ");
  const auto& note = plan->roots[2];
  ASSERT_EQ(note.root_refs.size(), 2u);  // the job and the period, sorted by parent table
  EXPECT_EQ(note.root_refs[0].parent_table, "pc_job");
  EXPECT_EQ(note.root_refs[1].parent_table, "pc_policyperiod");
  // Three separate keys from one child table are kept as three entries, since each key column can
  // hold a reference to the note on its own.
  ASSERT_EQ(note.blocking_refs.size(), 3u);  // the activity's keys onto the note, which no relation describes
  for (const auto& k : note.blocking_refs) EXPECT_EQ(k.child_table, "pc_activity");
  const SnapshotTable note_table = resolve_table(snapshot, "pc_note", std::nullopt).value();
  // The note is a valid member of a plan but not a valid root for one: the same catalog gives no
  // plan when it takes the period's place.
  EXPECT_FALSE(build_retireable_orphan_cleanup_plan(catalog, catalog[1], note_table, snapshot).has_value());

  EXPECT_TRUE(is_explicit_policy_family_operational_root("PC_Note"));
  // The whole table name is compared, without case. A different prefix is enough to miss, unlike
  // the suffix matching used for logical names.
  EXPECT_FALSE(is_explicit_policy_family_operational_root("pcx_note"));
  // The text is split at the placeholder and each piece becomes its own literal with its quotes
  // doubled, so a'b__X__c turns into N'a''b' + E + N'c'. A placeholder at the very start leaves an
  // empty literal in front, and empty text still gives a valid literal.
  EXPECT_EQ(sql_concat_expression_with_placeholder("a'b__X__c", "__X__", "E"), "N'a''b' + E + N'c'");
  EXPECT_EQ(sql_concat_expression_with_placeholder("__X__abc", "__X__", "E"), "N'' + E + N'abc'");
  EXPECT_EQ(sql_concat_expression_with_placeholder("", "__X__", "E"), "N''");
}

TEST(RatebookArtifactPlan, RateTablesUnderTheirBookWithTheirLeavesAndCandidateTests) {
  const auto snapshot = read_snapshot_file(velmora::testing::cleanup_fixture("cleanup_snapshot.json")).value();
  // The first argument is empty, so these roots are found from the snapshot alone.
  const auto plan = build_ratebook_artifact_cleanup_plan({}, snapshot);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(names(plan->roots), "dbo.pc_ratebook dbo.pc_ratetable ");
  const auto& book = plan->roots[0];
  // The rate table is a root in its own right, so for the book it counts as a blocker: a book
  // still referenced by a rate table has to wait.
  ASSERT_EQ(book.blocking_refs.size(), 1u);  // its rate tables are not among the rate book's leaves
  EXPECT_EQ(book.blocking_refs[0].child_table, "pc_ratetable");
  const auto& table = plan->roots[1];
  EXPECT_TRUE(table.blocking_refs.empty());
  // The rate factors are deleted along with their rate table. They therefore appear in its delete
  // plan and not among its blocking references.
  ASSERT_EQ(table.delete_plan.delete_entries.size(), 1u);
  EXPECT_EQ(table.delete_plan.delete_entries[0].table_name, "pc_ratefactors");
  EXPECT_NE(table.candidate_insert_sql.find(
                "        JOIN [dbo].[pc_ratebook] parent_root ON parent_root.ID = root.[RateBookID]\n"),
            std::string::npos);
  // Tied to the policy family through its period and policy tables: no test of its own retired flag.
  EXPECT_EQ(table.candidate_insert_sql.find("AND root.[Retired] <> 0"), std::string::npos);
  // The retired test is made on the joined rate book instead, so the rate table follows the state
  // of its parent.
  EXPECT_NE(table.candidate_insert_sql.find("AND parent_root.[Retired] <> 0"), std::string::npos);

  // With both lists empty the statement falls back to the simplest form: the row needs an ID and
  // its own retired flag. The bracket in the name shows that the table is quoted here too.
  const SnapshotTable plain{"dbo", "pc_rate]book", 9, true};
  EXPECT_EQ(
      build_ratebook_artifact_candidate_insert_sql(plain, {}, {}),
      "        INSERT INTO #ratebook_artifact_pending_ids (ID)\n        SELECT root.ID\n        FROM "
      "[dbo].[pc_rate]]book] root\n        WHERE root.ID IS NOT NULL\n          AND root.[Retired] <> 0\n        ;\n");
  EXPECT_TRUE(is_policy_family_table("PC_POLICYLINE"));
  // A family table name followed by further letters does not count, so the test is not a plain
  // prefix match.
  EXPECT_FALSE(is_policy_family_table("pc_jobx"));
}

// Checks the default atomic script against its golden, then a streaming variant by its text alone.
TEST(OrphanRetireableGenerator, WritesItsGoldenAtTheDefaultNameWithBothPasses) {
  CleanupProject p;
  const std::vector<std::string> base = {"generate-orphan-retireable-cleanup-sql", "--project-root", p.root.string(),
                                         "--fk-snapshot", p.snapshot.string()};
  const auto run = run_engine(base);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const fs::path written = p.root / "policyperiod_orphan_retireable_cleanup_generated.sql";
  EXPECT_EQ(run.out, "Generated orphan retireable cleanup SQL: " + written.string() +
                         "\nRoot table: dbo.pc_policyperiod orphan retireable descendants\nSnapshot source: " +
                         p.snapshot.string() +
                         "\nRules source: built-in defaults\nWarnings:\n- VCS refresh is enabled; destructive "
                         "scripts should still be reviewed before execution.\n");
  const std::string script = read_file(written);
  velmora::testing::expect_golden("policyperiod_orphan_retireable_cleanup_generated.sql", script);
  velmora::testing::expect_sound_tsql(script);
  // No batch size was passed, so 100 and 25 are the defaults for this command. Changing either one
  // also changes the golden.
  EXPECT_NE(script.find("DELETE TOP (100) "), std::string::npos);
  EXPECT_NE(script.find("SELECT TOP (25) "), std::string::npos);
  ASSERT_EQ(run_engine(base).exit_status, 0);
  EXPECT_EQ(read_file(written), script);

  auto streaming = base;
  streaming.insert(streaming.end(), {"--transaction-mode", "streaming", "--delete-batch-size", "0", "--output",
                                     (p.root / "s.sql").string()});
  ASSERT_EQ(run_engine(streaming).exit_status, 0);
  const std::string streamed = read_file(p.root / "s.sql");
  // Streaming mode must not open one transaction around the script, and so it has nothing to roll
  // back either.
  EXPECT_EQ(streamed.find("BEGIN TRAN;"), std::string::npos);
  EXPECT_EQ(streamed.find("ROLLBACK;"), std::string::npos);
  // A batch size of 0 is raised to 1, because DELETE TOP (0) would remove no rows and the cleanup
  // could make no progress.
  EXPECT_NE(streamed.find("DELETE TOP (1) "), std::string::npos);
  velmora::testing::expect_sound_tsql(streamed);
}

TEST(OrphanRetireablePass, TheBondTableGetsTheBondNumberTestAndTheSuretyVariants) {
  RetireableOrphanCleanupPlan plan;
  plan.root_table = {"dbo", "pc_policyperiod", 102, true};
  RetireableOrphanRootPlan bond;
  // The table name is in capitals on purpose: the special handling of the bond table has to
  // recognise it in any case.
  bond.table = {"dbo", "PCX_EXTERNALBOND_EXT", 7, true};
  // The column name contains a closing bracket, so a place that forgets to quote it breaks the
  // script. The parent id 102 equals the root table's object id.
  bond.root_refs = {{"FK", "dbo", "PCX_EXTERNALBOND_EXT", 7, "dbo", "pc_policyperiod", 102, "Period]ID", "ID", false, 1}};
  plan.roots = {bond};
  std::string out;
  emit_retireable_orphan_cleanup_pass(out, plan, {100, 25, true, std::nullopt});
  velmora::testing::expect_sound_tsql(out, {"pc_policyperiod", "PCX_EXTERNALBOND_EXT"});
  // The static statement, the branch, surety and surety-and-branch variants.
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  // The activity lookup and the check on the period column belong in all four statement variants.
  // The surety join belongs only in the two surety ones, hence 4, 2 and 4. The join is matched in
  // its concatenated form, where QUOTENAME brackets the column when the script runs.
  EXPECT_EQ(count("FROM [dbo].[pctl_bulkuploadactivity_ext] activity"), 4u);
  EXPECT_EQ(count("LEFT JOIN [dbo].[pcx_suretypolicyinfo_ext] surety_info ON ' + N'surety_info.' + QUOTENAME("), 2u);
  EXPECT_EQ(count("root.[Period]]ID] IS NOT NULL"), 4u);
  // The third option is true in this call and false in the next, and the ROLLBACK lines appear
  // only with false.
  EXPECT_EQ(count("ROLLBACK;"), 0u);

  // The plan holds a copy of the bond root, so the rename takes effect only after the list is
  // assigned again. One extra character in the name is enough to lose the bond number test.
  bond.table.table_name = "pcx_externalbond_ext2";
  plan.roots = {bond};
  std::string plain;
  emit_retireable_orphan_cleanup_pass(plain, plan, {100, 25, false, std::nullopt});
  EXPECT_EQ(plain.find("BondNumber"), std::string::npos);
  EXPECT_NE(plain.find("ROLLBACK;"), std::string::npos);
}
