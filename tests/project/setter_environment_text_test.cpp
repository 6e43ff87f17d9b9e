/*
 * Checks how the environment assignment is read from VM parameter text, replaced in it, and
 * resolved for a whole run configuration. Reader and setter follow the same walk over arguments,
 * so both act on the last real assignment and ignore lookalikes inside quoted arguments.
 * Inspection builds on the reading step by expanding variables taken from the configuration, and
 * reports the outcome as a kind with an optional assignment.
 */
#include <optional>
#include <string>

#include "project/zedorizid_environment.hpp"

using namespace velmora::project;
using Kind = ZedorizidEnvironmentInspection::Kind;

namespace {

TEST(EnvironmentText, TheLastAssignmentOfTheArgumentWalkIsInEffect) {
  struct Case {
    std::string vm;
    std::optional<ZedorizidEnvironmentAssignment> expected;
  };
  // Spaces around the equals sign are accepted and surrounding quotes are removed. The quoted
  // argument that contains a gw.cc.env assignment is one argument for another property, so dev
  // stays in effect. An unmatched quote, or quotes glued on after a value, gives no assignment at
  // all.
  const Case cases[] = {
      {"-Xmx2g -Dgw.pc.env=dev", ZedorizidEnvironmentAssignment{"gw.pc.env", "dev"}},
      {"-Dgw.pc.env = dev", ZedorizidEnvironmentAssignment{"gw.pc.env", "dev"}},
      {"-Dgw.pc.env =dev", ZedorizidEnvironmentAssignment{"gw.pc.env", "dev"}},
      {"-Dgw.pc.env=dev -Dgw.pc.env=test", ZedorizidEnvironmentAssignment{"gw.pc.env", "test"}},
      {"-Dgw.pc.env=\"dev\"", ZedorizidEnvironmentAssignment{"gw.pc.env", "dev"}},
      {"-Dgw.pc.env=dev \"-Dx=-Dgw.cc.env=prod\"", ZedorizidEnvironmentAssignment{"gw.pc.env", "dev"}},
      {"-Dgw.pc.env='dev", std::nullopt},
      {"-Dgw.pc.env=dev\"\"", std::nullopt},
      {"-Dgw.pc.envx=dev -Dgw.port=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_raw_zedorizid_environment_assignment(c.vm), c.expected) << c.vm;
  // A value that is blank once unquoted counts as no environment.
  EXPECT_EQ(extract_zedorizid_environment("-Dgw.pc.env=' '"), std::nullopt);
}

TEST(EnvironmentText, SettingReplacesTheAssignmentInEffect) {
  struct Case {
    std::string vm;
    std::string default_key;
    std::string expected;
  };
  // The default key matters just when the text has no assignment: with gw.cc.env present, that key
  // is kept although the default is gw.pc.env. Appending trims the outer whitespace first, while
  // replacing leaves the text around the assignment as it was, line feed included.
  const Case cases[] = {
      {"-Xmx2g -Dgw.pc.env=dev", "gw.pc.env", "-Xmx2g -Dgw.pc.env=local"},
      {"-Dgw.pc.env=\"dev\" -Xmx2g", "gw.pc.env", "-Dgw.pc.env=local -Xmx2g"},
      {"", "gw.bc.env", "-Dgw.bc.env=local"},
      {"  -Xmx2g\n", "gw.bc.env", "-Xmx2g -Dgw.bc.env=local"},
      {"-Dgw.cc.env=dev", "gw.pc.env", "-Dgw.cc.env=local"},
      // The reader and the JVM take the last one; a quoted lookalike is left alone.
      {"\"-Da=-Dgw.pc.env=x\" -Dgw.pc.env=dev\n-Dgw.pc.env = test -Xmx1g", "gw.pc.env",
       "\"-Da=-Dgw.pc.env=x\" -Dgw.pc.env=dev\n-Dgw.pc.env=local -Xmx1g"},
  };
  for (const auto& c : cases) {
    auto out = set_zedorizid_environment_in_vm_parameters(c.vm, "local", c.default_key);
    ASSERT_TRUE(out) << c.vm;
    EXPECT_EQ(*out, c.expected) << c.vm;
  }
  // The reader answers these texts with no assignment; the setter must refuse them instead, since
  // appending would leave a second, conflicting assignment behind.
  for (std::string vm : {"-Dgw.pc.env='dev", "-Dgw.pc.env=dev\"\""}) {
    auto out = set_zedorizid_environment_in_vm_parameters(vm, "local", "gw.pc.env");
    ASSERT_FALSE(out) << vm;
    EXPECT_EQ(out.error().text(), "cannot safely update malformed VM_PARAMETERS with an unmatched quote");
  }
}

TEST(EnvironmentText, NamesAndDefaultKeys) {
  EXPECT_TRUE(validate_zedorizid_environment_value("dev"));
  for (std::string bad : {"my env", "a$b", "<x>", "a\u00a0b", "a'b", "a&b", "a\"b"}) {
    auto r = validate_zedorizid_environment_value(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              "invalid Zedorizid environment `" + bad + "`: use a plain database-config environment name");
  }
  // The product name is trimmed before it is matched, and a missing name falls back to the
  // gw.pc.env key.
  EXPECT_EQ(default_zedorizid_environment_key(std::string(" BillingCenter ")), "gw.bc.env");
  EXPECT_EQ(default_zedorizid_environment_key(std::string("ClaimCenter")), "gw.cc.env");
  EXPECT_EQ(default_zedorizid_environment_key(std::string("ContactManager")), "gw.ab.env");
  EXPECT_EQ(default_zedorizid_environment_key(std::nullopt), "gw.pc.env");
}

TEST(EnvironmentText, InspectionExpandsRunConfigurationVariables) {
  // Variables reach the inspection from two places, the ENV_VARIABLES option text and the env map,
  // so the helper fills them separately.
  auto with = [](std::optional<std::string> vm, std::optional<std::string> env_variables, TextMap env = {}) {
    IdeaRunConfiguration c;
    c.vm_parameters = std::move(vm);
    if (env_variables) c.options["ENV_VARIABLES"] = env_variables;
    c.env = std::move(env);
    return inspect_zedorizid_environment_assignment_for_run_configuration(c);
  };
  auto resolved = with("-Dgw.pc.env=$ENV_NAME$", "ENV_NAME=dev;");
  EXPECT_EQ(resolved.kind, Kind::Resolved);
  EXPECT_EQ(resolved.assignment->value, "dev");
  // Expansion repeats inside variable values: A becomes $B$, then y, and the literal x follows,
  // giving yx. Both the dollar and the braced form are recognised.
  EXPECT_EQ(with("-Dgw.pc.env=${A}x", "A=$B$;B=y").assignment->value, "yx");
  // A and B refer to each other, so expansion has to stop and report Unresolved rather than loop.
  EXPECT_EQ(with("-Dgw.pc.env=$A$", "A=$B$;B=$A$").kind, Kind::Unresolved);
  // Two sources that disagree on X spoil the result even though the assignment uses no variable;
  // equal values, as in the next check, are fine.
  EXPECT_EQ(with("-Dgw.pc.env=dev", "X=1", {{"X", "2"}}).kind, Kind::Unresolved);
  EXPECT_EQ(with("-Dgw.pc.env=dev", "X=1", {{"X", "1"}}).kind, Kind::Resolved);
  EXPECT_EQ(with("-Dgw.pc.env=dev", "NOEQUALS").kind, Kind::Unresolved);
  EXPECT_EQ(with("-Dgw.pc.env=$EMPTY$", "EMPTY=").kind, Kind::Unresolved);
  // Malformed text is reported as Missing, the same as having no VM parameters.
  EXPECT_EQ(with("-Dgw.pc.env='dev", std::nullopt).kind, Kind::Missing);
  EXPECT_EQ(with(std::nullopt, std::nullopt).kind, Kind::Missing);
}

}  // namespace
