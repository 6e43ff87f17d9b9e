// The SQL Server bundle from a snapshot file: logical table names, every requirement's reason, the
// clearing of known files only, a generator's skip and failure (through generators of the test's
// own and the engine's), the engine's generators writing the same scripts as their own
// subcommands, and the engine's report on `{}`.

#include "database/sql_server_bundle/sql_server_bundle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/engine_run.hpp"
#include "database/generator/cleanup_project.hpp"
#include "database/generator/golden.hpp"
#include "database/output/project_artifact.hpp"
#include "support/temp_dir.hpp"

namespace velmora::database::sql_server_bundle {
namespace {

namespace fs = std::filesystem;
using bundle::BundleSize;
using bundle::SqlBundleSkippedFile;

// Each pair is a schema and a table name. One `has_id` value goes to the whole list, so a snapshot
// that mixes tables with and without an ID cannot be built through a single call.
std::vector<generator::SnapshotTable> tables(std::vector<std::pair<std::string, std::string>> names,
                                             bool has_id = true) {
  std::vector<generator::SnapshotTable> out;
  for (auto& [schema, table] : names) out.push_back({schema, table, 1, has_id});
  return out;
}

// A logical name matches the table name behind a `pc_` or `PCX_` prefix, whatever the schema:
// `x.PCX_POLICYPERIOD` satisfies `POLICYPERIOD`.
TEST(SqlServerBundle, LogicalTables) {
  const auto t = tables({{"dbo", "pc_policy"}, {"x", "PCX_POLICYPERIOD"}, {"dbo", "policyline"}});
  EXPECT_TRUE(has_logical_table(t, "policy"));
  EXPECT_TRUE(has_logical_table(t, "POLICYPERIOD"));
  // `policyline` merely ends in `line`, and in the next check `pc_policyperiod` merely begins with
  // `policy`. The whole name after the prefix has to match, or a bundle file would count a
  // requirement as met by an unrelated table.
  EXPECT_FALSE(has_logical_table(t, "line"));
  EXPECT_FALSE(has_logical_table(tables({{"dbo", "pc_policyperiod"}}), "policy"));
}

// The member order matters: `root` is computed from `tmp` and `snapshot` from `root`, and members
// are initialised in the order of declaration. The root is made canonical because the tests
// compare reported paths with paths built from it. There is no entity metadata here, so this
// fixture serves tests that bring their own generators or stop before one runs.
struct Project {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path snapshot = root / "snapshot.json";
  explicit Project(std::string_view snapshot_text) { testing::write_file(snapshot, snapshot_text); }
};

// Rendering through the engine's own writer keeps the text in the form the bundle reads back.
// Tables are the sole part filled in, which is why the nano run below finds no reference from
// `pc_policy` to `pc_account`.
std::string snapshot_of(const std::vector<generator::SnapshotTable>& t) {
  generator::DatabaseSchemaSnapshot s;
  s.tables = t;
  return generator::render_snapshot(s).value();
}

// Generators of the test's own: one writes its file, one fails.
Result<fs::path> writes(const BundleGeneratorCall& call) {
  // The destination comes from the call, so the file names a test sees are those the bundle chose
  // and not something this generator decided.
  return output::write_project_artifact(call.project_root, call.output_path, "-- generated\n",
                                        "writing generated cleanup SQL");
}
// Writes nothing before it fails, so whatever has to be removed afterwards was put there by other
// generators or by an earlier run.
Result<fs::path> fails(const BundleGeneratorCall&) { return VelmoraError::message("the generator broke"); }

// The generators' fixture project (entity metadata and database configuration) with its snapshot
// file inside the project, as the bundle requires.
struct GeneratorProject {
  // The root is assigned in the constructor body, once `p` has been built, and the snapshot is
  // written last because its path depends on that root.
  testing::CleanupProject p;
  fs::path root;
  fs::path snapshot;
  explicit GeneratorProject(std::string_view snapshot_text) {
    root = fs::canonical(p.root);
    snapshot = root / "snapshot.json";
    testing::write_file(snapshot, snapshot_text);
  }
};

// Reads through the directory named in the report, so a wrong `output_directory` shows up as a
// content mismatch too.
std::string file_in(const SqlServerBundleGeneratorReport& report, std::string_view name) {
  return testing::read_file(report.output_directory / name);
}

TEST(SqlServerBundle, RequirementsAndTheirReasons) {
  // Only the policy period: file 1 lacks policy, files 2, 3 and 5 reach their generators (which
  // find no orphan targets to plan, or write the root's index rebuild), file 4 lacks its table.
  GeneratorProject p(snapshot_of(tables({{"dbo", "pc_policyperiod"}}, false)));
  const auto report = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini);
  ASSERT_TRUE(report) << report.error().text();
  // The index rebuild needs no more than the policy period table, so it is the one file of the
  // five that is written. Having no ID column does not stop it.
  EXPECT_EQ(report->generated_files, std::vector<fs::path>{report->output_directory / "5. cleanup_index_rebuild.sql"});
  // Skips are listed in bundle order and come from two places. "required tables are absent" is the
  // requirement check, made instead of calling the generator, and it names just the tables that
  // are missing: file 1 needs policy and policyperiod, and only policy is listed. The longer texts
  // of files 2 and 3 are what their generators reported after running.
  EXPECT_EQ(
      report->skipped_files,
      (std::vector<SqlBundleSkippedFile>{
          SqlBundleSkippedFile::make("1. policyperiod_cleanup.sql", "required tables are absent: policy"),
          SqlBundleSkippedFile::make(
              "2. orphan_effdated_cleanup.sql",
              "no PolicyPeriod-owned effdated orphan cleanup targets were discovered for `PolicyPeriod`"),
          SqlBundleSkippedFile::make("3. orphan_retireable_cleanup.sql",
                                     "no PolicyPeriod/Job/Policy-linked orphan retireable or retired artifact "
                                     "cleanup targets were discovered for `PolicyPeriod`"),
          SqlBundleSkippedFile::make("4. unused_jobgroup_cleanup.sql", "required tables are absent: pc_jobgroup")}));

