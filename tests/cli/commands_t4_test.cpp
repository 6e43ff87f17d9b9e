// Tables of the database, SQL bundle, SQL apply and cleanup generator subcommands: each command's
// options in record order with kind, presence, default and environment fallback, and the
// conventions these tables follow (no help texts, no hidden options, no relations).

#include "cli/definition.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace velmora::cli {
namespace {

// Spells a kind the way the expected strings below do, with the enumeration kind shortened to
// "enum". Having no default case lets a compiler with switch warnings point at an enumerator added
// later. A value outside the cases gives "?", which no expected record contains, so it shows up as
// a mismatch.
std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text: return "text";
    case ValueKind::path: return "path";
    case ValueKind::flag: return "flag";
    case ValueKind::boolean: return "boolean";
    case ValueKind::u16: return "u16";
    case ValueKind::u32: return "u32";
    case ValueKind::u64: return "u64";
    case ValueKind::size: return "size";
    case ValueKind::count: return "count";
    case ValueKind::socket_address: return "socket_address";
    case ValueKind::enumeration: return "enum";
  }
  return "?";
}

// One field as "id kind presence", with "=default", "<ENV" and "{a|b}" where they apply.
std::string describe(const Option& o) {
  // The id and kind come first and the rest is appended as it applies, so the bundle option ends
  // up as "bundle enum req {mini|nano}".
  std::string out = std::string(o.id) + " " + std::string(kind_name(o.kind));
  // Flags get no presence word and read simply "pretty flag". Their presence is checked in
  // FollowTheFamilyConventions instead, since a wrong one would not show here.
  if (o.kind != ValueKind::flag) {
    switch (o.presence) {
      case Presence::optional: out += " opt"; break;
      case Presence::required: out += " req"; break;
      // The default follows the equals sign without a space, as in "transaction_mode enum =atomic
      // {atomic|streaming}".
      case Presence::defaulted: out += " =" + std::string(o.default_value); break;
      case Presence::list: out += " list"; break;
    }
  }
  // An option without a variable adds nothing, so adding, dropping or renaming a fallback changes
  // the string and fails the comparison.
  if (!o.env.empty()) out += " <" + std::string(o.env);
  if (!o.choices.empty()) {
    out += " {";
    // The separator goes ahead of every choice but the first, which gives "mini|nano". Choices
    // keep their table order, so swapping two of them is a mismatch as well.
    for (size_t i = 0; i < o.choices.size(); ++i) out += (i ? "|" : "") + std::string(o.choices[i]);
    out += "}";
  }
  return out;
}

// Every option ends with "; ", the last one included. That lets the fragments below be joined by
// plain concatenation, with no care for which one comes last. A command without options gives an
// empty string.
std::string describe(const Command& c) {
  std::string out;
  for (const auto& o : c.options) out += describe(o) + "; ";
  return out;
}

// This and the following fragments must equal the output of describe() character for character,
// including the closing "; ", because whole records are compared as single strings.
const std::string kSqlcmd = "sqlcmd_path path opt <ZEDORIZID_SQLCMD_PATH; ";
const std::string kSqlUser = "sql_user text opt <ZEDORIZID_DB_SQL_USER; ";
const std::string kBundle = "bundle enum req {mini|nano}; ";
const std::string kMode = "transaction_mode enum =atomic {atomic|streaming}; ";
const std::string kFiles =
    "project_root path req; output path opt; rules path opt; fk_snapshot path opt; snapshot_output path opt; ";
const std::string kBatches = "delete_batch_size u32 opt; root_batch_size u32 opt; ";
// Objects at namespace scope are initialized from top to bottom within a file, so this must stay
// below kSqlcmd and kSqlUser; placed above them it would read strings that are not constructed
// yet. The same holds for kCleanupFieldSet and the four fragments it joins.
const std::string kConnection = kSqlcmd + kSqlUser + "trusted_connection flag; ";
const std::string kRootEntity = "root_entity text =PolicyPeriod; ";
// The complete option list of the cleanup generators that add nothing of their own. It has no
// root_entity, so the generators that take one assemble their lists from the smaller fragments.
// Changing a shared fragment changes the expectation for every command built from it.
const std::string kCleanupFieldSet = kFiles + kBatches + kMode + kConnection;
const std::string kUnusedFlags = "cleanup_unused_accounts flag; cleanup_unused_organizations flag; "
                                 "cleanup_unused_users flag; ";

