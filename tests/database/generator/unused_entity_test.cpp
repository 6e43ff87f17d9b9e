// The twelve unused-row, account and most popular accounts subcommands on the built engine with
// the rich and bare fixture snapshots (goldens, reports, refusals, what streaming drops), the
// frame's batch sizes and options, and the planning rules behind each script.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cli/engine_run.hpp"
#include "database/generator/account_blocks.hpp"
#include "database/generator/account_passes.hpp"
#include "database/generator/cleanup_project.hpp"
#include "database/generator/golden.hpp"
#include "database/generator/most_popular_accounts.hpp"
#include "database/generator/script_checks.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "database/generator/unactive_account.hpp"
#include "database/generator/unused_contact.hpp"
#include "database/generator/unused_guarded.hpp"
#include "database/generator/unused_id.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::database;
using namespace velmora::database::generator;
using velmora::testing::cleanup_fixture;
using velmora::testing::CleanupProject;
using velmora::testing::read_file;
using velmora::testing::run_engine;

namespace {

// Part of each successful report, the most popular accounts one included, so the expected outputs
// are put together from it. The newline at its end is needed there.
constexpr std::string_view kVcsWarning =
    "- VCS refresh is enabled; destructive scripts should still be reviewed before execution.\n";
// Follows the VCS warning in the account report and in no other, which the exact comparison of the
// output enforces.
constexpr std::string_view kAccountNoteLine =
    "- account cleanup is intentionally conservative during the main account pass: direct account/accountcontact "
    "tails are removed, shared roots such as pc_contact are excluded, and nullable account ownership links are "
    "detached. After the account pass completes, orphan-only/dynamic post-passes remove globally unused pc_address "
    "rows and orphan pcx_accountloa_ext families.\n";

// The cleanup fixture project with the contact entity family the contact script plans from.
struct UnusedProject : CleanupProject {
  // Has the tables and keys that every snapshot-based subcommand needs to write its script.
  fs::path rich = cleanup_fixture("unused_entity_snapshot.json");
  // Lacks what each subcommand plans from, so each one must fail on it with its own message.
  fs::path bare = cleanup_fixture("unused_entity_bare_snapshot.json");
  // The two arrays differ on purpose: Addresses is owned by the contact, Tags is not. ContactTag
  // also maps its Contact field to the column ContactID, so the table behind it can only be
  // matched by going through the foreign key's column name.
  UnusedProject() {
    entity("Contact", R"(table="pc_contact")",
           R"(<array name="Addresses" arrayentity="ContactAddress" arrayfield="Contact" owner="true"/>
              <array name="Tags" arrayentity="ContactTag" arrayfield="Contact"/>)");
    entity("ContactAddress", R"(table="pc_contactaddress")",
           R"(<foreignkey name="Contact" fkentity="Contact" columnName="Contact"/>
              <foreignkey name="Address" fkentity="Address" columnName="Address"/>)");
    entity("ContactTag", R"(table="pc_contacttag")",
           R"(<foreignkey name="Contact" fkentity="Contact" columnName="ContactID"/>)");
  }
};

// What sets one subcommand apart from the others in the shared tests. root_table is the wording of
// the report, which may hold a description or two table names, so it cannot serve as a table to
// look up.
struct Subcommand {
  std::string name;
  std::string file;        // default file name
  std::string first_line;  // before ": {path}"
  std::string root_table;
  std::string bare_error;  // what the bare snapshot fails with
};

// Eleven entries; the twelfth subcommand, for the most popular accounts, takes no snapshot and is
// tested on its own. The list is built on the first call and shared after that, so callers get a
// reference and must not change it.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> all = {
      {"generate-unactive-account-cleanup-sql", "account_cleanup.sql", "Generated account cleanup SQL",
       "account cleanup pc_account", "table `pc_account` was not present in the schema snapshot"},
      {"generate-unused-contact-cleanup-sql", "unused_contact_cleanup_one_time.sql",
       "Generated unused pc_contact cleanup SQL", "unused pc_contact",
       "unused-contact cleanup was requested, but no safe contact cleanup plan could be derived"},
      {"generate-unused-payment-plan-summary-cleanup-sql", "detached_paymentplansummary_cleanup_one_time.sql",
       "Generated detached payment plan summary cleanup SQL", "detached pc_paymentplansummary",
       "detached payment plan summary cleanup was requested, but required FKs could not be derived from the "
       "snapshot"},
      {"generate-unused-bond-obligation-bf-field-cleanup-sql", "unused_bondobligationbffield_cleanup.sql",
       "Generated unused pcx_bondobligationbffield_ext cleanup SQL", "unused pcx_bondobligationbffield_ext",
       "unused-bondobligationbffield cleanup was requested, but the BondObligationBFField shape could not be "
       "derived from the snapshot"},
      {"generate-unused-open-balance-cleanup-sql", "unused_openbalance_cleanup_one_time.sql",
       "Generated unused openbalance cleanup SQL", "unused pcx_openbalance_ext",
       "unused-openbalance cleanup was requested, but open balance blockers could not be derived from the "
       "snapshot"},
      {"generate-unused-program-cleanup-sql", "unused_program_cleanup_no_current_policyperiod.sql",
       "Generated unused pcx_program_ext cleanup SQL", "unused pcx_program_ext",
       "unused-program cleanup was requested, but the Program family shape could not be derived from the snapshot"},
      {"generate-unused-renewal-notice-cleanup-sql", "unused_renewalnotice_cleanup_one_time.sql",
       "Generated unused renewal notice cleanup SQL", "unused pcx_renewalnoticeinfo_ext",
       "unused-renewalnotice cleanup was requested, but required renewal notice tables could not be derived from "
       "the snapshot"},
      {"generate-unused-sams-clearance-cleanup-sql", "unused_sams_clearance_cleanup_links_only.sql",
       "Generated unused SAMS clearance cleanup SQL", "unused pcx_samsclearancebond_ext / pcx_samsclearanceaccount_ext",
       "unused-sams-clearance cleanup was requested, but required SAMS tables could not be derived from the "
       "snapshot"},
      {"generate-unused-jobgroup-cleanup-sql", "unused_jobgroup_cleanup_one_time.sql",
       "Generated unused pc_jobgroup cleanup SQL", "unused pc_jobgroup", "table `pc_jobgroup` not found in snapshot"},
      {"generate-unused-address-cleanup-sql", "unused_address_cleanup_one_time.sql",
       "Generated unused address cleanup SQL", "unused pc_address", "table `pc_address` not found in snapshot"},
      {"generate-unused-autonumbersequence-cleanup-sql", "unused_autonumbersequence_cleanup_one_time.sql",
       "Generated unused AutoNumberSequence cleanup SQL", "unused pc_autonumbersequence",
       "table `pc_autonumbersequence` not found in snapshot"},
  };
  return all;
}