  // nano: account tables outside dbo fail the built-in query's requirement only; no ID table and
  // none of the artifact tables give their own reasons; the account script finds no policy link.
  GeneratorProject nano(
      snapshot_of(tables({{"app", "pc_account"}, {"app", "pc_policy"}, {"app", "pc_accountcontact"}}, false)));
  const auto n = generate_sql_server_bundle(nano.root, nano.snapshot, BundleSize::nano);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(n->generated_files.empty());
  // The nano files are numbered 0 to 16, so when all 17 are skipped the index in this list equals
  // the number in the file name. The checks below rely on that.
  ASSERT_EQ(n->skipped_files.size(), 17u);
  // `pc_account`, `pc_policy` and `pc_accountcontact` are in the snapshot but under schema `app`,
  // and the built-in query accepts tables in `dbo` alone, so they are named as absent along with
  // the five that do not exist.
  EXPECT_EQ(n->skipped_files[0].reason,
            "required dbo tables for the built-in query are absent: pc_account, pc_accountcontact, pc_address, "
            "pc_contact, pc_organization, pc_policy, pc_policycontactrole, pc_policyperiod");
  // File 3 gives a different reason for each stage it reaches: this one when the policy period
  // table is missing among other tables, "no tables" for an empty snapshot, and "no ... targets"
  // when the table is there but nothing links to it.
  EXPECT_EQ(n->skipped_files[3].reason, "table `pc_policyperiod` was not present in the schema snapshot");
  EXPECT_EQ(n->skipped_files[4].reason, "none of this script's target tables exist");
  // The `app` tables satisfy the requirement of file 5, since logical names ignore the schema. The
  // refusal therefore comes from the generator itself, which needs a reference and not just the
  // two tables.
  EXPECT_EQ(n->skipped_files[5].reason, "pc_policy -> pc_account reference not found in snapshot");
  EXPECT_EQ(n->skipped_files[16].reason, "the schema contains no ID-backed table to maintain");
}

TEST(SqlServerBundle, EachBuiltGeneratorWritesTheScriptOfItsOwnSubcommand) {
  GeneratorProject p(testing::read_file(testing::cleanup_fixture("cleanup_snapshot.json")));
  // Runs one subcommand on the same project and snapshot and returns the script it wrote. Each
  // call reuses `single.sql`, which works because the text is read back before the next call
  // overwrites it.
  const auto single = [&](std::vector<std::string> args) {
    const fs::path out = p.root / "single.sql";
    args.insert(args.end(),
                {"--project-root", p.root.string(), "--fk-snapshot", p.snapshot.string(), "--output", out.string()});
    const auto run = testing::run_engine(args);
    // An `EXPECT`, since the `ASSERT` macros return without a value and cannot be used in a lambda
    // that returns a string. The engine's error output is attached so that a failed run explains
    // the mismatch that follows.
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return testing::read_file(out);
  };
  const auto golden = [](std::string_view name) { return testing::read_file(testing::golden_path(name)); };

  const auto mini = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini);
  ASSERT_TRUE(mini) << mini.error().text();
  const fs::path m = mini->output_directory;
  EXPECT_EQ(mini->generated_files,
            (std::vector<fs::path>{m / "1. policyperiod_cleanup.sql", m / "2. orphan_effdated_cleanup.sql",
                                   m / "3. orphan_retireable_cleanup.sql", m / "4. unused_jobgroup_cleanup.sql",
                                   m / "5. cleanup_index_rebuild.sql"}));
  EXPECT_TRUE(mini->skipped_files.empty());
  // The subcommand writes to `single.sql` and the bundle to a numbered file, so the two texts can
  // be equal only if a script does not contain its own output path.
  EXPECT_EQ(file_in(*mini, "4. unused_jobgroup_cleanup.sql"), single({"generate-unused-jobgroup-cleanup-sql"}));
  EXPECT_EQ(file_in(*mini, "1. policyperiod_cleanup.sql"),
            single({"generate-cleanup-sql", "--full-policy-family-cleanup"}));
  EXPECT_EQ(file_in(*mini, "2. orphan_effdated_cleanup.sql"),
            golden("policyperiod_orphan_effdated_cleanup_generated.sql"));
  EXPECT_EQ(file_in(*mini, "3. orphan_retireable_cleanup.sql"),
            golden("policyperiod_orphan_retireable_cleanup_generated.sql"));
  EXPECT_EQ(file_in(*mini, "5. cleanup_index_rebuild.sql"), golden("cleanup_index_rebuild.sql"));