// The records of the family, field by field in order.
const std::map<std::string, std::pair<std::string, std::string>>& expected_records() {
  // Maps a command name to its record name and described options. The table is built on the first
  // call, which comes from a running test, when the constants above already exist. A std::map
  // sorts by key, so the order of the entries says nothing about help order;
  // SitInTheTreeInHelpOrder covers that. A command added to the family needs an entry here, or the
  // size check fails.
  static const std::map<std::string, std::pair<std::string, std::string>> records = {
      {"generate-schema-snapshot",
       {"GenerateSchemaSnapshot", "project_root path req; application_name text req; env text opt; "
                                  "output path req; " + kConnection}},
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
      {"sql-apply-status", {"SqlApplyStatus", "project_root path req; " + kBundle + "state_dir path opt; pretty flag; "}},
      {"cancel-sql-apply", {"CancelSqlApply", "project_root path req; " + kBundle + "state_dir path opt; pretty flag; "}},
      {"generate-cleanup-sql",
       {"GenerateCleanupSql",
        kFiles + kRootEntity +
            "root_timestamp_column text opt; retention_days u32 opt; retention_months u32 opt; " + kBatches + kMode +
            kConnection +
            "effdated_heavy_threshold u64 opt; descendant_heavy_threshold u64 opt; "
            "effdated_disable_root_nonclustered_indexes flag; full_policy_family_cleanup flag; "
            "full_policy_family_keep_latest_per_business_unit flag; skip_orphan_effdated_cleanup flag; "
            "cleanup_orphan_retireables flag; shrink_database_at_end flag; " +
            kUnusedFlags}},
      {"generate-orphan-effdated-cleanup-sql",
       {"GenerateOrphanEffdatedCleanupSql",
        kFiles + kRootEntity + kBatches + kMode + kConnection +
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

// Matches the commands and the expected records one to one: equal sizes, each name found, and no
// name seen twice together mean that nothing is missing on either side.
TEST(DatabaseAndSqlTables, EveryCommandMatchesItsRecordFieldForField) {
  const auto commands = database_and_sql_commands();
  const auto& expected = expected_records();
  // Without this check a record whose command has disappeared would go unnoticed, since the loop
  // walks only the commands that exist.
  ASSERT_EQ(commands.size(), expected.size());
  std::set<std::string> seen;
  for (const auto& c : commands) {
    SCOPED_TRACE(std::string(c.name));
    auto it = expected.find(std::string(c.name));
    // This has to stop the test, because the lines below dereference the iterator.
    ASSERT_NE(it, expected.end());
    // insert() reports false in its second member when the name is already in the set. With equal
    // sizes, a repeated command would otherwise hide a missing one.
    EXPECT_TRUE(seen.insert(std::string(c.name)).second) << "listed twice";
    EXPECT_EQ(c.record, it->second.first);
    EXPECT_EQ(describe(c), it->second.second);
  }
}

// Checks the properties that describe() leaves out of its strings, so a change to them is caught
// here and not by the record comparison.
TEST(DatabaseAndSqlTables, FollowTheFamilyConventions) {
  for (const auto& c : database_and_sql_commands()) {
    SCOPED_TRACE(std::string(c.name));
    // No about text, no per-option help, nothing hidden, no relations, no positional, no groups.
    EXPECT_TRUE(c.about.empty());
    EXPECT_FALSE(c.hidden);
    EXPECT_TRUE(c.relations.empty());
    EXPECT_FALSE(c.positional.has_value());
    EXPECT_TRUE(c.subcommands.empty());
    // Ids need to be unique only within one command, so the set starts empty for each;
    // project_root, for one, appears in many.
    std::set<std::string_view> ids;
    for (const auto& o : c.options) {
      SCOPED_TRACE(std::string(o.id));
      EXPECT_TRUE(ids.insert(o.id).second) << "duplicate id";
      // Long names and value names come from the id; no option here departs from that.
      EXPECT_TRUE(o.long_name.empty());
      EXPECT_TRUE(o.value_name.empty());
      EXPECT_TRUE(o.help.empty());
      EXPECT_FALSE(o.hidden);
      EXPECT_FALSE(o.global);
      // Ids are limited to lower-case ASCII letters, digits and underscores. The ranges are
      // spelled out, so the result does not depend on the locale.
      EXPECT_TRUE(std::all_of(o.id.begin(), o.id.end(),
                              [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; }));
      // Holds in both directions: an enumeration without choices fails, and so does any other kind
      // that lists some.
      EXPECT_EQ(o.kind == ValueKind::enumeration, !o.choices.empty());
      // Also two-way: a default text on an option not marked as defaulted fails, and so does a
      // defaulted option with an empty text.
      EXPECT_EQ(o.presence == Presence::defaulted, !o.default_value.empty());
      if (o.kind == ValueKind::flag) {
        EXPECT_EQ(o.presence, Presence::optional);
      }
    }
  }
}

// Checks order and contiguity: the family must fill one unbroken stretch of the top-level names,
// and the tree must list its commands in the same order.
TEST(DatabaseAndSqlTables, SitInTheTreeInHelpOrder) {
  const Command tree = command_tree();
  const auto& names = top_level_command_names();
  auto first = std::find(names.begin(), names.end(), "generate-schema-snapshot");
  auto last = std::find(names.begin(), names.end(), "generate-cleanup-index-maintenance-sql");
  // Both names must be found before the range is built, since last + 1 is not valid when last is
  // already the end.
  ASSERT_NE(first, names.end());
  ASSERT_NE(last, names.end());
  // The end of an iterator range is exclusive, so one is added to keep the last command in.
  std::vector<std::string_view> expected(first, last + 1);
  // A foreign command between the two ends would make the stretch longer than the record table,
  // and a family command placed outside it would make it shorter.
  EXPECT_EQ(expected.size(), expected_records().size());

  // Picks the family's commands out of the tree by name while keeping tree order, so the
  // comparison below fails on a reordering as well as on an absence.
  std::vector<std::string_view> in_tree;
  for (const auto& c : tree.subcommands) {
    if (expected_records().count(std::string(c.name))) in_tree.push_back(c.name);
  }
  EXPECT_EQ(in_tree, expected);
}

}  // namespace
}  // namespace velmora::cli
