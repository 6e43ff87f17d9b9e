// The orphan effective-dated cleanup: which tables are planned, and
// generate-orphan-effdated-cleanup-sql on the built engine with its goldens and refusals.

#include "database/generator/orphan_effdated.hpp"

#include <gtest/gtest.h>

#include "cli/engine_run.hpp"
#include "database/generator/cleanup_project.hpp"
#include "database/generator/golden.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/script_checks.hpp"
#include "database/generator/snapshot_loading.hpp"

namespace fs = std::filesystem;
using namespace velmora::database;
using namespace velmora::database::generator;
using velmora::testing::CleanupProject;
using velmora::testing::read_file;
using velmora::testing::run_engine;

namespace {

// The name is moved into the entity first, and source_path is then built from e.name; reading the
// parameter at that point would use a moved-from string.
EntityMetadata effdated(std::string name, std::string table, std::optional<std::string> type,
                        std::optional<std::string> branch_type) {
  EntityMetadata e;
  e.name = std::move(name);
  e.table = std::move(table);
  e.source_path = "/m/" + e.name + ".eti";
  e.entity_type = std::move(type);
  e.eff_dated_branch_type = std::move(branch_type);
  return e;
}

}  // namespace

// Each catalog entry after the first breaks or bends one condition, so a wrong plan points to the
// rule at fault. Type and branch type are compared without case, and the branch type may be given
// as an entity name or as a table name.
TEST(OrphanEffdatedPlan, PlansEffdatedTablesOwnedByThePolicyPeriodOnce) {
  const auto snapshot = read_snapshot_file(velmora::testing::cleanup_fixture("cleanup_snapshot.json")).value();
  const auto period_table = SqlTableTarget::of(resolve_table(snapshot, "pc_policyperiod", std::nullopt).value());
  EntityMetadata period = effdated("PolicyPeriod", "pc_policyperiod", std::nullopt, std::nullopt);
  EntityMetadata line = effdated("PolicyLine", "pc_policyline", "EffDated", "PolicyPeriod");
  // Two keys lead to the same period, one by entity name without a column and one by table name
  // with an explicit column.
  line.foreign_keys = {{"Branch", "PolicyPeriod", std::nullopt}, {"Branch2", "pc_policyperiod", "BranchID"}};
  const std::vector<EntityMetadata> catalog = {
      line,
      effdated("LineAgain", "pc_policyline", "effdated", "pc_policyperiod"),  // the same table: once
      effdated("Archive", "pc_archive", "effdated", "PolicyPeriod"),          // found outside dbo
      effdated("Odd", "pc_odd]name", "effdated", "PolicyPeriod"),
      effdated("NoId", "pc_nokey", "effdated", "PolicyPeriod"),    // no ID column
      effdated("Other", "pc_note", "effdated", "Job"),             // another branch type
      effdated("Nine", "pc_cyclea", "effdatedx", "PolicyPeriod"),  // not the type
  };
  const auto plan = build_effdated_orphan_cleanup_plan(catalog, period, period_table, snapshot);
  ASSERT_TRUE(plan.has_value());
  std::vector<std::string> tables;
  for (const auto& r : plan->roots) tables.push_back(r.table.schema_name + "." + r.table.table_name);
  // Roots are ordered by schema and then by table, which puts arc before dbo. The index-based
  // checks that follow rely on this order.
  EXPECT_EQ(tables, (std::vector<std::string>{"arc.pc_archive", "dbo.pc_odd]name", "dbo.pc_policyline"}));
  EXPECT_EQ(plan->roots[2].branch_column, "BranchID");
  // The archive entity was built without foreign keys, so no branch column is known. The table is
  // still planned, and the column stays empty instead of being guessed.
  EXPECT_EQ(plan->roots[0].branch_column, std::nullopt);

  // The same catalog and snapshot yield no plan once the root is the account, because the entries
  // are owned by the period and not by it.
  EntityMetadata account = effdated("Account", "pc_account", std::nullopt, std::nullopt);
  EXPECT_FALSE(build_effdated_orphan_cleanup_plan(
                   catalog, account, SqlTableTarget::of(resolve_table(snapshot, "pc_account", {}).value()), snapshot)
                   .has_value());
  // This collection takes neither a root entity nor a root table, so its result does not depend on
  // the roots used above. The expected values are object ids from the snapshot fixture and change
  // if the fixture is renumbered.
  EXPECT_EQ(collect_effdated_index_target_object_ids(catalog, snapshot, "dbo"),
            (std::set<std::int32_t>{104, 105, 110}));
}

// Covers the default run, a heavier streaming run and two refusals. The order matters, because the
// first refusal deletes the project that the runs before it need.
TEST(OrphanEffdatedGenerator, WritesItsGoldensAtTheDefaultNameAndRefusesWhatItCannotPlan) {
  CleanupProject p;
  const std::vector<std::string> base = {"generate-orphan-effdated-cleanup-sql", "--project-root", p.root.string(),
                                         "--fk-snapshot", p.snapshot.string()};
  const auto run = run_engine(base);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const fs::path written = p.root / "policyperiod_orphan_effdated_cleanup_generated.sql";
  EXPECT_EQ(run.out, "Generated orphan effdated cleanup SQL: " + written.string() +
                         "\nRoot table: dbo.pc_policyperiod orphan effdated descendants\nSnapshot source: " +
                         p.snapshot.string() +
                         "\nRules source: built-in defaults\nWarnings:\n- VCS refresh is enabled; destructive "
                         "scripts should still be reviewed before execution.\n");
  const std::string script = read_file(written);
  velmora::testing::expect_golden("policyperiod_orphan_effdated_cleanup_generated.sql", script);
  velmora::testing::expect_sound_tsql(script);
  // A second run overwrites the first output and must reproduce it exactly.
  ASSERT_EQ(run_engine(base).exit_status, 0);
  EXPECT_EQ(read_file(written), script);

  auto heavy = base;
  // Disabling the root indexes is accepted only together with streaming mode, so the two options
  // travel together. The explicit output path keeps this script apart from the default one.
  heavy.insert(heavy.end(), {"--transaction-mode", "streaming", "--effdated-disable-root-nonclustered-indexes",
                             "--output", (p.root / "heavy.sql").string()});
  ASSERT_EQ(run_engine(heavy).exit_status, 0);
  const std::string heavy_script = read_file(p.root / "heavy.sql");
  velmora::testing::expect_golden("orphan_effdated_index_strategy.sql", heavy_script);
  velmora::testing::expect_sound_tsql(heavy_script);

  auto atomic = base;
  atomic.push_back("--effdated-disable-root-nonclustered-indexes");
  // With the whole project gone, the run can still report the option conflict only if that check
  // comes before any file is read. The command names no transaction mode, so the default is
  // evidently not streaming.
  fs::remove_all(p.root);
  const auto refused = run_engine(atomic);
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE(refused.err.find("effdated root index strategy requires streaming transaction mode"), std::string::npos)
      << refused.err;

  // A fresh project is needed here because the previous step removed the first one's directory.
  CleanupProject other;
  // The option values are valid this time, so the refusal comes from planning: with Note as the
  // root, no table qualifies, and the engine fails instead of writing an empty script.
  const auto note = run_engine({"generate-orphan-effdated-cleanup-sql", "--project-root", other.root.string(),
                                "--fk-snapshot", other.snapshot.string(), "--root-entity", "Note"});
  EXPECT_NE(note.exit_status, 0);
  EXPECT_NE(note.err.find("no PolicyPeriod-owned effdated orphan cleanup targets were discovered for `Note`"),
            std::string::npos)
      << note.err;
}