  const auto nano = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::nano);
  ASSERT_TRUE(nano) << nano.error().text();
  const fs::path n = nano->output_directory;
  // Seven of the 17 files are written, which leaves ten skipped: 0, 6 to 12, 14 and 15. From here
  // on an index into the skipped list is no longer the file's number, except for entry 0.
  EXPECT_EQ(
      nano->generated_files,
      (std::vector<fs::path>{n / "1. full_policy_family_cleanup_keep_latest_per_business_unit.sql",
                             n / "2. orphan_effdated_cleanup.sql", n / "3. orphan_retireable_cleanup.sql",
                             n / "4. external_artifact_cleanup.sql", n / "5. ACCOUNTID RAW account_cleanup.sql",
                             n / "13. unused_jobgroup_cleanup.sql", n / "16. cleanup_index_rebuild_all_tables.sql"}));
  ASSERT_EQ(nano->skipped_files.size(), 10u);
  // Of the eight tables the query needs, this fixture has five in `dbo`, so three are named. The
  // list shrinks to what is really missing.
  EXPECT_EQ(nano->skipped_files[0].reason,
            "required dbo tables for the built-in query are absent: pc_address, pc_contact, pc_policycontactrole");
  EXPECT_EQ(file_in(*nano, "5. ACCOUNTID RAW account_cleanup.sql"), single({"generate-unactive-account-cleanup-sql"}));
  // The job group script is file 13 in one bundle and file 4 in the other. Equal contents show
  // that neither the number nor the bundle size changes what is generated.
  EXPECT_EQ(file_in(*nano, "13. unused_jobgroup_cleanup.sql"), file_in(*mini, "4. unused_jobgroup_cleanup.sql"));
  EXPECT_EQ(file_in(*nano, "1. full_policy_family_cleanup_keep_latest_per_business_unit.sql"),
            single({"generate-cleanup-sql", "--full-policy-family-keep-latest-per-business-unit"}));
  EXPECT_EQ(file_in(*nano, "2. orphan_effdated_cleanup.sql"), file_in(*mini, "2. orphan_effdated_cleanup.sql"));
  EXPECT_EQ(file_in(*nano, "4. external_artifact_cleanup.sql"), golden("external_artifact_cleanup_one_time.sql"));
  // The nano variant covers all tables and is compared with the subcommand's `--all-tables` run,
  // while the mini one above matches the plain golden.
  EXPECT_EQ(file_in(*nano, "16. cleanup_index_rebuild_all_tables.sql"),
            single({"generate-cleanup-index-maintenance-sql", "--all-tables"}));
  // The nano run left the mini bundle as it was.
  EXPECT_EQ(file_in(*mini, "5. cleanup_index_rebuild.sql"), golden("cleanup_index_rebuild.sql"));
}

