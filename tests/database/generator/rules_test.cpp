// The cleanup rules file: discovery, decoding, and the fragments of one phase with their
// placeholders, requirements and layout, and the refusal of values that break out of a quote.

#include "database/generator/rules.hpp"

#include <gtest/gtest.h>

#include "database/generator/cleanup_project.hpp"
#include "support/temp_dir.hpp"

using namespace velmora;
using namespace velmora::database;
using namespace velmora::database::generator;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

namespace {

// Exercises the cleanup rules from file to script text: finding the TOML file, decoding it into a
// rule set, writing the fragments of one phase, and refusing placeholder values that could end a
// quote. The fragment tests share a fixture whose get() hands out pointers to its own members, so
// the fixture must outlive the returned context, and later edits to those members show through it.
// Each get() also resets the environment, database name and root, so a test sets its hostile
// values after the call.
struct Context {
  CleanupRuleSet rules;
  std::set<std::string> tables = snapshot_table_name_set({"pc_policy", "PC_PolicyPeriod"});
  DatabaseRuntime runtime;
  EntityMetadata root;
  RuleFragmentContext get() {
    runtime.environment = "dev";
    runtime.database_name = "pc";
    root.name = "PolicyPeriod";
    root.table = "pc_policyperiod";
    return {&rules, &tables, &runtime, &root, "[dbo].[pc_policyperiod]", "CreateTime", "CUTOFF"};
  }
};

}  // namespace

