// generate-cleanup-sql on the built engine with the fixture project: the report, the goldens at
// their default file names, byte stability, atomic against streaming, the option checks that
// come before anything is read, and the failures that write nothing.

#include "database/generator/retention_generator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/engine_run.hpp"
#include "database/generator/cleanup_project.hpp"
#include "database/generator/golden.hpp"
#include "database/generator/script_checks.hpp"
#include "database/generator/snapshot_loading.hpp"

namespace fs = std::filesystem;
using velmora::testing::CleanupProject;
using velmora::testing::read_file;
using velmora::testing::run_engine;

namespace {

constexpr std::string_view kVcsWarning =
    "VCS refresh is enabled; destructive scripts should still be reviewed before execution.";

// Puts the fixed options first and the case's own after them, so each test lists only what it
// changes.
std::vector<std::string> args(const CleanupProject& p, std::vector<std::string> more) {
  std::vector<std::string> all = {"generate-cleanup-sql", "--project-root", p.root.string(), "--fk-snapshot",
                                  p.snapshot.string()};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Splits the text at newlines and leaves out every line that contains one of the given fragments
// anywhere. A newline at the end adds no empty last line, while blank lines inside the text are
// kept.
std::vector<std::string> lines_without(const std::string& text, const std::vector<std::string>& dropped) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // When no newline is left, end is npos and the length becomes a very large number; substr cuts
    // it at the end of the text, so an unfinished last line is still returned.
    std::string line = text.substr(start, end - start);
    bool drop = false;
    for (const auto& d : dropped) drop = drop || line.find(d) != std::string::npos;
    if (!drop) out.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace

TEST(RetentionCleanupGenerator, WritesItsGoldenAtTheDefaultNameAndPrintsTheReport) {
  CleanupProject p;
  // The rules are picked up from the project root without a --rules option, and the report names
  // the file that was used.
  p.rules("cleanup_rules.toml");
  const auto first = run_engine(args(p, {}));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const fs::path written = p.root / "policyperiod_cleanup_generated.sql";
  EXPECT_EQ(first.out, "Generated cleanup SQL: " + written.string() +
                           "\nRoot table: dbo.pc_policyperiod\nSnapshot source: " + p.snapshot.string() +
                           "\nRules source: " + (p.root / "zedorizid-cleanup-rules.toml").string() + "\nWarnings:\n- " +
                           std::string(kVcsWarning) + "\n");
  EXPECT_EQ(first.err, "");
  const std::string script = read_file(written);
  velmora::testing::expect_golden("policyperiod_cleanup_generated.sql", script);
  velmora::testing::expect_sound_tsql(script);

  const auto second = run_engine(args(p, {}));
  ASSERT_EQ(second.exit_status, 0) << second.err;
  // The second run writes to the same path, so the comparison shows both that overwriting works
  // and that the output is stable.
  EXPECT_EQ(read_file(written), script);

  // Streaming differs only in the transaction frame and the ROLLBACK lines.
  const auto streaming =
      run_engine(args(p, {"--transaction-mode", "streaming", "--output", (p.root / "s.sql").string()}));
  ASSERT_EQ(streaming.exit_status, 0) << streaming.err;
  const std::string streamed = read_file(p.root / "s.sql");
  std::string unframed = script;
  // 13 is the length of the searched text: eleven characters for the statement and two newlines.
  // If the text were missing, find would return npos and erase would throw, which fails the test.
  unframed.erase(unframed.find("BEGIN TRAN;\n\n"), 13);
  // COMMIT and ROLLBACK lines are dropped from the atomic script only. The streamed one is
  // compared whole, so a COMMIT line left in it would break the equality.
  EXPECT_EQ(lines_without(unframed, {"COMMIT;", "ROLLBACK;"}), lines_without(streamed, {}));
  EXPECT_EQ(streamed.find("ROLLBACK;"), std::string::npos);
  EXPECT_NE(script.find("BEGIN TRAN;\n"), std::string::npos);
}

// Turns on many options at once, so their parts meet in one script. This combination needs
// streaming mode, because disabling the root indexes is refused without it.
TEST(RetentionCleanupGenerator, TheFamilyModeWithEveryPassAndTheShrinkMatchesItsGolden) {
  CleanupProject p;
  const auto run =
      run_engine(args(p, {"--full-policy-family-keep-latest-per-business-unit", "--full-policy-family-cleanup",
                          "--cleanup-unused-accounts", "--cleanup-unused-organizations", "--cleanup-unused-users",
                          "--shrink-database-at-end", "--transaction-mode", "streaming",
                          "--effdated-disable-root-nonclustered-indexes", "--descendant-heavy-threshold", "500",
                          "--delete-batch-size", "0", "--root-batch-size", "250", "--retention-days", "90"}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Compares only the first line of the report, which names the output; the keep-latest mode has a
  // default file name of its own.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "Generated cleanup SQL: " +
                (p.root / "policy_family_cleanup_keep_latest_per_business_unit_generated.sql").string());
  // No rules file was placed in this project, so the engine falls back to its built-in rules and
  // says so.
  EXPECT_EQ(run.out.find("Rules source: built-in defaults\n") != std::string::npos, true) << run.out;
  const std::string script = read_file(p.root / "policy_family_cleanup_keep_latest_per_business_unit_generated.sql");
  velmora::testing::expect_golden("policy_family_cleanup_keep_latest_per_business_unit_generated.sql", script);
  velmora::testing::expect_sound_tsql(script);
  // The batch size of 0 from the command line shows up as 1 in the script.
  EXPECT_NE(script.find("DELETE TOP (1) "), std::string::npos);
  // None of the options passed above has this value, so it does not come straight from the command
  // line.
  EXPECT_NE(script.find("CAST(100000 AS bigint)"), std::string::npos);
  EXPECT_TRUE(script.ends_with("    DEALLOCATE shrink_cursor;\nEND;\n"));
}

// The default file name follows the root entity, in lower case, so Note gives
// note_cleanup_generated.sql.
TEST(RetentionCleanupGenerator, ARootOtherThanThePolicyPeriodHasNoFamilyNorJobParts) {
  CleanupProject p;
  const fs::path copy = p.root / "copy.json";
  const auto run = run_engine(args(p, {"--root-entity", "Note", "--snapshot-output", copy.string()}));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string script = read_file(p.root / "note_cleanup_generated.sql");
  velmora::testing::expect_golden("note_cleanup_generated.sql", script);
  velmora::testing::expect_sound_tsql(script);
  const auto copied = velmora::database::generator::read_snapshot_file(copy);
  ASSERT_TRUE(copied.has_value());
  // The copy is read back and compared as a snapshot and not as bytes, so a difference in
  // formatting alone would not fail the test.
  EXPECT_EQ(*copied, velmora::database::generator::read_snapshot_file(p.snapshot).value());
}

TEST(RetentionCleanupGenerator, RefusalsComeFirstAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool bare_project = false;  // nothing but the command line is valid
    // Removes the User entity's metadata before the run, so that no plan for unused users can be
    // derived.
    bool without_user = false;
  };
  const Case cases[] = {
      {{"--retention-days", "1", "--retention-months", "1"},
       "use either --retention-days or --retention-months, not both",
       true},
      {{"--effdated-disable-root-nonclustered-indexes"},
       "effdated root index strategy requires streaming transaction mode",
       true},
      {{"--cleanup-unused-users"},
       "unused-user cleanup was requested, but no safe user cleanup plan could be derived",
       false,
       true},
      {{"--root-entity", "Note", "--full-policy-family-cleanup"},
       "full policy-family cleanup mode requires a PolicyPeriod root with a derivable Policy family plan"},
      {{"--root-entity", "User"},
       "cleanup root entity `User` does not expose a timestamp column; pass --root-timestamp-column"},
  };
  for (const auto& c : cases) {
    CleanupProject p;
    // Deleting the project shows that the option check needs no file: if anything were read first,
    // the error would be about a missing path instead.
    if (c.bare_project) fs::remove_all(p.root);
    if (c.without_user) fs::remove(p.root / "modules/configuration/config/metadata/entity/User.eti");
    const auto run = run_engine(args(p, c.args));
    EXPECT_NE(run.exit_status, 0) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // A refused run must not print even the start of the report, since that would announce a
    // script that was never written.
    EXPECT_EQ(run.out, "");
    // The project may have been deleted above, and iterating over a missing directory would throw.
    // Only the top level is searched, which is where the scripts go by default.
    if (fs::exists(p.root)) {
      for (const auto& entry : fs::directory_iterator(p.root)) {
        EXPECT_NE(entry.path().extension(), ".sql") << entry.path();
      }
    }
  }

  CleanupProject p;
  p.rules("cleanup_rules.toml");
  // A usable rules file lies in the project root, yet the path given by name does not exist. The
  // run must fail instead of quietly using the other file, as the rules decide what gets deleted.
  const auto missing = run_engine(args(p, {"--rules", (p.root / "absent.toml").string()}));
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_NE(missing.err.find("required file was not found: " + (p.root / "absent.toml").string()), std::string::npos)
      << missing.err;
  EXPECT_FALSE(fs::exists(p.root / "policyperiod_cleanup_generated.sql"));
}