TEST(SqlServerBundle, TheUnusedEntityFilesOfTheRichFixtureAreTheirSubcommandsGoldens) {
  GeneratorProject p(testing::read_file(testing::cleanup_fixture("unused_entity_snapshot.json")));
  // These definitions have to be in place before the bundle is generated. They give Contact two
  // arrays, of which `Addresses` is marked as owned and `Tags` is not, and the two entities below
  // supply the foreign keys that point back to Contact.
  p.p.put("modules/configuration/config/metadata/entity/Contact.eti",
        "<entity entity=\"Contact\" table=\"pc_contact\"><array name=\"Addresses\" arrayentity=\"ContactAddress\" "
        "arrayfield=\"Contact\" owner=\"true\"/><array name=\"Tags\" arrayentity=\"ContactTag\" "
        "arrayfield=\"Contact\"/></entity>\n");
  p.p.put("modules/configuration/config/metadata/entity/ContactAddress.eti",
        "<entity entity=\"ContactAddress\" table=\"pc_contactaddress\"><foreignkey name=\"Contact\" "
        "fkentity=\"Contact\" columnName=\"Contact\"/><foreignkey name=\"Address\" fkentity=\"Address\" "
        "columnName=\"Address\"/></entity>\n");
  p.p.put("modules/configuration/config/metadata/entity/ContactTag.eti",
        "<entity entity=\"ContactTag\" table=\"pc_contacttag\"><foreignkey name=\"Contact\" fkentity=\"Contact\" "
        "columnName=\"ContactID\"/></entity>\n");
  // The view is turned into a `std::string` first because joining a string and a `string_view`
  // with `+` is not available before C++26.
  const auto golden = [](std::string_view name) {
    return testing::read_file(testing::golden_path(std::string("unused_entity/") + std::string(name)));
  };
  const auto nano = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::nano);
  ASSERT_TRUE(nano) << nano.error().text();
  // File 0 and files 5 to 15, each with the golden of its own subcommand. The names differ on
  // purpose: the bundle numbers its files, and a few goldens carry a suffix such as `_one_time`.
  const std::vector<std::pair<std::string_view, std::string_view>> files = {
      {"0. COPY ALL ACCOUNTID most_popular_accounts.sql", "most_popular_accounts.sql"},
      {"5. ACCOUNTID RAW account_cleanup.sql", "account_cleanup.sql"},
      {"6. unused_contact_cleanup.sql", "unused_contact_cleanup_one_time.sql"},
      {"7. detached_paymentplansummary_cleanup.sql", "detached_paymentplansummary_cleanup_one_time.sql"},
      {"8. unused_bondobligationbffield_cleanup.sql", "unused_bondobligationbffield_cleanup.sql"},
      {"9. unused_openbalance_cleanup.sql", "unused_openbalance_cleanup_one_time.sql"},
      {"10. unused_program_cleanup.sql", "unused_program_cleanup_no_current_policyperiod.sql"},
      {"11. unused_renewalnotice_cleanup.sql", "unused_renewalnotice_cleanup_one_time.sql"},
      {"12. unused_sams_clearance_cleanup_links_only.sql", "unused_sams_clearance_cleanup_links_only.sql"},
      {"13. unused_jobgroup_cleanup.sql", "unused_jobgroup_cleanup_one_time.sql"},
      {"14. unused_address_cleanup.sql", "unused_address_cleanup_one_time.sql"},
      {"15. unused_autonumbersequence_cleanup.sql", "unused_autonumbersequence_cleanup_one_time.sql"}};
  for (const auto& [file, script] : files) {
    // Names the bundle file in a failure message, which the loop would otherwise leave open.
    SCOPED_TRACE(std::string(file));
    EXPECT_EQ(file_in(*nano, file), golden(script));
  }
  const auto mini = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini);
  ASSERT_TRUE(mini) << mini.error().text();
  EXPECT_EQ(file_in(*mini, "4. unused_jobgroup_cleanup.sql"), golden("unused_jobgroup_cleanup_one_time.sql"));
}