// Splits a text that ends in a newline; that last newline does not add an empty line, while blank
// lines inside are kept. "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The lines of `atomic` that `streaming` lacks, when streaming is atomic with lines removed.
std::vector<std::string> dropped_lines(const std::string& atomic, const std::string& streaming) {
  const auto a = lines_of(atomic);
  const auto s = lines_of(streaming);
  std::vector<std::string> dropped;
  // The position in the streaming script. It moves only when a line matches, so one pass finds
  // what was left out: atomic A, B, C against streaming A, C gives B.
  std::size_t j = 0;
  for (const auto& line : a) {
    // The bounds test comes first because the atomic script may go on after the last streaming
    // line; what remains then counts as dropped.
    if (j < s.size() && s[j] == line) {
      ++j;
    } else {
      dropped.push_back(line);
    }
  }
  // Reaches the end only if each streaming line was found in the atomic script, in the same order.
  // An added, changed or moved line stops it early.
  EXPECT_EQ(j, s.size()) << "streaming adds lines of its own";
  std::sort(dropped.begin(), dropped.end());  // which of two equal empty lines went is not told apart
  return dropped;
}

// Gives the soundness check the table names of the snapshot a script was planned from.
std::vector<std::string> names_in(const fs::path& snapshot) {
  std::vector<std::string> names;
  // Held in a variable so that the tables live as long as the loop that walks them.
  const auto loaded = read_snapshot_file(snapshot);
  for (const auto& t : loaded.value().tables) names.push_back(t.table_name);
  return names;
}

// One request type serves all the builders called in this file. The batch sizes stay unset, which
// means each builder's default, and the output lies inside the project root because a path outside
// it is refused.
UnusedJobgroupCleanupSqlGeneratorRequest request_for(const UnusedProject& p, const fs::path& snapshot) {
  UnusedJobgroupCleanupSqlGeneratorRequest r;
  r.project_root = p.root;
  r.fk_snapshot = snapshot;
  r.output = p.root / "out.sql";
  return r;
}

// The object ID is the caller's choice and has to be unique within a snapshot, since keys refer to
// their tables by it as well as by name.
SnapshotTable table(std::string name, std::int32_t id, std::string schema = "dbo") {
  return {std::move(schema), std::move(name), id, true};
}

// Takes names and object IDs from the two tables, so a key cannot disagree with them. By default
// it is enabled, has one column and points at ID. The key's name comes from the child table and
// column, so two calls with the same arguments give true duplicates.
SnapshotForeignKey key(const SnapshotTable& child, std::string column, const SnapshotTable& parent,
                       std::string parent_column = "ID", bool disabled = false, std::uint32_t count = 1) {
  return {"FK_" + child.table_name + "_" + column,
          child.schema_name,
          child.table_name,
          child.object_id,
          parent.schema_name,
          parent.table_name,
          parent.object_id,
          std::move(column),
          std::move(parent_column),
          disabled,
          count};
}

// Matches a whole line, its indentation included, and not a part of one. It needs a newline on
// both sides, so the first line of a script is not found.
bool has_line(const std::string& script, std::string_view line) {
  return script.find("\n" + std::string(line) + "\n") != std::string::npos;
}

}  // namespace