TEST(CleanupRules, DiscoveryTakesTheExplicitPathOrTheFirstDefaultLocation) {
  TempDir tmp;
  const auto root = tmp / "p";
  // The default locations are filled from the lowest priority to the highest and earlier files
  // stay in place, so each check shows the newly written file winning over those before it.
  write_file_creating_parents(root / "config/zedorizid-cleanup-rules.toml", "");
  EXPECT_EQ(discover_rules_source(root, std::nullopt).value(), root / "config/zedorizid-cleanup-rules.toml");
  write_file_creating_parents(root / ".zedorizid-cleanup-rules.toml", "");
  EXPECT_EQ(discover_rules_source(root, std::nullopt).value(), root / ".zedorizid-cleanup-rules.toml");
  write_file_creating_parents(root / "zedorizid-cleanup-rules.toml", "");
  EXPECT_EQ(discover_rules_source(root, std::nullopt).value(), root / "zedorizid-cleanup-rules.toml");
  // An explicit path that is absent is an error even though all three default files exist by now:
  // there is no fallback.
  const auto missing = discover_rules_source(root, root / "absent.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "required file was not found: " + (root / "absent.toml").string());
  // With no explicit path and no default file the call still succeeds, holding nullopt.
  EXPECT_EQ(discover_rules_source(tmp / "none", std::nullopt).value(), std::nullopt);
}

TEST(CleanupRules, DecodesTheFileAndRefusesAWrongPhaseName) {
  const auto rules = load_rules(velmora::testing::cleanup_fixture("cleanup_rules.toml"));
  ASSERT_TRUE(rules.has_value()) << rules.error().text();
  EXPECT_FALSE(rules->schema_name);
  // Names keep the spelling of the file, and two that differ only in case are both kept.
  EXPECT_EQ(rules->handled_tables, (std::vector<std::string>{"pc_workflow", "PC_WORKFLOW"}));
  ASSERT_EQ(rules->fragments.size(), 5u);
  EXPECT_EQ(rules->fragments[1].phase, FragmentPhase::after_dynamic_scope);  // no phase given
  EXPECT_EQ(rules->fragments[0].requires_tables, (std::vector<std::string>{"PC_Note"}));

  const auto bad = load_rules(velmora::testing::cleanup_fixture("cleanup_rules_bad_phase.toml"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<VelmoraError::TomlDecode>());
  EXPECT_NE(bad.error().text().find("`Before_Root_Delete`, expected one of `before_dynamic_scope`"), std::string::npos)
      << bad.error().text();

  TempDir tmp;
  // Each text breaks one rule: a wrong scalar type, a value where an array belongs, a repeated
  // key, and a wrong type inside a fragment.
  for (std::string_view text :
       {"schema_name = 3\n", "fragments = 1\n", "a = 1\na = 2\n", "[[fragments]]\nsql = [1]\n"}) {
    write_file_creating_parents(tmp / "r.toml", text);
    const auto read = load_rules(tmp / "r.toml");
    ASSERT_FALSE(read.has_value()) << text;
    // A backward search from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(read.error().text().rfind("toml decode error: ", 0), 0u) << read.error().text();
  }
  write_file_creating_parents(tmp / "r.toml", "# only a comment\n");
  EXPECT_TRUE(load_rules(tmp / "r.toml")->fragments.empty());
}

TEST(CleanupRules, FragmentsOfAPhaseAreFilledLaidOutAndFilteredByTheirTables) {
  Context c;
  // Only the first and third entries are written. pc_POLICY matches the fixture's pc_policy
  // regardless of case, pc_absent drops its fragment, a body of blank lines yields not even a
  // header, and the last entry belongs to another phase.
  c.rules.fragments = {
      {"one", FragmentPhase::before_root_delete, "DELETE FROM {{root_qualified_table}} WHERE 1 = 0;", {"pc_POLICY"}},
      {"missing", FragmentPhase::before_root_delete, "SELECT 1;", {"pc_absent"}},
      {"", FragmentPhase::before_root_delete, "a\r\nb {{schema}} {{root_ids}} {{delete_scope}} {{{{x}}}}\n", {}},
      {"blank", FragmentPhase::before_root_delete, "\n  \n", {}},
      {"other phase", FragmentPhase::after_dynamic_scope, "SELECT 2;", {}},
  };
  std::string out;
  emit_rule_fragments(out, c.get(), FragmentPhase::before_root_delete);
  // Body lines are indented by four spaces, CRLF becomes LF, and a blank line closes each
  // fragment. An empty name still gets its header, and the doubled braces around x pass through
  // unchanged.
  EXPECT_EQ(out,
            "    -- rule fragment: one\n    DELETE FROM [dbo].[pc_policyperiod] WHERE 1 = 0;\n\n"
            "    -- rule fragment: \n    a\n    b dbo #root_ids #delete_scope {{{{x}}}}\n\n");
}

TEST(CleanupRules, AValueThatCouldBreakOutOfItsQuotingIsRefusedWhereAFragmentUsesIt) {
  Context c;
  c.rules.fragments = {{"audit", FragmentPhase::after_dynamic_delete, "PRINT N'{{database_name}}';", {}}};
  // Taken once and reused: the loop below edits c.runtime, and the context sees each new value
  // through its pointer.
  auto context = c.get();
  EXPECT_TRUE(check_fragment_placeholders(context).has_value());
  for (std::string_view value : {"pc'x", "pc]x", "pc;x", "pc--x", "pc/*x"}) {
    c.runtime.database_name = std::string(value);
    const auto refused = check_fragment_placeholders(context);
    ASSERT_FALSE(refused.has_value()) << value;
    EXPECT_NE(refused.error().text().find("{{database_name}}"), std::string::npos);
  }
  c.runtime.database_name = "pc'x";
  c.rules.fragments[0].sql = "PRINT N'{{environment}}';";  // the placeholder is not used: nothing to refuse
  EXPECT_TRUE(check_fragment_placeholders(context).has_value());
  // An unmet table requirement keeps the fragment out of the script, so its bad value is not
  // checked either.
  c.rules.fragments[0].requires_tables = {"pc_absent"};
  c.rules.fragments[0].sql = "PRINT N'{{database_name}}';";  // never written
  EXPECT_TRUE(check_fragment_placeholders(context).has_value());
}
