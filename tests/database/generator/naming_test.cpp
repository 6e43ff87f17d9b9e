// Quoting, logical-name matching, table resolution, the object-id order, de-duplication and the
// refusal of names that could end a comment line or reach sqlcmd's syntax.

#include "database/generator/naming.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::database::generator;

namespace {

// Builds a snapshot whose object ids run from 1 in the order the names are listed, so a test can
// refer to a table by its position.
DatabaseSchemaSnapshot tables(std::initializer_list<std::pair<std::string, std::string>> names) {
  DatabaseSchemaSnapshot s;
  std::int32_t id = 1;
  for (const auto& [schema, name] : names) s.tables.push_back({schema, name, id++, true});
  return s;
}

}  // namespace

// Only the character that would end the quoted form is doubled: the closing bracket in an
// identifier, so d]b becomes [d]]b], and the single quote in a string. The alias given to
// qualify_column is written without brackets.
TEST(SqlNaming, QuotingDoublesTheClosingCharacter) {
  EXPECT_EQ(qualify("dbo", "pc_policyperiod"), "[dbo].[pc_policyperiod]");
  EXPECT_EQ(qualify("d]b", "a]b"), "[d]]b].[a]]b]");
  EXPECT_EQ(qualify_column("root", "x]y"), "root.[x]]y]");
  EXPECT_EQ(sql_string("it's"), "N'it''s'");
  EXPECT_EQ(sql_string(""), "N''");
}

// The logical name must be the whole physical name or everything after an underscore, ignoring
// case. An extra letter at the end or an _ext suffix breaks the match. An empty logical name
// follows the same rule: it matches "x_" and "" but not "x".
TEST(SqlNaming, LogicalNamesMatchExactlyOrAsASuffixAfterAnUnderscore) {
  struct Case {
    std::string_view physical, logical;
    bool matches;
  };
  const Case cases[] = {
      {"pc_policyperiod", "PolicyPeriod", true},
      {"PC_POLICYPERIOD", "PolicyPeriod", true},
      {"pcx_custom_policyperiod", "PolicyPeriod", true},
      {"pc_policyperiodx", "PolicyPeriod", false},
      {"policyperiod_ext", "PolicyPeriod", false},
      {"policyperiod", "POLICYPERIOD", true},
      {"x_", "", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_logical_table_name(c.physical, c.logical), c.matches) << c.physical << " / " << c.logical;
  }
}

TEST(SqlNaming, ResolutionPrefersExactThenPlainThenShortNamesAndDboUnlessTold) {
  struct Case {
    DatabaseSchemaSnapshot snapshot;
    std::string logical;
    std::optional<std::string> schema;
    std::string expected;  // "schema.table", or the error text
    // Read only when resolution fails. It separates a table that is absent, reported as
    // NotApplicable, from one that is ambiguous, reported as another kind of error.
    bool not_applicable = false;
  };
  // The preferred table is listed second in several cases, so taking the first match would fail.
  // pc_xcontact_contact beats the shorter pctl_contact, which shows that length is not the first
  // test. A lone match outside dbo is accepted, two such matches are an error, and a given schema
  // is compared without regard to case.
  const Case cases[] = {
      {tables({{"dbo", "pcx_custom_policyperiod"}, {"dbo", "pc_policyperiod"}}),
       "PolicyPeriod",
       {},
       "dbo.pc_policyperiod"},
      {tables({{"dbo", "pctl_contact"}, {"dbo", "pc_xcontact_contact"}}), "contact", {}, "dbo.pc_xcontact_contact"},
      {tables({{"app", "pc_policyperiod"}}), "PolicyPeriod", {}, "app.pc_policyperiod"},
      {tables({{"app", "pc_policyperiod"}, {"arc", "pc_policyperiod"}}),
       "PolicyPeriod",
       {},
       "table `PolicyPeriod` exists in multiple schemas; set schema_name in rules to disambiguate"},
      {tables({{"app", "pc_policyperiod"}, {"arc", "pc_policyperiod"}}), "PolicyPeriod", "APP", "app.pc_policyperiod"},
      {tables({{"arc", "pc_policyperiod"}, {"dbo", "pc_policyperiod"}}), "PolicyPeriod", {}, "dbo.pc_policyperiod"},
      {tables({{"dbo", "pc_policy"}}),
       "PolicyPeriod",
       {},
       "table `PolicyPeriod` was not present in the schema snapshot",
       true},
      {tables({{"dbo", "pc_policyperiod"}}), "PolicyPeriod", "arc",
       "table `PolicyPeriod` was not found in schema `arc`", true},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_table(c.snapshot, c.logical, c.schema);
    if (resolved) {
      EXPECT_EQ(resolved->schema_name + "." + resolved->table_name, c.expected);
    } else {
      EXPECT_EQ(resolved.error().text(), c.expected);
      EXPECT_EQ(resolved.error().is<VelmoraError::NotApplicable>(), c.not_applicable) << c.expected;
    }
  }
}

TEST(SqlNaming, ObjectIdOrderAndCaseInsensitiveDeduplication) {
  const auto s = tables({{"dbo", "b"}, {"dbo", "a"}});
  ObjectIdLookup lookup;
  // The lookup stores pointers into s.tables, so the snapshot must outlive it and its vector must
  // not grow meanwhile.
  for (const auto& t : s.tables) lookup[t.object_id] = &t;
  // Id 1 is dbo.b and id 2 is dbo.a, so when both are known the names decide against the numbers.
  EXPECT_EQ(compare_object_ids(1, 2, lookup), std::strong_ordering::greater);  // dbo.b after dbo.a
  EXPECT_EQ(compare_object_ids(1, 99, lookup), std::strong_ordering::less);    // 99 unknown: by number
  EXPECT_EQ(compare_object_ids(2, 99, lookup), std::strong_ordering::less);
  // The first spelling met is the one kept, and the remaining names stay in their order.
  EXPECT_EQ(dedupe_case_insensitive({"Account", "account", "ACCOUNT", "User"}),
            (std::vector<std::string>{"Account", "User"}));
}

TEST(SqlNaming, RefusesTextThatCouldEndACommentOrReachSqlcmd) {
  // The length is passed for the value with a NUL inside, because a string_view made from the bare
  // literal would stop after "a".
  const std::string_view refused[] = {"x\r\n:!! id",       "a\nb",     std::string_view("a\0b", 3),
                                      "$(SQLCMDPASSWORD)", "a\u2028b", "a\u2029b",
                                      "a\u0085b",          "a\x7f",    "bad\xff"};
  for (std::string_view value : refused) {
    const auto status = refuse_unsafe_text("table name", value);
    ASSERT_FALSE(status.has_value()) << value;
    EXPECT_TRUE(status.error().is<VelmoraError::Message>());
    EXPECT_EQ(status.error().text().rfind("table name \"", 0), 0u) << status.error().text();
    // The message quotes the refused value, so it must not carry raw control characters itself.
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
    // and fail the comparison.
    for (char c : status.error().text()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << status.error().text();
  }
  // Quotes, brackets, comment marks and a dollar sign without a parenthesis are accepted here,
  // since refusal covers only what quoting cannot handle. Text outside ASCII passes when it is
  // valid UTF-8.
  for (std::string_view value : {"x]; DROP TABLE pc_policy; --", "x'; DROP TABLE pc_policy; --", "*/", "é", "$x"}) {
    EXPECT_TRUE(refuse_unsafe_text("table name", value).has_value()) << value;
  }
}