TEST(UnusedEntityGenerators, EachSubcommandWritesItsGoldenAndPrintsItsReport) {
  UnusedProject p;
  // The six scripts that stop at run time on an unexpected foreign key, with the wording each puts
  // in its error. Scripts missing here are not checked for the guard.
  const std::map<std::string, std::string> guard_labels = {
      {"generate-unused-program-cleanup-sql", "Program"},
      {"generate-unused-open-balance-cleanup-sql", "OpenBalance"},
      {"generate-unused-payment-plan-summary-cleanup-sql", "detached PaymentPlanSummary"},
      {"generate-unused-sams-clearance-cleanup-sql", "SAMS clearance"},
      {"generate-unused-bond-obligation-bf-field-cleanup-sql", "BondObligationBFField"},
      {"generate-unused-renewal-notice-cleanup-sql", "renewal notice"}};
  const auto names = names_in(p.rich);
  for (const auto& s : subcommands()) {
    SCOPED_TRACE(s.name);
    // Kept in a variable because the same call is made twice, to compare the bytes of both runs.
    const std::vector<std::string> args = {s.name, "--project-root", p.root.string(), "--fk-snapshot", p.rich.string()};
    const auto run = run_engine(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const fs::path written = p.root / s.file;
    // The output is compared as a whole, so an extra or missing warning fails as surely as a wrong
    // path does.
    std::string expected = s.first_line + ": " + written.string() + "\nRoot table: " + s.root_table +
                           "\nSnapshot source: " + p.rich.string() + "\nRules source: built-in defaults\nWarnings:\n" +
                           std::string(kVcsWarning);
    if (s.file == "account_cleanup.sql") expected += kAccountNoteLine;
    EXPECT_EQ(run.out, expected);
    const std::string script = read_file(written);
    velmora::testing::expect_golden("unused_entity/" + s.file, script);
    velmora::testing::expect_sound_tsql(script, names);
    // Writes over the first script at the same path. Equal bytes mean that nothing in the script
    // depends on the moment or on a changing order, and that an existing file is replaced.
    ASSERT_EQ(run_engine(args).exit_status, 0);
    EXPECT_EQ(read_file(written), script) << "a second run wrote other bytes";
    if (const auto label = guard_labels.find(s.name); label != guard_labels.end()) {
      // The label is checked inside the complete THROW statement, up to the END that closes its
      // block, so a label in some other comment would not do.
      EXPECT_NE(script.find("    THROW 51000, 'Unexpected FK blocker found for " + label->second +
                            " cleanup. Review schema before deleting.', 1;\nEND;\n"),
                std::string::npos);
    }
  }

  // Run without --fk-snapshot: this query is fixed text, and the report says that no snapshot is
  // required.
  const auto popular = run_engine({"generate-most-popular-accounts-sql", "--project-root", p.root.string()});
  ASSERT_EQ(popular.exit_status, 0) << popular.err;
  const fs::path written = p.root / "most_popular_accounts.sql";
  EXPECT_EQ(popular.out, "Generated most popular accounts SQL: " + written.string() +
                             "\nRoot table: most popular pc_account by policy volume\nSnapshot source: not "
                             "required\nRules source: built-in query\nWarnings:\n" +
                             std::string(kVcsWarning));
  const std::string query = read_file(written);
  // The file must be the rendered query and nothing else; what the snapshot-based scripts have
  // around their statements, such as XACT_ABORT, is not added.
  EXPECT_EQ(query, render_generated_most_popular_accounts_sql());
  velmora::testing::expect_golden("unused_entity/most_popular_accounts.sql", query);
  velmora::testing::expect_sound_tsql(query, {});
  EXPECT_TRUE(query.ends_with("AccountID;\n"));
  EXPECT_EQ(query.find("XACT_ABORT"), std::string::npos);
}

TEST(UnusedEntityGenerators, BareSnapshotFailsEachBuilderWithItsOwnTextAfterWritingTheSnapshotCopy) {
  UnusedProject p;
  for (const auto& s : subcommands()) {
    SCOPED_TRACE(s.name);
    // The folder "copies" does not exist yet, so the generator has to create it, and each
    // subcommand gets a file of its own there.
    const fs::path copy = p.root / "copies" / (s.name + ".json");
    const auto run = run_engine({s.name, "--project-root", p.root.string(), "--fk-snapshot", p.bare.string(),
                                 "--snapshot-output", copy.string()});
    EXPECT_EQ(run.exit_status, 1);
    // The message must be the only thing on the error stream, with nothing on standard output.
    EXPECT_EQ(run.err, s.bare_error + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(p.root / s.file));
    // The copy exists although planning failed, which fixes the order: the snapshot is written
    // first, so that a user can look at it when no script could be made.
    ASSERT_TRUE(fs::exists(copy));
    // Compared after reading both files, so formatting may differ as long as the content is the
    // same.
    EXPECT_EQ(read_snapshot_file(copy).value(), read_snapshot_file(p.bare).value());
  }
}

TEST(UnusedEntityGenerators, StreamingDropsExactlyTheAtomicOnlyLines) {
  UnusedProject p;
  // The expectation for each subcommand missing from the map below: its two scripts must have the
  // same lines.
  const std::vector<std::string> no_lines;
  // The two empty strings are the blank lines that go together with BEGIN TRAN and COMMIT. Their
  // place in the list does not matter, as both sides are sorted before they are compared.
  const std::vector<std::string> unused_id = {"BEGIN TRAN;", "", "", "COMMIT;"};
  // The indentation is part of each line. The contact script also loses a ROLLBACK, and the
  // account script the three transaction lines of its batch together with the reset of its
  // deleted-accounts counter: without a transaction around them, deletions already made stay made.
  const std::map<std::string, std::vector<std::string>> dropped_by = {
      {"generate-unused-jobgroup-cleanup-sql", unused_id},
      {"generate-unused-address-cleanup-sql", unused_id},
      {"generate-unused-autonumbersequence-cleanup-sql", unused_id},
      {"generate-unused-contact-cleanup-sql", {"BEGIN TRAN;", "", "        ROLLBACK;", "", "COMMIT;"}},
      {"generate-unactive-account-cleanup-sql",
       {"        BEGIN TRAN;", "        IF @@TRANCOUNT > 0 COMMIT;", "        IF @@TRANCOUNT > 0 ROLLBACK;",
        "        SET @actually_deleted_root_accounts = 0;"}},
  };
  for (const auto& s : subcommands()) {
    SCOPED_TRACE(s.name);
    // Index 0 holds the atomic script and index 1 the streaming one, so the loop counter serves as
    // the mode as well.
    std::string scripts[2];
    for (int streaming = 0; streaming < 2; ++streaming) {
      const fs::path out = p.root / (streaming ? "streaming.sql" : "atomic.sql");
      const auto run = run_engine({s.name, "--project-root", p.root.string(), "--fk-snapshot", p.rich.string(),
                                   "--output", out.string(), "--transaction-mode", streaming ? "streaming" : "atomic"});
      ASSERT_EQ(run.exit_status, 0) << run.err;
      scripts[streaming] = read_file(out);
    }
    const auto it = dropped_by.find(s.name);
    // A copy, because it is sorted next and the map's entry is constant.
    auto expected = it == dropped_by.end() ? no_lines : it->second;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dropped_lines(scripts[0], scripts[1]), expected);
  }
  // The account script leaves no ROLLBACK of its own in streaming mode either.
}

