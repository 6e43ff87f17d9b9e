// Tables of the database, SQL bundle, SQL apply and cleanup generator subcommands: each command's
// options in record order with kind, presence, default and environment fallback, and the
// conventions these tables follow (no help texts, no hidden options, no relations).

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cli/definition.hpp"
#include "cli/records.hpp"
#include "cli_test_support.hpp"

namespace velmora::cli {
namespace {

using test_support::first_line;
using test_support::kind_name;
using testing::ScopedEnv;

// One field as "id kind presence", with "=default", "<ENV" and "{a|b}" where they apply.
std::string describe(const Option& o) {
  // Produces, for example, "transaction_mode enum =atomic {atomic|streaming}" for a defaulted
  // enumeration and "sqlcmd_path path opt <ZEDORIZID_SQLCMD_PATH" for an optional path with a
  // fallback. The expected strings below are compared with this text character by character, so a
  // change in spacing or order here means changing them too.
  std::string out = std::string(o.id) + " " + std::string(kind_name(o.kind));
  // A flag prints no presence word, so "pretty flag" is its full text. Its presence is checked
  // separately in FollowTheFamilyConventions.
  if (o.kind != ValueKind::flag) {
    switch (o.presence) {
      case Presence::optional:
        out += " opt";
        break;
      case Presence::required:
        out += " req";
        break;
      case Presence::defaulted:
        // The default value stands in place of a presence word. A default set on an option with
        // another presence would not show up here; the conventions test catches that case.
        out += " =" + std::string(o.default_value);
        break;
      case Presence::list:
        out += " list";
        break;
    }
  }
  // Environment and choices are printed for whatever kind has them, flags included, so a stray
  // fallback or choice list changes the text and fails the comparison.
  if (!o.env.empty()) out += " <" + std::string(o.env);
  if (!o.choices.empty()) {
    out += " {";
    // The separator goes before each choice but the first, which gives "mini|nano" with no
    // trailing bar.
    for (size_t i = 0; i < o.choices.size(); ++i) out += (i ? "|" : "") + std::string(o.choices[i]);
    out += "}";
  }
  return out;
}

// Ends each option with "; ", the last one too. That is why the fragments below carry a trailing
// "; " and can be joined by plain concatenation. Options are taken in table order, so moving one
// within a command changes the result.
std::string describe(const Command& c) {
  std::string out;
  for (const auto& o : c.options) out += describe(o) + "; ";
  return out;
}

// Kept apart from the user fragment because check-database-access, plan-sql-bundle and
// apply-sql-bundle list other options between the two.
const std::string kSqlcmd = "sqlcmd_path path opt <ZEDORIZID_SQLCMD_PATH; ";
const std::string kSqlUser = "sql_user text opt <ZEDORIZID_DB_SQL_USER; ";
// Required and without a default, so a command using this fragment refuses a line that leaves out
// --bundle.
const std::string kBundle = "bundle enum req {mini|nano}; ";
// The order of the choices counts twice: it is part of the compared text, and it is the order the
// parser's "possible values" message lists them in.
const std::string kMode = "transaction_mode enum =atomic {atomic|streaming}; ";
const std::string kFiles =
    "project_root path req; output path opt; rules path opt; fk_snapshot path opt; snapshot_output path opt; ";
const std::string kBatches = "delete_batch_size u32 opt; root_batch_size u32 opt; ";
// Built from the two fragments above it. Namespace-scope strings in one source file are
// initialized in order of definition, so this line must stay below them or it would join strings
// that are not yet constructed.
const std::string kConnection = kSqlcmd + kSqlUser + "trusted_connection flag; ";
const std::string kRootEntity = "root_entity text =PolicyPeriod; ";
// The complete option list of the generators that add nothing of their own. It likewise has to
// follow its four parts. A change to one part alters the expectation for each command built on it.
const std::string kCleanupFieldSet = kFiles + kBatches + kMode + kConnection;
// Shared by generate-cleanup-sql and generate-cleanup-index-maintenance-sql, where these flags
// come last.
const std::string kUnusedFlags =
    "cleanup_unused_accounts flag; cleanup_unused_organizations flag; "
    "cleanup_unused_users flag; ";

// The records of the family, field by field in order.
const std::map<std::string, std::pair<std::string, std::string>>& expected_records() {
  // Maps a command name to its record name and its describe() text. Being a function-local static,
  // it is built on the first call, after the namespace-scope fragments are ready when a test makes
  // that call. The map sorts by name, so it says nothing of the commands' own order;
  // SitInTheTreeInHelpOrder covers that.
  static const std::map<std::string, std::pair<std::string, std::string>> records = {
      {"generate-schema-snapshot",
       {"GenerateSchemaSnapshot",
        "project_root path req; application_name text req; env text opt; "
        "output path req; " +
            kConnection}},
      {"check-database-access",
       {"CheckDatabaseAccess", "project_root path req; application_name text req; env text req; " + kSqlcmd +
                                   "java_path path opt; h2_jar_path path opt; " + kSqlUser +
                                   "trusted_connection flag; pretty flag; "}},
      {"generate-sql-server-bundle",
       {"GenerateSqlServerBundle", "project_root path req; fk_snapshot path req; " + kBundle + "pretty flag; "}},
      {"generate-h2-sql-bundle",
       {"GenerateH2SqlBundle", "project_root path req; application_name text req; env text req; " + kBundle +
                                   "java_path path opt; h2_jar_path path opt; pretty flag; "}},
      {"plan-sql-bundle",
       {"PlanSqlBundle", "project_root path req; application_name text req; env text req; " + kBundle +
                             "state_dir path opt; " + kSqlcmd + "java_path path opt; h2_jar_path path opt; " +
                             kSqlUser + "trusted_connection flag; allow_remote_target flag; pretty flag; "}},
      {"apply-sql-bundle",
       {"ApplySqlBundle", "project_root path req; application_name text req; env text req; " + kBundle +
                              "state_dir path opt; " + kSqlcmd + "java_path path opt; h2_jar_path path opt; " +
                              kSqlUser +
                              "trusted_connection flag; approval_digest text req; allow_remote_target flag; "
                              "pretty flag; "}},
      {"sql-apply-status",
       {"SqlApplyStatus", "project_root path req; " + kBundle + "state_dir path opt; pretty flag; "}},
      {"cancel-sql-apply",
       {"CancelSqlApply", "project_root path req; " + kBundle + "state_dir path opt; pretty flag; "}},
      {"generate-cleanup-sql",
       {"GenerateCleanupSql",
        kFiles + kRootEntity + "root_timestamp_column text opt; retention_days u32 opt; retention_months u32 opt; " +
            kBatches + kMode + kConnection +
            "effdated_heavy_threshold u64 opt; descendant_heavy_threshold u64 opt; "
            "effdated_disable_root_nonclustered_indexes flag; full_policy_family_cleanup flag; "
            "full_policy_family_keep_latest_per_business_unit flag; skip_orphan_effdated_cleanup flag; "
            "cleanup_orphan_retireables flag; shrink_database_at_end flag; " +
            kUnusedFlags}},
      {"generate-orphan-effdated-cleanup-sql",
       {"GenerateOrphanEffdatedCleanupSql", kFiles + kRootEntity + kBatches + kMode + kConnection +
                                                "effdated_heavy_threshold u64 opt; descendant_heavy_threshold u64 opt; "
                                                "effdated_disable_root_nonclustered_indexes flag; "}},
      {"generate-orphan-retireable-cleanup-sql",
       {"GenerateOrphanRetireableCleanupSql",
        kFiles + kRootEntity + kBatches + kMode + kConnection + "descendant_heavy_threshold u64 opt; "}},
      {"generate-external-artifact-cleanup-sql", {"GenerateExternalArtifactCleanupSql", kCleanupFieldSet}},
      {"generate-unused-autonumbersequence-cleanup-sql",
       {"GenerateUnusedAutonumbersequenceCleanupSql", kCleanupFieldSet}},
      {"generate-unused-address-cleanup-sql", {"GenerateUnusedAddressCleanupSql", kCleanupFieldSet}},
      {"generate-unused-jobgroup-cleanup-sql", {"GenerateUnusedJobgroupCleanupSql", kCleanupFieldSet}},
      {"generate-unused-open-balance-cleanup-sql", {"GenerateUnusedOpenBalanceCleanupSql", kCleanupFieldSet}},
      {"generate-unused-payment-plan-summary-cleanup-sql",
       {"GenerateUnusedPaymentPlanSummaryCleanupSql", kCleanupFieldSet}},
      {"generate-unused-renewal-notice-cleanup-sql", {"GenerateUnusedRenewalNoticeCleanupSql", kCleanupFieldSet}},
      {"generate-unused-sams-clearance-cleanup-sql", {"GenerateUnusedSamsClearanceCleanupSql", kCleanupFieldSet}},
      {"generate-unused-program-cleanup-sql", {"GenerateUnusedProgramCleanupSql", kCleanupFieldSet}},
      {"generate-unused-bond-obligation-bf-field-cleanup-sql",
       {"GenerateUnusedBondObligationBFFieldCleanupSql", kCleanupFieldSet}},
      {"generate-unused-contact-cleanup-sql", {"GenerateUnusedContactCleanupSql", kCleanupFieldSet}},
      {"generate-unactive-account-cleanup-sql", {"GenerateUnactiveAccountCleanupSql", kCleanupFieldSet}},
      {"generate-most-popular-accounts-sql",
       {"GenerateMostPopularAccountsSql", "project_root path req; output path opt; "}},
      {"generate-cleanup-index-maintenance-sql",
       {"GenerateCleanupIndexMaintenanceSql",
        kFiles + kRootEntity +
            "rebuild_min_used_mb u64 opt; rebuild_min_fragmentation_percent u32 opt; "
            "rebuild_skip_recent_hours u32 opt; compression flag; all_tables flag; " +
            kUnusedFlags}},
  };
  return records;
}

// Equal sizes, a successful lookup for each command and no repeated name together prove that the
// two sets of names are the same. A new command therefore needs an entry in expected_records()
// before this passes.
TEST(DatabaseAndSqlTables, EveryCommandMatchesItsRecordFieldForField) {
  const auto commands = database_and_sql_commands();
  const auto& expected = expected_records();
  ASSERT_EQ(commands.size(), expected.size());
  std::set<std::string> seen;
  for (const auto& c : commands) {
    SCOPED_TRACE(std::string(c.name));
    auto it = expected.find(std::string(c.name));
    // Must be fatal, because the iterator is dereferenced below and end() may not be.
    ASSERT_NE(it, expected.end());
    // Needed beside the size check: with one command listed twice and another absent, the count
    // would still match and each lookup would succeed.
    EXPECT_TRUE(seen.insert(std::string(c.name)).second) << "listed twice";
    EXPECT_EQ(c.record, it->second.first);
    // A single string comparison covers the number of options, their order and the fields that
    // describe() prints. Fields it leaves out, such as help and hidden, are left to the next test.
    EXPECT_EQ(describe(c), it->second.second);
  }
}

TEST(DatabaseAndSqlTables, FollowTheFamilyConventions) {
  for (const auto& c : database_and_sql_commands()) {
    SCOPED_TRACE(std::string(c.name));
    // One about line, no per-option help, nothing hidden, no relations, no positional, no groups.
    EXPECT_FALSE(c.about.empty());
    // The help test relies on this: it expects the about text, one blank line and then "Usage: ".
    EXPECT_EQ(c.about.find('\n'), std::string_view::npos);
    EXPECT_FALSE(c.hidden);
    // With no relations in the tables, the parser itself refuses no combination of options. So
    // --retention-days and --retention-months pass together in the parsing cases below.
    EXPECT_TRUE(c.relations.empty());
    EXPECT_FALSE(c.positional.has_value());
    EXPECT_TRUE(c.subcommands.empty());
    std::set<std::string_view> ids;
    for (const auto& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      // insert() reports false for an id already in the set. Ids are also the keys by which the
      // parsed record is read, as in r.path("project_root"), so two options of a command can't
      // share one.
      EXPECT_TRUE(ids.insert(o.id).second) << "duplicate id";
      // Long names and value names come from the id; no option here departs from that.
      EXPECT_TRUE(o.long_name.empty());
      EXPECT_TRUE(o.value_name.empty());
      EXPECT_TRUE(o.help.empty());
      EXPECT_FALSE(o.hidden);
      EXPECT_FALSE(o.global);
      // Limits ids to lowercase ASCII letters, digits and underscores. Replacing '_' with '-' is
      // then enough to get the long option name, which is what minimal_line() does.
      EXPECT_TRUE(std::all_of(o.id.begin(), o.id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      }));
      // Comparing the two conditions checks both directions: an enumeration must have choices, and
      // an option of another kind must have none.
      EXPECT_EQ(o.kind == ValueKind::enumeration, !o.choices.empty());
      // Also two-way. A default on an option that isn't marked defaulted is invisible in
      // describe(), so it would get past the record comparison and fail here.
      EXPECT_EQ(o.presence == Presence::defaulted, !o.default_value.empty());
      if (o.kind == ValueKind::flag) {
        // Fills the gap left by describe(), which skips the presence of a flag.
        EXPECT_EQ(o.presence, Presence::optional);
      }
    }
  }
}

// Takes the slice of the top-level names between the family's first and last command, then
// compares it with the family's commands in the order the tree holds them.
TEST(DatabaseAndSqlTables, SitInTheTreeInHelpOrder) {
  const Command tree = command_tree();
  const auto& names = top_level_command_names();
  auto first = std::find(names.begin(), names.end(), "generate-schema-snapshot");
  auto last = std::find(names.begin(), names.end(), "generate-cleanup-index-maintenance-sql");
  // Both lookups must succeed before the slice is built, since stepping past end() with last + 1
  // is undefined.
  ASSERT_NE(first, names.end());
  ASSERT_NE(last, names.end());
  // A range excludes its end, so last + 1 keeps the last command in the slice.
  std::vector<std::string_view> expected(first, last + 1);
  EXPECT_EQ(expected.size(), expected_records().size());

  std::vector<std::string_view> in_tree;
  for (const auto& c : tree.subcommands) {
    // Picks out family members only, in tree order. A foreign name inside the slice above could
    // never appear in this list, so the final comparison would fail on it.
    if (expected_records().count(std::string(c.name))) in_tree.push_back(c.name);
  }
  EXPECT_EQ(in_tree, expected);
}

// Parsing through the whole tree, with the environment fallbacks read as the engine reads them.

using Args = std::vector<std::string>;

// Yields either the parsed Cli or a CliError. A request for help also arrives as an error, told
// apart by exit status 0 where a refused line has 2.
std::expected<Cli, CliError> parse(Args args) { return test_support::parse_engine_line(std::move(args)); }

// The shortest command line `c` accepts: its name and a value for each required option.
Args minimal_line(const Command& c) {
  Args out = {std::string(c.name)};
  for (const auto& o : c.options) {
    // Optional and defaulted options may be left out, so what remains are the options whose
    // absence the parser refuses.
    if (o.presence != Presence::required) continue;
    out.push_back("--" + std::string(o.id));
    // Works on the element just added: "--application_name" becomes "--application-name". The
    // value is pushed afterwards, so it is not touched.
    std::replace(out.back().begin(), out.back().end(), '_', '-');
    // The first choice is always a valid value, and "x" will do for text. A number would not parse
    // from "x", so a required numeric option would need its own branch; the required options in
    // these tables are paths, texts and enumerations. For plan-sql-bundle the result is
    // --project-root /p --application-name x --env x --bundle mini.
    out.push_back(o.kind == ValueKind::enumeration ? std::string(o.choices.front())
                  : o.kind == ValueKind::path      ? "/p"
                                                   : "x");
  }
  return out;
}

struct Case {
  Args args;
  std::string refusal;  // empty: accepted; else a piece of the error's first line
};

TEST(DatabaseAndSqlParsing, AcceptsAndRefusesCommandLines) {
  // The environment must not lend a value here.
  ScopedEnv no_sqlcmd("ZEDORIZID_SQLCMD_PATH", nullptr);
  // nullptr rather than an empty string, because a variable that is set but empty still supplies a
  // value: an empty user is accepted and an empty sqlcmd path is refused.
  ScopedEnv no_user("ZEDORIZID_DB_SQL_USER", nullptr);
  // A row appends the option right after this prefix, so it passes only if that option is the
  // first one reported missing.
  const std::string missing = "the following required arguments were not provided: ";
  // The quote opened here is closed by the rows, as in "--rules'", so the match covers the whole
  // option name and not just its beginning.
  const std::string unexpected = "unexpected argument '";
  const std::string modes = "[possible values: atomic, streaming]";
  // The two options required by the snapshot, access check, H2 bundle, plan and apply commands
  // alike. Rows built on them can then test one further missing or unknown option at a time.
  const Args app = {"--project-root", "/p", "--application-name", "App"};
  // Puts the command name first, the shared options next and the row's own arguments last, so the
  // name is always the first argument.
  auto with_app = [&](std::string name, Args tail) {
    Args out = {std::move(name)};
    out.insert(out.end(), app.begin(), app.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Stands for the generators that use the plain cleanup option set. The line is already complete,
  // so a refusal of an extended copy comes from the added arguments.
  const Args address = {"generate-unused-address-cleanup-sql", "--project-root", "/p"};
  auto address_with = [&](Args tail) {
    Args out = address;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Several rows work in pairs around a limit: 4294967295 fits a u32 and 4294967296 does not, and
  // likewise 18446744073709551615 and its successor for a u64. Zero is accepted as a batch size.
  // An empty value is refused for a path such as --output but accepted for a text such as
  // --sql-user. Choices are matched case-sensitively and in full, and a flag takes no attached
  // value.
  const std::vector<Case> cases = {
      // Schema snapshot and access check: the environment is optional only for the snapshot.
      {with_app("generate-schema-snapshot", {"--output", "s.json"}), ""},
      {with_app("generate-schema-snapshot", {}), missing + "--output <OUTPUT>"},
      {with_app("check-database-access", {}), missing + "--env <ENV>"},
      {with_app("check-database-access", {"--env", "dev", "--h2-jar-path", "/h2.jar", "--pretty"}), ""},
      {with_app("check-database-access", {"--env", "dev", "--java-path", ""}),
       "a value is required for '--java-path <JAVA_PATH>' but none was supplied"},
      // Bundles: two exact words; the SQL Server bundle takes no connection options.
      {{"generate-sql-server-bundle", "--project-root", "/p", "--fk-snapshot", "/s.json", "--bundle", "nano"}, ""},
      {{"generate-sql-server-bundle", "--project-root", "/p", "--fk-snapshot", "/s.json", "--bundle", "Mini"},
       "invalid value 'Mini' for '--bundle <BUNDLE>'\n  [possible values: mini, nano]"},
      {{"generate-sql-server-bundle", "--project-root", "/p", "--fk-snapshot", "/s.json", "--bundle", "full"},
       "[possible values: mini, nano]"},
      {{"generate-sql-server-bundle", "--project-root", "/p", "--bundle", "mini"}, missing + "--fk-snapshot"},
      {{"generate-sql-server-bundle", "--project-root", "/p", "--fk-snapshot", "/s", "--bundle", "mini", "--sql-user",
        "sa"},
       unexpected + "--sql-user'"},
      {with_app("generate-h2-sql-bundle", {"--env", "dev"}), missing + "--bundle <BUNDLE>"},
      {with_app("generate-h2-sql-bundle", {"--env", "dev", "--bundle", "mini", "--java-path", "/j"}), ""},
      // SQL apply: the digest's form and the state root's are the feature's to judge.
      {with_app("plan-sql-bundle", {"--env", "dev", "--bundle", "mini", "--allow-remote-target"}), ""},
      {with_app("plan-sql-bundle", {"--bundle", "mini"}), missing + "--env <ENV>"},
      {with_app("plan-sql-bundle", {"--env", "dev", "--bundle", "mini", "--approval-digest", "ab"}),
       unexpected + "--approval-digest'"},
      {with_app("apply-sql-bundle", {"--env", "dev", "--bundle", "mini"}), missing + "--approval-digest"},
      {with_app("apply-sql-bundle",
                {"--env", "dev", "--bundle", "mini", "--approval-digest", "ABC", "--state-dir", "relative/state"}),
       ""},
      {{"sql-apply-status", "--project-root", "/p", "--bundle", "nano"}, ""},
      {{"sql-apply-status", "--project-root", "/p"}, missing + "--bundle <BUNDLE>"},
      {{"cancel-sql-apply", "--project-root", "/p", "--bundle", "mini", "--pretty", "--pretty"},
       "cannot be used multiple times"},
      {{"cancel-sql-apply", "--project-root", "/p", "--bundle", "mini", "--application-name", "App"},
       unexpected + "--application-name'"},
      // The generator option set.
      {address, ""},
      {address_with({"--transaction-mode", "streaming"}), ""},
      {address_with({"--transaction-mode", "stream"}), modes},
      {address_with({"--transaction-mode", "Atomic"}), modes},
      {address_with({"--delete-batch-size", "0", "--root-batch-size", "4294967295"}), ""},
      {address_with({"--delete-batch-size", "4294967296"}), "0..=4294967295"},
      {address_with({"--root-batch-size=-1"}), "invalid value '-1'"},
      {address_with({"--delete-batch-size", "5k"}), "invalid value '5k'"},
      {address_with({"--root-entity", "Account"}), unexpected + "--root-entity'"},
      {address_with({"--trusted-connection=false"}), "--trusted-connection"},
      {address_with({"--output", ""}), "a value is required for '--output <OUTPUT>'"},
      {address_with({"--sql-user", ""}), ""},
      {{"generate-unused-address-cleanup-sql"}, missing + "--project-root <PROJECT_ROOT>"},
      // Retention and index strategy conflicts are the command's to refuse, after parsing.
      {{"generate-cleanup-sql", "--project-root", "/p", "--retention-days", "30", "--retention-months", "2",
        "--effdated-disable-root-nonclustered-indexes"},
       ""},
      {{"generate-cleanup-sql", "--project-root", "/p", "--effdated-heavy-threshold", "18446744073709551615"}, ""},
      {{"generate-cleanup-sql", "--project-root", "/p", "--effdated-heavy-threshold", "18446744073709551616"},
       "0..=18446744073709551615"},
      {{"generate-orphan-retireable-cleanup-sql", "--project-root", "/p", "--effdated-heavy-threshold", "1"},
       unexpected + "--effdated-heavy-threshold'"},
      {{"generate-orphan-effdated-cleanup-sql", "--project-root", "/p", "--retention-days", "1"},
       unexpected + "--retention-days'"},
      // The two generators outside the option set.
      {{"generate-most-popular-accounts-sql", "--project-root", "/p", "--output", "top.sql"}, ""},
      {{"generate-most-popular-accounts-sql", "--project-root", "/p", "--fk-snapshot", "/s"},
       unexpected + "--fk-snapshot'"},
      {{"generate-most-popular-accounts-sql", "--project-root", "/p", "--rules", "/r"}, unexpected + "--rules'"},
      {{"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--rebuild-min-fragmentation-percent", "0",
        "--all-tables", "--cleanup-unused-users", "--compression"},
       ""},
      {{"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--rebuild-skip-recent-hours", "4294967296"},
       "0..=4294967295"},
      {{"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--transaction-mode", "atomic"},
       unexpected + "--transaction-mode'"},
      {{"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--delete-batch-size", "1"},
       unexpected + "--delete-batch-size'"},
      {{"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--sqlcmd-path", "/s"},
       unexpected + "--sqlcmd-path'"},
      {{"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--all-tables=true"}, "--all-tables"},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    if (c.refusal.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is read only when the
      // result really holds an error. Calling it on a successful result would be undefined.
      EXPECT_TRUE(cli) << ::testing::PrintToString(c.args) << "\n" << cli.error().rendered();
      continue;
    }
    // Fatal, since the checks below read error(). It ends the test at the first line wrongly
    // accepted, whereas a line wrongly refused above lets the remaining rows run.
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().exit_status(), 2);
    EXPECT_TRUE(first_line(cli.error()).starts_with("error: ")) << cli.error().rendered();
    // Searches the whole rendered message, not just its first line, so a piece may span a line
    // break, as it does in the 'Mini' row.
    EXPECT_NE(cli.error().rendered().find(c.refusal), std::string::npos) << ::testing::PrintToString(c.args) << "\n"
                                                                         << cli.error().rendered();
  }
}

TEST(DatabaseAndSqlParsing, RecordsHoldTypedValuesAndDefaults) {
  ScopedEnv no_sqlcmd("ZEDORIZID_SQLCMD_PATH", nullptr);
  ScopedEnv no_user("ZEDORIZID_DB_SQL_USER", nullptr);

  // Every member of the option set parses from the project root alone, to atomic and nothing else.
  for (const auto& member : {"generate-external-artifact-cleanup-sql", "generate-unused-address-cleanup-sql",
                             "generate-unactive-account-cleanup-sql"}) {
    auto cli = parse({member, "--project-root", "/p"});
    ASSERT_TRUE(cli) << member << "\n" << cli.error().rendered();
    const Commands& r = cli->command;
    EXPECT_EQ(r.path("project_root"), "/p");
    // The default reaches the record as if it had been given, so code that reads the mode needs no
    // fallback of its own.
    EXPECT_EQ(r.enumeration("transaction_mode"), "atomic");
    for (auto id : {"output", "rules", "fk_snapshot", "snapshot_output", "delete_batch_size", "root_batch_size",
                    "sqlcmd_path", "sql_user"}) {
      // has() is false for an option that was neither given nor defaulted. With either connection
      // variable set, sqlcmd_path or sql_user would be present, which is why both are cleared at
      // the top.
      EXPECT_FALSE(r.has(id)) << member << " " << id;
    }
    EXPECT_FALSE(r.flag("trusted_connection"));
  }

  // Mixes the "=" form with separate values and gives edge values on purpose: zero, the largest
  // u64 and an empty text must each come through as given.
  auto cleanup = parse({"generate-cleanup-sql", "--project-root", "/p", "--transaction-mode=streaming",
                        "--delete-batch-size", "0", "--retention-months", "2", "--shrink-database-at-end",
                        "--descendant-heavy-threshold", "18446744073709551615", "--root-timestamp-column", ""});
  ASSERT_TRUE(cleanup) << cleanup.error().rendered();
  const Commands& c = cleanup->command;
  EXPECT_EQ(c.record, "GenerateCleanupSql");
  EXPECT_EQ(c.text("root_entity"), "PolicyPeriod");
  // An empty text is a present value, distinct from an absent option, so the optional holds "".
  EXPECT_EQ(*c.optional_text("root_timestamp_column"), "");
  EXPECT_EQ(c.enumeration("transaction_mode"), "streaming");
  // Comparing the optional itself with 0u tells zero from absent: an empty optional would not be
  // equal.
  EXPECT_EQ(c.optional_number("delete_batch_size"), 0u);
  EXPECT_EQ(c.optional_number("retention_months"), 2u);
  // Giving months leaves days absent; neither option implies a value for the other.
  EXPECT_FALSE(c.optional_number("retention_days"));
  EXPECT_FALSE(c.optional_number("effdated_heavy_threshold"));
  // The largest 64-bit value must survive exactly. Narrowing to 32 bits or passing through a
  // double on the way would change it.
  EXPECT_EQ(c.optional_number("descendant_heavy_threshold"), 18446744073709551615u);
  EXPECT_TRUE(c.flag("shrink_database_at_end"));
  EXPECT_FALSE(c.flag("cleanup_unused_users"));

  auto index = parse({"generate-cleanup-index-maintenance-sql", "--project-root", "/p", "--root-entity", "Job",
                      "--rebuild-min-used-mb", "256", "--all-tables"});
  ASSERT_TRUE(index) << index.error().rendered();
  // A value on the command line replaces the PolicyPeriod default seen in the previous case.
  EXPECT_EQ(index->command.text("root_entity"), "Job");
  EXPECT_EQ(index->command.optional_number("rebuild_min_used_mb"), 256u);
  EXPECT_FALSE(index->command.optional_number("rebuild_min_fragmentation_percent"));
  EXPECT_TRUE(index->command.flag("all_tables"));
  EXPECT_FALSE(index->command.flag("compression"));

  auto apply = parse({"apply-sql-bundle", "--project-root", "/p", "--application-name", "App", "--env", "dev",
                      "--bundle", "nano", "--approval-digest", std::string(64, 'a'), "--trusted-connection"});
  ASSERT_TRUE(apply) << apply.error().rendered();
  EXPECT_EQ(apply->command.enumeration("bundle"), "nano");
  // The digest is kept as plain text. The parser also takes "ABC" in the table above, so code that
  // uses the digest can't assume a length or alphabet from parsing alone.
  EXPECT_EQ(apply->command.text("approval_digest"), std::string(64, 'a'));
  EXPECT_TRUE(apply->command.flag("trusted_connection"));
  EXPECT_FALSE(apply->command.flag("allow_remote_target"));
  EXPECT_FALSE(apply->command.has("state_dir"));

  // Paths need not be UTF-8.
  auto snapshot = parse({"generate-schema-snapshot", "--project-root", "/p/\xff", "--application-name", "App",
                         "--output", "out/\xfe.json"});
  ASSERT_TRUE(snapshot) << snapshot.error().rendered();
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Comparing native() looks at the stored
  // bytes, so a lossy conversion during parsing would show. In the literal the hex escape ends at
  // the dot, which is not a hex digit.
  EXPECT_EQ(snapshot->command.path("output").native(), "out/\xfe.json");
  EXPECT_FALSE(snapshot->command.has("env"));
}

TEST(DatabaseAndSqlParsing, ConnectionOptionsFallBackToTheEnvironment) {
  std::vector<const Command*> with_sqlcmd;
  std::vector<const Command*> without_sqlcmd;
  // Must stay a named local that is not modified: the two vectors hold pointers to its elements
  // until the end of the test.
  const auto commands = database_and_sql_commands();
  for (const auto& c : commands) {
    // Sorts the commands by what their tables contain rather than by a list of names, so a new
    // command falls into the right group by itself.
    bool has = std::any_of(c.options.begin(), c.options.end(), [](const Option& o) { return o.id == "sqlcmd_path"; });
    (has ? with_sqlcmd : without_sqlcmd).push_back(&c);
  }
  // 19 of the 25 commands have the option; the other six are the two bundle generators,
  // sql-apply-status, cancel-sql-apply, the most-popular-accounts script and the index maintenance
  // script. The fixed count also keeps the loops below from passing on an empty list.
  ASSERT_EQ(with_sqlcmd.size(), 19u);

  {
    ScopedEnv sqlcmd("ZEDORIZID_SQLCMD_PATH", "/opt/mssql-tools/bin/sqlcmd");
    ScopedEnv user("ZEDORIZID_DB_SQL_USER", "alice");
    for (const Command* c : with_sqlcmd) {
      // The minimal line names neither connection option, so the values found below can only have
      // come from the environment.
      auto cli = parse(minimal_line(*c));
      ASSERT_TRUE(cli) << c->name << "\n" << cli.error().rendered();
      EXPECT_EQ(*cli->command.optional_path("sqlcmd_path"), "/opt/mssql-tools/bin/sqlcmd") << c->name;
      EXPECT_EQ(*cli->command.optional_text("sql_user"), "alice") << c->name;
    }
    // One command is enough for precedence. The variables are still set here, so "bob" and
    // "/usr/bin/sqlcmd" show that the command line wins over them.
    Args explicit_line = minimal_line(*with_sqlcmd.front());
    explicit_line.insert(explicit_line.end(), {"--sql-user", "bob", "--sqlcmd-path", "/usr/bin/sqlcmd"});
    auto explicit_wins = parse(explicit_line);
    ASSERT_TRUE(explicit_wins) << explicit_wins.error().rendered();
    EXPECT_EQ(*explicit_wins->command.optional_text("sql_user"), "bob");
    EXPECT_EQ(*explicit_wins->command.optional_path("sqlcmd_path"), "/usr/bin/sqlcmd");
  }
  {
    // Set but empty still counts: an empty user is a value, an empty program path is refused.
    ScopedEnv sqlcmd("ZEDORIZID_SQLCMD_PATH", "");
    ScopedEnv user("ZEDORIZID_DB_SQL_USER", "");
    for (const Command* c : with_sqlcmd) {
      // The empty path comes from the environment alone, yet it draws the same message as an empty
      // value on the command line.
      auto refused = parse(minimal_line(*c));
      ASSERT_FALSE(refused) << c->name;
      EXPECT_EQ(refused.error().exit_status(), 2);
      EXPECT_NE(first_line(refused.error()).find("a value is required for '--sqlcmd-path <SQLCMD_PATH>'"),
                std::string::npos)
          << refused.error().rendered();

      // The same line with an explicit path parses, because the empty fallback is then not used.
      // This also proves that the empty user was not part of the refusal.
      Args given = minimal_line(*c);
      given.insert(given.end(), {"--sqlcmd-path", "/usr/bin/sqlcmd"});
      auto accepted = parse(given);
      ASSERT_TRUE(accepted) << c->name << "\n" << accepted.error().rendered();
      EXPECT_EQ(*accepted->command.optional_text("sql_user"), "");
    }
    // The commands without connection options don't read these variables at all.
    for (const Command* c : without_sqlcmd) {
      // Both variables are still set to empty here. Had one of these commands consulted the sqlcmd
      // path, it would be refused like those above.
      auto cli = parse(minimal_line(*c));
      EXPECT_TRUE(cli) << c->name << "\n" << cli.error().rendered();
    }
  }
}

TEST(DatabaseAndSqlParsing, HelpListsValueNamesAndFallbacksUnderTheAboutLine) {
  auto help = parse({"generate-unused-address-cleanup-sql", "--help"});
  // Help comes back through the error side, and it does so although the required --project-root is
  // missing.
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().exit_status(), 0);
  const std::string& text = help.error().rendered();
  for (const char* piece : {"--project-root <PROJECT_ROOT>", "--delete-batch-size <DELETE_BATCH_SIZE>",
                            "ZEDORIZID_SQLCMD_PATH", "ZEDORIZID_DB_SQL_USER", "atomic, streaming"}) {
    // The pieces show that value names are the ids in upper case, and that the environment
    // variables and the allowed modes are listed in the help text.
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
  EXPECT_TRUE(text.starts_with("Render the one-time script that deletes the unused pc_address rows\n\nUsage: "))
      << text;
}

}  // namespace
}  // namespace velmora::cli
