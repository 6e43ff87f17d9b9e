// Merged entity metadata, the cleanup root and its timestamp column, the cutoff expression and
// the policy-period test.

#include "database/generator/entity_root.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::database;
using namespace velmora::database::generator;

namespace {

// Fills only what the lookups need; keys, timestamps and the type stay empty unless a test sets
// them.
EntityMetadata entity(std::string name, std::string table, std::string path) {
  EntityMetadata e;
  e.name = std::move(name);
  e.table = std::move(table);
  e.source_path = std::move(path);
  return e;
}

}  // namespace

TEST(EntityRoot, MergesTheEntityFileWithItsExtensionsFirstDefinitionFirst) {
  EntityMetadata ext = entity("Policy", "pc_policy", "/m/Policy.etx");
  ext.foreign_keys = {
      {"account", "ACCOUNT", "AccountID"}, {"Producer", "Producer", "ProducerID"}, {"Account", "Account", "OtherID"}};
  ext.entity_type = "retireable";
  EntityMetadata eti = entity("Policy", "pc_policy", "/m/Policy.eti");
  eti.foreign_keys = {{"Account", "Account", "AccountID"}};
  eti.timestamp_columns = {"CreateTime"};
  ext.timestamp_columns = {"createtime", "UpdateTime"};
  // The extension is passed first on purpose: the .eti file must be taken as the base whatever the
  // order. The name is matched without regard to case.
  const auto merged = merged_entity_metadata({ext, eti}, "policy");
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->source_path, "/m/Policy.eti");
  // createtime from the extension counts as a repeat of CreateTime, and the spelling of the entity
  // file stays.
  EXPECT_EQ(merged->timestamp_columns, (std::vector<std::string>{"CreateTime", "UpdateTime"}));
  // Keys are the same only if name, target and column all agree apart from case, so Account on
  // AccountID appears once and Account on OtherID is kept beside it. The keys of the entity file
  // come first.
  ASSERT_EQ(merged->foreign_keys.size(), 3u);  // the recased key once, the other column twice
  EXPECT_EQ(merged->foreign_keys[1].name, "Producer");
  EXPECT_EQ(merged->foreign_keys[2].column_name, "OtherID");
  EXPECT_EQ(merged->entity_type, "retireable");  // the base has none: the first match that has one

  // The pc_ prefix may be missing on either side: here in the name asked for, and next in the
  // metadata.
  EXPECT_TRUE(merged_entity_metadata_by_table({entity("PolicyPeriod", "pc_policyperiod", "/m/P.eti")}, "policyperiod")
                  .has_value());
  EXPECT_TRUE(merged_entity_metadata_by_table({entity("PolicyPeriod", "policyperiod", "/m/P.eti")}, "pc_policyperiod")
                  .has_value());
  EXPECT_FALSE(merged_entity_metadata({eti}, "Account").has_value());
}

TEST(EntityRoot, TheRootTimestampIsOneOfTheSevenOrTheOverride) {
  EntityMetadata period = entity("PolicyPeriod", "pc_policyperiod", "/m/PolicyPeriod.eti");
  period.timestamp_columns = {"UpdateTime", "createtime"};
  // The root is found by its table name here and by its entity name below. The last argument tells
  // whether the caller brings a timestamp column of its own.
  const auto root = resolve_root_entity({period}, "pc_policyperiod", false);
  ASSERT_TRUE(root.has_value());
  // The metadata lists UpdateTime first and writes createtime in lower case, so both the choice
  // and the spelling come from the function's own list.
  EXPECT_EQ(preferred_root_timestamp(*root, std::nullopt).value(), "CreateTime");

  EntityMetadata user = entity("User", "pc_user", "/m/User.eti");
  user.timestamp_columns = {"LastLoginTime"};
  EXPECT_EQ(resolve_root_entity({user}, "User", false).error().text(),
            "cleanup root entity `User` does not expose a timestamp column; pass --root-timestamp-column");
  // With an override announced, the missing column is no error at this point, and the override is
  // then used as given.
  ASSERT_TRUE(resolve_root_entity({user}, "User", true).has_value());
  EXPECT_EQ(preferred_root_timestamp(user, std::string("LastLoginTime")).value(), "LastLoginTime");
  // Asked directly without an override, the second function reports the missing column itself, in
  // a text of its own.
  EXPECT_EQ(preferred_root_timestamp(user, std::nullopt).error().text(),
            "root entity `User` is missing a timestamp column");
  EXPECT_EQ(resolve_root_entity({user}, "Claim", false).error().text(),
            "cleanup root entity `Claim` was not found in metadata");
}

TEST(EntityRoot, CutoffExpressionsByDatabaseType) {
  struct Case {
    std::string_view type;
    RetentionWindow window;
    std::string_view expected;
  };
  // The type is trimmed and compared without regard to case. SQL Server and H2 have forms of their
  // own, and other types, the empty one included, get the INTERVAL form. A window of zero keeps
  // its minus sign, as -0.
  const Case cases[] = {
      {" SQLServer ", RetentionWindow::days(30), "DATEADD(day, -30, CONVERT(date, GETDATE()))"},
      {"sqlserver", RetentionWindow::months(0), "DATEADD(month, -0, CONVERT(date, GETDATE()))"},
      {"H2", RetentionWindow::months(6), "DATEADD('MONTH', -6, CURRENT_DATE)"},
      {"h2", RetentionWindow::days(1), "DATEADD('DAY', -1, CURRENT_DATE)"},
      {"", RetentionWindow::days(7), "CURRENT_DATE - INTERVAL '7' DAY"},
      {"oracle", RetentionWindow::months(2), "CURRENT_DATE - INTERVAL '2' MONTH"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_cutoff_expression(c.type, c.window), c.expected) << c.type;
}

// One match among the entity name, its table and the resolved table is enough, so each of the
// first three cases makes the other two miss. The last case matches nowhere.
TEST(EntityRoot, PolicyPeriodRootsByNameTableOrResolvedTable) {
  EXPECT_TRUE(is_policy_period_root(entity("POLICYPERIOD", "x", "/m/x.eti"), "t"));
  EXPECT_TRUE(is_policy_period_root(entity("Branch", "pc_policyperiod", "/m/x.eti"), "t"));
  // The prefix of the resolved table may be pcx_ as well as pc_.
  EXPECT_TRUE(is_policy_period_root(entity("Branch", "x", "/m/x.eti"), "pcx_policyperiod"));
  EXPECT_FALSE(is_policy_period_root(entity("Account", "pc_account", "/m/x.eti"), "pc_account"));
}