TEST(UnusedEntityGenerators, BatchSizesFollowEachBuildersRule) {
  UnusedProject p;
  using Build = Result<CleanupSqlGeneratorReport> (*)(const UnusedJobgroupCleanupSqlGeneratorRequest&);
  // Unset and 0 are different inputs here: unset asks for the builder's default or its fallback,
  // while 0 is a given value that has to be raised.
  struct Case {
    std::string what;
    Build build;
    std::optional<std::uint32_t> delete_size, root_size;
    std::vector<std::string> expected;  // texts the script holds
  };
  const std::string top = "SELECT TOP ({}) ID FROM";
  // The pattern is a run-time string, so fmt needs fmt::runtime to accept it. tops(5000) gives
  // "SELECT TOP (5000) ID FROM".
  const auto tops = [&](std::uint32_t n) { return fmt::format(fmt::runtime(top), n); };
  // The rules behind the rows: 0 becomes 1, and the default is 5000 except for the bond field
  // script with 10000. The program script has one size, taken from root, then delete, then the
  // default: 50 and 200 give 200. The account script's root size follows the delete size, so 0
  // gives 1 for both, but a root size of 25 leaves deletion at 5000. 4294967295 must come through
  // whole, although it does not fit a signed 32-bit integer.
  const std::vector<Case> cases = {
      {"job group default", build_generated_unused_jobgroup_cleanup_sql, std::nullopt, std::nullopt, {tops(5000)}},
      {"job group 0 is 1", build_generated_unused_jobgroup_cleanup_sql, 0, std::nullopt, {tops(1)}},
      {"address passes u32 max",
       build_generated_unused_address_cleanup_sql,
       4294967295u,
       std::nullopt,
       {tops(4294967295u)}},
      {"open balance ignores root", build_generated_unused_openbalance_cleanup_sql, std::nullopt, 7, {tops(5000)}},
      {"bond field default 10000",
       build_generated_unused_bondobligationbffield_cleanup_sql,
       std::nullopt,
       std::nullopt,
       {"DELETE TOP (10000) o FROM", "DELETE TOP (10000) b FROM"}},
      {"bond field 250",
       build_generated_unused_bondobligationbffield_cleanup_sql,
       250,
       std::nullopt,
       {"DELETE TOP (250) o FROM"}},
      {"program root wins",
       build_generated_unused_program_cleanup_sql,
       50,
       200,
       {"DECLARE @program_batch_size int = 200;"}},
      {"program delete alone",
       build_generated_unused_program_cleanup_sql,
       50,
       std::nullopt,
       {"DECLARE @program_batch_size int = 50;"}},
      {"program root 0 is 1",
       build_generated_unused_program_cleanup_sql,
       std::nullopt,
       0,
       {"DECLARE @program_batch_size int = 1;"}},
      {"program default",
       build_generated_unused_program_cleanup_sql,
       std::nullopt,
       std::nullopt,
       {"DECLARE @program_batch_size int = 5000;"}},
      {"clearance 0 is 1", build_generated_unused_sams_clearance_cleanup_sql, 0, 9, {tops(1)}},
      {"renewal default", build_generated_unused_renewalnotice_cleanup_sql, std::nullopt, std::nullopt, {tops(5000)}},
      {"payment plan 3", build_generated_unused_paymentplansummary_cleanup_sql, 3, std::nullopt, {tops(3)}},
      {"contact both",
       build_generated_unused_contact_cleanup_sql,
       7,
       11,
       {"SELECT TOP (11) ID FROM #unused_contact_pending_ids", "DELETE TOP (7) root FROM"}},
      {"contact defaults",
       build_generated_unused_contact_cleanup_sql,
       std::nullopt,
       std::nullopt,
       {"SELECT TOP (5000) ID FROM #unused_contact_pending_ids", "DELETE TOP (5000) root FROM"}},
      {"account root follows delete",
       build_generated_unactive_account_cleanup_sql,
       0,
       std::nullopt,
       {"SELECT TOP (1) CONVERT(decimal(38, 0), a.ID)", "DELETE TOP (1) tgt FROM [dbo].[pc_account]"}},
      {"account root alone",
       build_generated_unactive_account_cleanup_sql,
       std::nullopt,
       25,
       {"SELECT TOP (25) CONVERT(decimal(38, 0), a.ID)", "DELETE TOP (5000) tgt FROM [dbo].[pc_account]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new request for each case, so no batch size carries over from the one before.
    auto r = request_for(p, p.rich);
    r.delete_batch_size = c.delete_size;
    r.root_batch_size = c.root_size;
    const auto report = c.build(r);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    // All cases write to the same out.sql, so the script is read before the next case replaces it.
    const std::string script = read_file(report->output_path);
    for (const auto& text : c.expected) EXPECT_NE(script.find(text), std::string::npos) << text;
  }
}

TEST(UnusedEntityGenerators, FrameRefusalsAndSources) {
  UnusedProject p;
  const std::string name = "generate-unused-jobgroup-cleanup-sql";
  const std::vector<std::string> base = {name, "--project-root", p.root.string(), "--fk-snapshot", p.rich.string()};
  // Works on a copy of the base arguments, so one call's extra options do not reach the next.
  const auto with = [&](std::vector<std::string> extra, const velmora::testing::EngineOptions& options = {}) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return run_engine(args, options);
  };
  velmora::testing::TempDir elsewhere;
  // The folder exists and could be written to; the refusal rests on its lying outside the project
  // root. The file must not appear either.
  const auto outside = with({"--output", (elsewhere / "x.sql").string()});
  EXPECT_EQ(outside.exit_status, 1);
  EXPECT_NE(outside.err.find("outside its confinement root"), std::string::npos) << outside.err;
  EXPECT_FALSE(fs::exists(elsewhere / "x.sql"));

  p.rules("cleanup_rules.toml");  // discoverable, yet an explicit path that is missing wins
  // A path given by the user must not fall back to a rules file that could be discovered: that
  // would run a cleanup under rules other than those asked for.
  const auto missing = with({"--rules", (p.root / "nope.toml").string()});
  EXPECT_EQ(missing.err, "required file was not found: " + (p.root / "nope.toml").string() + "\n");
  // An empty rules file is enough to be taken up: the report names it as the source instead of the
  // built-in defaults.
  p.put("config/zedorizid-cleanup-rules.toml", "");
  const auto found = with({});
  EXPECT_NE(found.out.find("Rules source: " + (p.root / "zedorizid-cleanup-rules.toml").string() + "\n"),
            std::string::npos)
      << found.out;

  // A live collection: the password is only taken when it is valid Unicode.
  p.database(R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=pc;encrypt=true"/>)");
  // No --fk-snapshot, so the generator has to collect live. The client path leads to a file that
  // does not exist, which keeps the test from reaching a server and makes each call fail at some
  // point; what matters is where.
  const auto live = [&](std::string password) {
    return run_engine(
        {name, "--project-root", p.root.string(), "--sql-user", "sa", "--sqlcmd-path", (p.root / "no-sqlcmd").string()},
        {.env = {{"ZEDORIZID_DB_SQL_PASSWORD", password}}});
  };
  constexpr std::string_view no_password =
      "live snapshot generation requires a SQL password when SQL user authentication is selected";
  // The bytes ff and fe cannot occur in UTF-8. Such a password is treated as not given, so the
  // message is the one for a missing password, not a conversion error.
  const auto invalid = live("pa\xff\xfess");
  EXPECT_NE(invalid.err.find(no_password), std::string::npos) << invalid.err;
  const auto valid = live("secret");
  // The valid password gets past that check, and the run then fails for another reason, as the
  // next line requires.
  EXPECT_EQ(valid.err.find(no_password), std::string::npos) << valid.err;
  EXPECT_NE(valid.exit_status, 0);
}

TEST(UnusedIdScript, PicksTheRootAndItsInboundKeysFromTheSnapshot) {
  // Written in upper case while the request asks for "pc_address": the lookup ignores case, but
  // the script must use the snapshot's spelling.
  const auto root = table("PC_Address", 5);
  // The same table name in a second schema. The first in sorted order is taken, and dbo comes
  // before tenant; the key into ARC further down shows that dbo has no priority of its own.
  const auto other_schema = table("pc_address", 6, "tenant");
  const auto child = table("pc_loc]ation", 7);
  // Four keys, of which two count: "Id" matches ID whatever its case and is there twice, "IDX" is
  // another column, and the last column, "Off", belongs to a disabled key.
  DatabaseSchemaSnapshot s{{root, other_schema, child},
                           {key(child, "Addr]ess", root, "Id"), key(child, "Other", root, "IDX"),
                            key(child, "Off", root, "ID", true), key(child, "Addr]ess", root, "Id")}};
  const auto script = render_generated_unused_id_cleanup_sql(
      normalize_snapshot(s), "pc_address", "One-time unused pc_address cleanup", 1, CleanupSqlTransactionMode::atomic);
  ASSERT_TRUE(script.has_value()) << script.error().text();
  // The column Addr]ess and the table pc_loc]ation have their closing brackets doubled at each
  // place. NOT EXISTS keeps an ID from being inserted again when two keys lead to the same root
  // row, which the duplicate key puts to use.
  const std::string used =
      "INSERT INTO #unused_root_used_ids (ID) SELECT DISTINCT CONVERT(decimal(38, 0), child.[Addr]]ess]) FROM "
      "[dbo].[pc_loc]]ation] child WHERE child.[Addr]]ess] IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
      "#unused_root_used_ids used WHERE used.ID = CONVERT(decimal(38, 0), child.[Addr]]ess]));\n";
  EXPECT_NE(script->find(used + used + "\n"), std::string::npos)
      << *script;  // duplicates stay, IDX and disabled do not
  EXPECT_NE(script->find("DELETE root FROM [dbo].[PC_Address] root"), std::string::npos);
  EXPECT_NE(script->find("SELECT TOP (1) ID"), std::string::npos);
  // The rebuild is the last statement and is guarded by the root's object ID, 5 in this snapshot.
  EXPECT_TRUE(
      script->ends_with("IF EXISTS (SELECT 1 FROM sys.indexes WHERE object_id = 5 AND index_id > 0) ALTER INDEX ALL ON "
                        "[dbo].[PC_Address] REBUILD;\n"));

  // An upper-case schema sorts before dbo; only disabled keys is the no-inbound failure.
  const auto upper = table("pc_address", 8, "ARC");
  // Both schemas hold the table, but the only key points at ARC. Choosing dbo would find no
  // inbound key and fail, so success depends on the choice.
  const auto upper_script =
      render_generated_unused_id_cleanup_sql(normalize_snapshot({{root, upper}, {key(child, "A", upper)}}),
                                             "pc_address", "h", 5, CleanupSqlTransactionMode::atomic);
  ASSERT_TRUE(upper_script.has_value());
  EXPECT_NE(upper_script->find("[ARC].[pc_address]"), std::string::npos);
  const auto disabled = render_generated_unused_id_cleanup_sql({{root}, {key(child, "A", root, "ID", true)}},
                                                               "pc_address", "h", 5, CleanupSqlTransactionMode::atomic);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().text(), "table `pc_address` has no inbound ID-based foreign keys in snapshot");
  // The kind of error matters as well as its text: NotApplicable says that the snapshot gives
  // nothing to plan from.
  EXPECT_TRUE(disabled.error().is<VelmoraError::NotApplicable>());
}