// A name sqlcmd would expand is refused by the first generator that reads it; what the run wrote
// and the stale files are gone.
TEST(SqlServerBundle, AnEngineGeneratorsRefusalOfAHostileNameRemovesTheBundle) {
  GeneratorProject p(
      snapshot_of(tables({{"dbo", "pc_policy"}, {"dbo", "pc_policyperiod"}, {"dbo", "pc_x$(SQLCMDPASSWORD)"}})));
  // The two policy tables in the snapshot meet the requirement of file 1. Without them files 1, 2
  // and 5 would be skipped for absent tables, and their generators would never get to read the
  // third name.
  const fs::path mini = bundle::sql_bundle_output_directory(p.root, BundleSize::mini);
  testing::write_file_creating_parents(mini / "2. orphan_effdated_cleanup.sql", "stale");
  const auto failed = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("\"pc_x$(SQLCMDPASSWORD)\" holds a control character"), std::string::npos)
      << failed.error().text();
  // Walks the bundle's own list of names, so it covers the stale file 2 planted above as well as
  // anything this run had written before the refusal.
  for (const auto& file : bundle::bundle_files(BundleSize::mini)) EXPECT_FALSE(fs::exists(mini / file.file_name));
}

TEST(SqlServerBundle, AGeneratorsFailureRemovesTheWholeBundle) {
  Project p(snapshot_of(tables({{"dbo", "pc_policy"}, {"dbo", "pc_policyperiod"}, {"dbo", "pc_jobgroup"}})));
  GeneratorTable table{};
  // Every slot is filled, so whichever kind a bundle file asks for, none of the engine's
  // generators takes part.
  for (auto& slot : table) slot = writes;
  const fs::path mini = bundle::sql_bundle_output_directory(p.root, BundleSize::mini);
  // `mine.sql` is not a name of the bundle. It has to survive two successful runs and a failed
  // one, as clearing goes by known names and not by directory.
  testing::write_file_creating_parents(mini / "mine.sql", "keep");
  const auto first = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini, table);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->generated_files.size(), 5u);
  EXPECT_EQ(first->generated_files[0], mini / "1. policyperiod_cleanup.sql");
  const auto again = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini, table);
  // The second run finds the five files of the first, counts them as stale and removes them before
  // it writes its own.
  EXPECT_EQ(again->removed_stale_files.size(), 5u);

  // The table is indexed by generator kind, not by file number. The snapshot includes
  // `pc_jobgroup` so that file 4 passes its requirement; otherwise it would be skipped and the
  // failing generator never called.
  table[static_cast<std::size_t>(bundle::GeneratorKind::unused_job_group)] = fails;
  const auto failed = generate_sql_server_bundle(p.root, p.snapshot, BundleSize::mini, table);
  ASSERT_FALSE(failed);
  // The generator's error reaches the caller unchanged, with no prefix from the bundle.
  EXPECT_EQ(failed.error().text(), "the generator broke");
  for (const auto& file : bundle::bundle_files(BundleSize::mini)) EXPECT_FALSE(fs::exists(mini / file.file_name));
  EXPECT_EQ(testing::read_file(mini / "mine.sql"), "keep");
}