TEST(UnusedContactPlan, HandlesOwnedAndSatelliteKeysAndBlocksTheRest) {
  const auto contact = table("pc_contact", 1);
  const auto owned = table("pc_contactaddress", 2);
  const auto satellite = table("pc_contacttag", 3);
  const auto shared_satellite = table("pc_contactnote", 4);
  const auto edge = table("pc_contactedge", 5);
  const auto account = table("pc_accountcontact", 6);
  const auto tail = table("pcx_externalidentifier_ext", 7);
  const auto accounts = table("pc_account", 8);
  const auto note_ref = table("pc_noteref", 9);
  // The keys cover each way of being sorted. The owned table has its key twice and must still be
  // planned once. pc_noteref points at pc_contactnote, which keeps that table from being deleted
  // as a satellite. "Off" is disabled and "Code" does not point at ID, so neither blocks. The last
  // key leads to the account table and not to the contact, which makes its table an account tail.
  DatabaseSchemaSnapshot s{
      {contact, owned, satellite, shared_satellite, edge, account, tail, accounts, note_ref},
      {key(owned, "ContactFK", contact), key(owned, "ContactFK", contact), key(satellite, "ContactID", contact),
       key(shared_satellite, "ContactID", contact), key(note_ref, "Note", shared_satellite),
       key(edge, "OwnerID", contact), key(account, "Contact", contact), key(account, "Off", contact, "ID", true),
       key(account, "Code", contact, "Code"), key(tail, "Account", accounts)}};
  s = normalize_snapshot(s);
  // A minimal entity. The source path is invented from the name, so no file has to exist.
  const auto e = [](std::string name, std::string tbl, std::vector<ForeignKeyMetadata> fks,
                    std::vector<ChildRelationMetadata> rel = {}) {
    EntityMetadata m;
    m.name = std::move(name);
    m.table = std::move(tbl);
    m.source_path = "/m/" + m.name + ".eti";
    m.foreign_keys = std::move(fks);
    m.child_relations = std::move(rel);
    return m;
  };
  // The relation and its target share one name. link_field is the name of a field on the target
  // entity, which may differ from the column: the tag relation says Contact while the column is
  // ContactID.
  const auto array = [](std::string target, std::optional<std::string> field, bool owner) {
    ChildRelationMetadata r;
    r.name = target;
    r.target_entity = target;
    r.link_field = std::move(field);
    r.owner = owner;
    return r;
  };
  // Reached through an edge table and its owner column instead of a link field, so the plan has to
  // take the key pc_contactedge.OwnerID from these two values.
  ChildRelationMetadata edge_relation;
  edge_relation.name = "Edge";
  edge_relation.target_entity = "ContactEdge";
  edge_relation.edge_table = "pc_contactedge";
  edge_relation.owner_column = "OwnerID";
  edge_relation.owner = edge_relation.cascade_delete = edge_relation.single_valued = true;
  const std::vector<EntityMetadata> entities = {
      e("Contact", "pc_contact", {},
        {array("ContactAddress", "ContactFK", true), array("ContactTag", "Contact", false),
         array("ContactNote", "Contact", false), edge_relation}),
      e("ContactAddress", "pc_contactaddress", {}),  // found through the link column alone
      e("ContactTag", "pc_contacttag", {{"Contact", "Contact", "ContactID"}}),
      e("ContactNote", "pc_contactnote", {{"Contact", "Contact", "ContactID"}}),  // referenced: not handled
      e("ContactEdge", "pc_contactedge", {})};
  const auto plan = derive_unused_contact_cleanup_plan(entities, {}, s);
  ASSERT_TRUE(plan.has_value());
  std::vector<std::string> blockers;
  for (const auto& b : plan->blockers) blockers.push_back(b.child_table + "." + b.child_column);
  // pc_contactnote stands here although the contact has an array for it: its rows may still be in
  // use through pc_noteref, so they block the contact instead of going with it.
  EXPECT_EQ(blockers, (std::vector<std::string>{"pc_accountcontact.Contact", "pc_contactnote.ContactID"}));
  std::vector<std::string> deleted;
  for (const auto& d : plan->delete_plan.delete_entries) deleted.push_back(d.table_name);
  // Sorted because this check is about which tables are deleted, not about their order.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"pc_contactaddress", "pc_contactedge", "pc_contacttag"}));
  ASSERT_EQ(plan->account_tail_targets.size(), 1u);
  EXPECT_EQ(plan->account_tail_targets[0].table_name, "pcx_externalidentifier_ext");
  EXPECT_EQ(unused_contact_index_targets(*plan).size(), 5u);  // contact, three handled tables, the tail

  CleanupRuleSet rules;
  // The two names differ only in case and stand for one table, so one row is written, in the
  // spelling that comes first. Its single quote also has to be doubled.
  rules.handled_tables = {"pc_o'x", "PC_O'X"};
  const std::string script = render_unused_contact_cleanup_sql(*plan, unused_contact_index_targets(*plan), rules, 1, 1,
                                                               CleanupSqlTransactionMode::streaming);
  EXPECT_NE(script.find("SELECT N'pc_o''x' WHERE NOT EXISTS"), std::string::npos);
  EXPECT_EQ(script.find("PC_O''X"), std::string::npos);
  EXPECT_EQ(script.find("#fk_edges"), std::string::npos);  // no cycle candidates
  EXPECT_EQ(script.find("ROLLBACK"), std::string::npos);
  velmora::testing::expect_sound_tsql(script, {"pc_contact", "pc_contactaddress", "pc_contacttag"});

  // The contact table in two schemas other than dbo settles nothing.
  DatabaseSchemaSnapshot two{{table("pc_contact", 1, "a"), table("pc_contact", 2, "b")}, {}};
  EXPECT_FALSE(derive_unused_contact_cleanup_plan(entities, {}, two).has_value());
  // One contact table outside dbo is accepted, because then there is nothing to choose between.
  DatabaseSchemaSnapshot one{{table("pc_contact", 1, "a")}, {}};
  EXPECT_TRUE(derive_unused_contact_cleanup_plan(entities, {}, one).has_value());
}

TEST(UnusedContactPlan, CycleCandidatesSwitchToTheRuntimeExpansion) {
  const auto contact = table("pc_contact", 1);
  const auto a = table("pc_cyclea", 2);
  const auto b = table("pc_cycleb", 3);
  // The two tables refer to each other, so neither can be emptied completely before the other and
  // no fixed order of deletion exists.
  DatabaseSchemaSnapshot s{{contact, a, b}, {key(a, "Contact", contact), key(a, "B", b), key(b, "A", a)}};
  EntityMetadata c;
  c.name = "Contact";
  c.table = "pc_contact";
  c.source_path = "/m/Contact.eti";
  ChildRelationMetadata r;
  // emplace returns the new string inside the optional, so the name and the target entity are set
  // in one step.
  r.name = r.target_entity.emplace("CycleA");
  r.link_field = "Contact";
  r.owner = true;
  c.child_relations = {r};
  EntityMetadata ce;
  ce.name = "CycleA";
  ce.table = "pc_cyclea";
  ce.source_path = "/m/CycleA.eti";
  const auto plan = derive_unused_contact_cleanup_plan({c, ce}, {}, normalize_snapshot(s));
  ASSERT_TRUE(plan.has_value());
  // The lines checked below depend on there being candidates, so the test stops here if the plan
  // found none.
  ASSERT_FALSE(plan->delete_plan.cycle_candidates.empty());
  const std::string script = render_unused_contact_cleanup_sql(*plan, unused_contact_index_targets(*plan), {}, 5, 5,
                                                               CleanupSqlTransactionMode::atomic);
  // Taken together these show the run-time form: the script fills a table of edges, repeats its
  // expansion as long as rows are added, and walks the keys with a cursor.
  for (std::string_view line :
       {"IF OBJECT_ID('tempdb..#fk_edges') IS NOT NULL DROP TABLE #fk_edges;", "    DELETE FROM #fk_edges;",
        "    SET @rows = 1;", "        DECLARE fk_cursor CURSOR LOCAL FAST_FORWARD FOR"}) {
    EXPECT_TRUE(has_line(script, line)) << line;
  }
  // The phases worked out beforehand and the run-time expansion exclude each other, so no phase
  // comment may be left.
  EXPECT_EQ(script.find("-- dynamic scope phase"), std::string::npos);
  velmora::testing::expect_sound_tsql(script, {"pc_contact", "pc_cyclea", "pc_cycleb"});
}

TEST(InactiveAccountFragments, QuoteEveryNameInItsOwnForm) {
  // A reference may hold the numeric ID or the public ID. TRY_CONVERT gives NULL instead of an
  // error for a text that is no number, and the NULL test keeps rows without a public ID out of
  // the second comparison.
  EXPECT_EQ(id_or_public_id_match_expression("tgt", "Acc]ount", "refs"),
            "(TRY_CONVERT(decimal(38, 0), tgt.[Acc]]ount]) = refs.ID OR (refs.[PublicID] IS NOT NULL AND "
            "CONVERT(nvarchar(255), tgt.[Acc]]ount]) = refs.[PublicID]))");
  std::string out;
  // Each name has a quote in it, and each must be doubled inside its own N'...' literal. Schema
  // and table share one literal, so here they are not put in brackets.
  emit_unactive_account_branch_context(out, "b'x", "d'bo", "t'ab", "c'ol", "");
  EXPECT_EQ(out,
            "SET @current_branch = N'b''x'; SET @current_table = N'd''bo.t''ab'; SET @current_column = N'c''ol';\n");

  // Counts line breaks: with the optional parts switched off, the number of lines shows that the
  // frame alone was written, without fixing its text.
  const auto frame_only = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  std::string basic;
  emit_account_batch_nullable_or_block_by_temp_ids(basic, "dbo", "pc_t", "Account", "account_tail", false, false,
                                                   false);
  EXPECT_EQ(frame_only(basic), 4);  // the table test, BEGIN, the context line, END;
  std::string contact_basic;
  emit_accountcontact_batch_nullable_or_block_by_temp_ids(
      contact_basic, "[dbo].[pc_accountcontact]", "[dbo].[pc_account]", "dbo", "pc_t", "AC", "x", false, false, false);
  EXPECT_EQ(frame_only(contact_basic), 3);  // no context line
  std::string both;
  // The snapshot is empty, so the result rests on the arguments alone and there are no child
  // tables to delete first.
  emit_resilient_account_batch_detach_or_delete_by_temp_ids(both, DatabaseSchemaSnapshot{}, "dbo", "pc_t", "Account", 9,
                                                            {}, {}, true, true, std::nullopt);
  EXPECT_EQ(frame_only(both), 4);
  std::string block_only;
  // Differs from the call before only in the second flag. The branch then blocks where the column
  // cannot be NULL, and writes no UPDATE that would detach rows.
  emit_resilient_account_batch_detach_or_delete_by_temp_ids(block_only, DatabaseSchemaSnapshot{}, "dbo", "pc_t",
                                                            "Account", 9, {}, {}, true, false, std::nullopt);
  EXPECT_NE(block_only.find("INSERT INTO #unactive_account_branch_blocked_ids (ID) SELECT TOP (0) refs.ID FROM "
                            "#unactive_account_batch_refs refs;"),
            std::string::npos);
  EXPECT_NE(block_only.find("is_nullable = 0)"), std::string::npos);
  EXPECT_EQ(block_only.find("UPDATE TOP"), std::string::npos);
  std::string blocking_then_delete;
  emit_account_batch_nullable_or_block_by_temp_ids(blocking_then_delete, "dbo", "pc_t", "Account", "account_tail",
                                                   false, true, true);
  // The blocked accounts have to be logged before the delete loop starts, so this compares
  // positions and not just presence.
  EXPECT_LT(blocking_then_delete.find("#unactive_account_blocked_log"),
            blocking_then_delete.find("WHILE 1=1 BEGIN DELETE TOP (5000) tgt"));
  // All five fragments are joined, so the check covers each of them and also that one can follow
  // another.
  velmora::testing::expect_sound_tsql(basic + contact_basic + both + block_only + blocking_then_delete, {"pc_t"});
}