TEST(SqlServerBundle, TheSnapshotIsReadInsideTheProjectAfterTheStaleFilesGo) {
  Project p("{}");
  const fs::path nano = bundle::sql_bundle_output_directory(p.root, BundleSize::nano);
  testing::write_file_creating_parents(nano / "13. unused_jobgroup_cleanup.sql", "stale");
  const auto missing = generate_sql_server_bundle(p.root, p.root / "none.json", BundleSize::nano);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "required file was not found: " + (p.root / "none.json").string());
  // The old file is gone although the run failed on its snapshot, so clearing comes before
  // reading. A failed run can't leave scripts behind that were made from an earlier snapshot.
  EXPECT_FALSE(fs::exists(nano / "13. unused_jobgroup_cleanup.sql"));
  testing::TempDir outside;
  // `{}` is an acceptable snapshot by itself, as the next test shows, so the refusal below is due
  // to where the file lies.
  testing::write_file(outside / "s.json", "{}");
  EXPECT_EQ(generate_sql_server_bundle(p.root, outside / "s.json", BundleSize::nano)
                .error()
                .text()
                .rfind("reading SQL bundle schema snapshot `", 0),
            0u);
  // A table entry without its name is a JSON error, distinguishable by type from the plain
  // messages above.
  testing::write_file(p.snapshot, R"({"tables":[{"schema_name":"dbo"}]})");
  EXPECT_TRUE(generate_sql_server_bundle(p.root, p.snapshot, BundleSize::nano).error().is<VelmoraError::Json>());
}

TEST(SqlServerBundle, TheEngineOnAnEmptySnapshot) {
  Project p("{}");
  const fs::path mini = bundle::sql_bundle_output_directory(p.root, BundleSize::mini);
  testing::write_file_creating_parents(mini / "1. policyperiod_cleanup.sql", "stale");
  // Not a bundle name, so it must be neither removed nor listed among the stale files.
  testing::write_file(mini / "notes.sql", "mine");
  const auto run = testing::run_engine({"generate-sql-server-bundle", "--project-root", p.root.string(),
                                        "--fk-snapshot", p.snapshot.string(), "--bundle", "mini"});
  // Skipping every file is still a success: the exit status is 0 and the reasons are in the
  // report.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string absent = "required tables are absent: ";
  // The whole line is compared, which fixes the order of the keys, the compact form and the final
  // newline. Several absent tables are joined with a comma, as in file 1. The paths are inserted
  // as they are, so this holds as long as the temporary path has no character that JSON escapes.
  EXPECT_EQ(run.out, R"({"project_root":")" + p.root.string() + R"(","bundle":"mini","snapshot_path":")" +
                         p.snapshot.string() + R"(","output_directory":")" + mini.string() +
                         R"(","generated_files":[],"skipped_files":[)"
                         R"({"file_name":"1. policyperiod_cleanup.sql","reason":")" +
                         absent +
                         R"(policy, policyperiod"},)"
                         R"({"file_name":"2. orphan_effdated_cleanup.sql","reason":")" +
                         absent +
                         R"(policyperiod"},)"
                         R"({"file_name":"3. orphan_retireable_cleanup.sql","reason":"the schema contains no tables"},)"
                         R"({"file_name":"4. unused_jobgroup_cleanup.sql","reason":")" +
                         absent +
                         R"(pc_jobgroup"},)"
                         R"({"file_name":"5. cleanup_index_rebuild.sql","reason":")" +
                         absent +
                         R"(policyperiod"}],)"
                         R"("removed_stale_files":["1. policyperiod_cleanup.sql"]})"
                         "\n");
  EXPECT_EQ(testing::read_file(mini / "notes.sql"), "mine");

  const auto nano = testing::run_engine({"generate-sql-server-bundle", "--project-root", p.root.string(),
                                         "--fk-snapshot", p.snapshot.string(), "--bundle", "nano", "--pretty"});
  ASSERT_EQ(nano.exit_status, 0) << nano.err;
  const auto report = nlohmann::ordered_json::parse(nano.out);
  EXPECT_EQ(report["skipped_files"].size(), 17u);
  EXPECT_EQ(report["skipped_files"][16]["reason"], "the schema contains no ID-backed table to maintain");
  // Checked on the raw output because parsing drops the white space: `--pretty` has to indent by
  // two spaces.
  EXPECT_NE(nano.out.find("\n  \"bundle\": \"nano\",\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::database::sql_server_bundle