TEST(InactiveAccountScript, ChoosesThePolicyLinkAndStopsOnABadKeepList) {
  const auto account = table("pc_account", 1);
  const auto policy = table("pc_policy", 2);
  const auto contacts = table("pc_accountcontact", 3);
  const auto note = table("pc_accountnote", 4);
  const auto doc = table("pc_notedoc", 5);
  // The tables stay the same and only the keys change, so each outcome below is due to the keys
  // passed in.
  const auto render = [&](std::vector<SnapshotForeignKey> keys) {
    return render_generated_unactive_account_cleanup_sql(
        normalize_snapshot({{account, policy, contacts, note, doc}, keys}), 10, 10, CleanupSqlTransactionMode::atomic);
  };
  // Both policy keys are enabled, so the script has to choose: AccountID is the policy link. The
  // note table hangs on the account, and the doc table on the note, which gives a chain two levels
  // deep.
  const auto both = render({key(policy, "Account", account), key(policy, "AccountID", account),
                            key(note, "Account", account), key(doc, "Note", note)});
  ASSERT_TRUE(both.has_value()) << both.error().text();
  EXPECT_TRUE(has_line(*both, "              WHERE p.[AccountID] = a.ID"));
  // The other key from the policy table is an account blocker.
  EXPECT_NE(both->find("SET @current_branch = N'account_blocker'; SET @current_table = N'dbo.pc_policy'; SET "
                       "@current_column = N'Account';"),
            std::string::npos);
  // A deep tail whose only child is a leaf gets the deleting pass alone, its child deleted first.
  const std::string note_context = "SET @current_table = N'dbo.pc_accountnote';";
  // The first and last positions are equal, so the context line is written once: one pass for this
  // table, not a blocking pass and a deleting one.
  EXPECT_EQ(both->find(note_context), both->rfind(note_context));
  // pc_notedoc refers to pc_accountnote, so deleting the note first would break that foreign key.
  EXPECT_LT(both->find("DELETE TOP (10) child FROM [dbo].[pc_notedoc] AS child"),
            both->find("DELETE TOP (10) tgt FROM [dbo].[pc_accountnote] AS tgt"));
  // AccountID is preferred only while its key is enabled. Disabled, it gives way to Account.
  const auto only_account = render({key(policy, "Account", account), key(policy, "AccountID", account, "ID", true)});
  ASSERT_TRUE(only_account.has_value());
  EXPECT_TRUE(has_line(*only_account, "              WHERE p.[Account] = a.ID"));
  // With the only policy key disabled there is no link left. The script cannot tell which accounts
  // have policies, so it must fail rather than treat them all as unused.
  const auto none = render({key(policy, "AccountID", account, "ID", true)});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "pc_policy -> pc_account reference not found in snapshot");
  EXPECT_TRUE(none.error().is<VelmoraError::NotApplicable>());

  // The keep list: the placeholder stays, and an item that does not convert stops before the first batch.
  EXPECT_TRUE(has_line(*both, "DECLARE @keep_account_ids_raw nvarchar(max) = N'<ACCOUNT_IDS>';"));
  const std::size_t stop =
      both->find("RAISERROR (N'the account keep list holds an item that is not an account ID', 16, 1);");
  ASSERT_NE(stop, std::string::npos);
  // The check has to stand before the batch loop: an item dropped unnoticed would leave an account
  // unprotected that the user meant to keep.
  EXPECT_LT(stop, both->find("\nWHILE 1=1\n"));
  EXPECT_LT(stop, both->find("INSERT INTO #unactive_account_keep_ids"));
  // Blank items, as left by a trailing comma, are let through. TRY_CONVERT gives NULL for the rest
  // that are no numbers, and those trigger the error.
  EXPECT_NE(both->find("WHERE LTRIM(RTRIM(value)) <> N'' AND TRY_CONVERT(decimal(38, 0), LTRIM(RTRIM(value))) IS "
                       "NULL)"),
            std::string::npos);
  // No pc_address and no LOA table: neither post-pass is written.
  EXPECT_EQ(both->find("#unactive_account_unused_address"), std::string::npos);
  EXPECT_EQ(both->find("pcx_accountloa_ext cleanup"), std::string::npos);
}

TEST(AccountLoaBlock, WrittenOnlyForAnEnabledSingleColumnAccountKey) {
  const auto account = table("pc_account", 1);
  const auto loa = table("pcx_accountloa_ext", 2);
  const auto policy = table("pc_policy", 3);
  const auto child = table("pcx_loachild_ext", 4);
  struct Case {
    std::string what;
    SnapshotForeignKey account_key;
    bool written;
  };
  // The first key is written "accountloa" and still counts, so the column is matched without
  // regard to case, but "AccountLOAX" shows that the whole name must match. The disabled key and
  // the one with two columns have the right name and are left out for those reasons.
  const std::vector<Case> cases = {
      {"enabled", key(account, "accountloa", loa), true},
      {"disabled", key(account, "AccountLOA", loa, "ID", true), false},
      {"two columns", key(account, "AccountLOA", loa, "ID", false, 2), false},
      {"another column", key(account, "AccountLOAX", loa), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    // Each case keeps the policy and child keys and changes only the account's. 3 is the delete
    // batch size, as the TOP (3) below shows.
    append_generated_unused_accountloa_cleanup_block_if_possible(
        out,
        normalize_snapshot(
            {{account, loa, policy, child}, {c.account_key, key(policy, "LOA", loa), key(child, "LOA", loa)}}),
        3, 4, CleanupSqlTransactionMode::atomic);
    // "If possible" means silence otherwise: no comment, heading or blank line is added when the
    // block does not apply.
    EXPECT_EQ(!out.empty(), c.written);
    if (!c.written) continue;
    // The two other keys into the LOA table are treated differently: a policy that refers to a row
    // keeps it, while rows of pcx_loachild_ext are deleted along with it.
    EXPECT_NE(out.find("      FROM [dbo].[pc_policy] blocker\n      WHERE blocker.[LOA] = root.ID\n"),
              std::string::npos);
    EXPECT_NE(out.find("DELETE TOP (3) tgt FROM [dbo].[pcx_loachild_ext]"), std::string::npos);
    // Holds although the atomic mode was asked for.
    EXPECT_EQ(out.find("ROLLBACK"), std::string::npos);
    velmora::testing::expect_sound_tsql(out, {"pc_account", "pcx_accountloa_ext", "pc_policy", "pcx_loachild_ext"});
  }
  std::string none;
  // Without the LOA table the block is left out without an error, so the account script can call
  // this for any snapshot.
  append_generated_unused_accountloa_cleanup_block_if_possible(none, {{account}, {}}, 3, 4,
                                                               CleanupSqlTransactionMode::atomic);
  EXPECT_EQ(none, "");
}

TEST(GuardedFamilyScripts, KeysAreFoundByTheirObjectIdsAndColumns) {
  UnusedProject p;
  auto snapshot = read_snapshot_file(p.rich).value();
  // A second enabled key from the policy term into the open balance table, on another column:
  // the known list keeps the named one, so the guard would stop the script at run time.
  const auto find = [&](std::string_view name) {
    // Returns a copy, so the table stays valid whatever is done to the snapshot afterwards. The
    // name must exist in the fixture, because the result of the search is used without a test.
    return *std::find_if(snapshot.tables.begin(), snapshot.tables.end(),
                         [&](const SnapshotTable& t) { return t.table_name == name; });
  };
  snapshot.foreign_keys.push_back(key(find("pc_policyterm"), "AOtherBalance", find("pcx_openbalance_ext")));
  // Changes only the case of the column name. The key must still be recognized, and the script has
  // to carry the snapshot's spelling instead of a built-in one.
  for (auto& k : snapshot.foreign_keys) {
    if (k.child_column == "OpenBalance_Ext") k.child_column = "OPENBALANCE_EXT";
  }
  // Normalized again after the changes, since the added key was simply put at the end.
  velmora::testing::write_file_creating_parents(p.root / "s.json",
                                                render_snapshot(normalize_snapshot(snapshot)).value());
  const auto report = build_generated_unused_openbalance_cleanup_sql(request_for(p, p.root / "s.json"));
  ASSERT_TRUE(report.has_value()) << report.error().text();
  const std::string script = read_file(report->output_path);
  // The entry in the list of known keys, with the changed spelling. The guard compares against
  // this list, so it has to name the column as the snapshot does.
  EXPECT_NE(script.find("VALUES (N'dbo.pcx_openbalance_ext', N'dbo.pc_policyterm', N'OPENBALANCE_EXT');"),
            std::string::npos);
  EXPECT_NE(script.find("WHERE pt.[OPENBALANCE_EXT] = ob.ID"), std::string::npos);
  // The additional key must not slip into the known list. Listed there it would count as handled,
  // although no statement looks at that column.
  EXPECT_EQ(script.find("AOtherBalance"), std::string::npos);

  // A disabled renewal key fails the plan.
  auto renewal = read_snapshot_file(p.rich).value();
  for (auto& k : renewal.foreign_keys) {
    // Disables each key going out of this table, so the plan cannot find the one it needs. The
    // tables themselves are still there, which separates this from the bare snapshot.
    if (k.child_table == "pcx_renewalnoticeinfo_ext") k.is_disabled = true;
  }
  velmora::testing::write_file_creating_parents(p.root / "r.json", render_snapshot(renewal).value());
  const auto failed = build_generated_unused_renewalnotice_cleanup_sql(request_for(p, p.root / "r.json"));
  ASSERT_FALSE(failed.has_value());
  // A disabled key counts as no key, so the outcome is of the same kind as for a snapshot without
  // the shape.
  EXPECT_TRUE(failed.error().is<VelmoraError::NotApplicable>());
}

TEST(GuardedFamilyScripts, ALineBreakInARenewalNoticeTableNameIsRefusedBeforeTheOwnershipComment) {
  UnusedProject p;
  auto snapshot = read_snapshot_file(p.rich).value();
  for (auto& t : snapshot.tables) {
    // A line break ends a -- comment, so the rest of such a name would stand on a line of its own
    // in the script, where sqlcmd reads a leading colon as one of its own commands. The end of the
    // name is kept, so the table can still be recognized by it.
    if (t.table_name == "pcx_renewalnoticeschedule_ext") t.table_name = "x\n:!! id_pcx_renewalnoticeschedule_ext";
  }
  for (auto& k : snapshot.foreign_keys) {
    // The parent name is changed in the keys too, so that table and keys still agree and the
    // refusal is due to the name and not to a missing relation.
    if (k.parent_table == "pcx_renewalnoticeschedule_ext") k.parent_table = "x\n:!! id_pcx_renewalnoticeschedule_ext";
  }
  velmora::testing::write_file_creating_parents(p.root / "s.json", render_snapshot(snapshot).value());
  const auto report = build_generated_unused_renewalnotice_cleanup_sql(request_for(p, p.root / "s.json"));
  ASSERT_FALSE(report.has_value());
  // Message and not NotApplicable: the family was found, but its name cannot be written into the
  // script.
  EXPECT_TRUE(report.error().is<VelmoraError::Message>());
  EXPECT_NE(report.error().text().find("table name"), std::string::npos) << report.error().text();
  // The refusal has to come before the output is written, so that no half-finished script is left
  // behind.
  EXPECT_FALSE(fs::exists(p.root / "out.sql"));
}
