// VM_PARAMETERS taken apart, -D occurrences, option rewrites inside their element, and the
// Application rewrite in its file that keeps every other byte.

#include <gtest/gtest.h>

#include "project_clone/clone_fixture.hpp"
#include "project_clone/run_configurations.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// Follows a VM option string from its tokens to the changed file. The tokeniser feeds the search
// for -D occurrences, a separate function sets the option inside one configuration element, and
// the last tests read configurations from a project and rewrite one of them. A rewrite starts from
// a configuration that was read before and has to find it again in its file, so the tests read
// anew after changing a file.
TEST(CloneVmParameters, TokensKeepQuotesInRawAndDropThemFromValues) {
  // Blanks inside double quotes or inside ${...} do not split a token. An escaped quote becomes a
  // plain quote in the value, while another backslash stays. Single quotes do not group, so 'a b'
  // falls into two tokens, and an empty pair of double quotes is still a token with an empty
  // value.
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::vector<std::string> raws;
  } cases[] = {
      {R"(-Xmx4g  "-Dgw.port=8080" -Dfoo=1)", {"-Xmx4g", "-Dgw.port=8080", "-Dfoo=1"},
       {"-Xmx4g", R"("-Dgw.port=8080")", "-Dfoo=1"}},
      {R"(-Dname="a b" x)", {"-Dname=a b", "x"}, {R"(-Dname="a b")", "x"}},
      {R"(-Dgw.port=${jettyPort + 2})", {"-Dgw.port=${jettyPort + 2}"}, {"-Dgw.port=${jettyPort + 2}"}},
      {R"("${a b")", {"${a b"}, {R"("${a b")"}},
      {R"(-Dx=\"1\" a\b)", {R"(-Dx="1")", R"(a\b)"}, {R"(-Dx=\"1\")", R"(a\b)"}},
      {R"("" 'a b')", {"", "'a", "b'"}, {R"("")", "'a", "b'"}},
  };
  for (const auto& c : cases) {
    const auto tokens = clone_vm_argument_tokens(c.text);
    ASSERT_TRUE(tokens) << c.text;
    std::vector<std::string> values, raws;
    for (const auto& token : *tokens) {
      values.push_back(token.value);
      raws.emplace_back(token.raw);
    }
    EXPECT_EQ(values, c.values) << c.text;
    EXPECT_EQ(raws, c.raws) << c.text;
  }
  // An unmatched quote leaves the token borders unclear, so the whole text is refused.
  const auto odd = clone_vm_argument_tokens(R"(-Da="b)");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "cannot safely inspect cloned Application VM_PARAMETERS with an unmatched double quote");
}

TEST(CloneVmParameters, OccurrencesAndTheExpressionOfTheLastOne) {
  struct Case {
    std::string text;
    // Holds the value and the range of token indexes, the end not included. "-Dgw.port = 8080" is
    // three tokens and gives 0 to 3, so a rewrite can drop the complete range. A key without a
    // value is still an occurrence, with an empty value.
    std::vector<std::tuple<std::optional<std::string>, std::size_t, std::size_t>> occurrences;
    // With two occurrences the last one counts: 8080 followed by 8180 gives 8180.
    std::optional<std::string> expression;
  } cases[] = {
      {"-Dgw.port=8080 -Dgw.port=8180", {{"8080", 0, 1}, {"8180", 1, 2}}, "8180"},
      {"-Dgw.port = 8080", {{"8080", 0, 3}}, "8080"},
      {"-Dgw.port =8080", {{"8080", 0, 2}}, "8080"},
      {"-Xmx1g -Dgw.port", {{std::nullopt, 1, 2}}, std::nullopt},
      {"-Dgw.portX=1 -Dgw.port.extra=1", {}, std::nullopt},
      {"\"-Dgw.port=8080\"", {{"8080", 0, 1}}, "8080"},
      {"-Dgw.port=${jettyPort + 2}", {{"${jettyPort + 2}", 0, 1}}, "${jettyPort + 2}"},
  };
  for (const auto& c : cases) {
    const auto found = clone_vm_property_matches(c.text, "gw.port");
    ASSERT_TRUE(found) << c.text;
    std::vector<std::tuple<std::optional<std::string>, std::size_t, std::size_t>> got;
    for (const auto& o : *found) got.emplace_back(o.value, o.start, o.end);
    EXPECT_EQ(got, c.occurrences) << c.text;
    // The blanks around the property name are deliberate: they are trimmed before the search.
    EXPECT_EQ(clone_extract_vm_property_expression(c.text, " gw.port "), c.expression) << c.text;
  }
  // Here the unmatched quote simply gives no expression, where the tokeniser returns an error.
  EXPECT_FALSE(clone_extract_vm_property_expression("-Dgw.port=\"1", "gw.port"));
}

TEST(CloneVmParameters, OptionValueIsSetInsideTheElementOnly) {
  // The cases cover an existing value, an option without a value and an element without the
  // option. "$1" must arrive literally and not as a reference to a matched group. An apostrophe
  // needs no escape, because the new value is written in double quotes.
  struct Case {
    std::string element, value, expected;
  } cases[] = {
      {R"(<configuration name="a"><option name='VM_PARAMETERS' value='-Xmx1g' foo="1"/></configuration>)", "-Dx=$1",
       R"(<configuration name="a"><option name='VM_PARAMETERS' value="-Dx=$1" foo="1"/></configuration>)"},
      {R"(<configuration name="a"><option name="VM_PARAMETERS"   /></configuration>)", "v",
       R"(<configuration name="a"><option name="VM_PARAMETERS" value="v"/></configuration>)"},
      {R"(<configuration name="a"></configuration>)", R"(a&b<c>"d'e)",
       "<configuration name=\"a\">\n        <option name=\"VM_PARAMETERS\" value=\"a&amp;b&lt;c&gt;&quot;d'e\" />"
       "</configuration>"},
      // Line feeds and tabs of multi-line VM options survive the next read.
      {R"(<configuration name="a"><option name="VM_PARAMETERS" value="x"/></configuration>)", "-Xmx1g\n-Dx=1\t",
       R"(<configuration name="a"><option name="VM_PARAMETERS" value="-Xmx1g&#10;-Dx=1&#9;"/></configuration>)"},
  };
  for (const auto& c : cases) {
    const auto set = set_clone_vm_parameters_option_value(c.element, c.value);
    ASSERT_TRUE(set) << c.element;
    EXPECT_EQ(*set, c.expected);
  }
  const auto malformed = set_clone_vm_parameters_option_value("no tag here", "v");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "Application configuration XML is malformed");
}

TEST(CloneRunConfigurations, ReadingPicksNamedNonTemplateConfigurationsOfTheRunManager) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  // Only W may be picked from this file. Tpl is a template although its flag is in capitals, the
  // next configuration has no name, and the last one belongs to another component.
  write_file_creating_parents(root / ".idea/workspace.xml",
                              "<project>\n"
                              "  <component name=\"RunManager\">\n"
                              "    <configuration name=\"Tpl\" default=\"TRUE\" type=\"Application\" />\n"
                              "    <configuration type=\"Application\" />\n"
                              "    <configuration name=\"W\" type=\"Application\">\n"
                              "      <option name=\"ENV_VARIABLES\" value=\"A=1\" />\n"
                              "      <envs><env name=\"E\" /><env value=\"orphan\" /></envs>\n"
                              "    </configuration>\n"
                              "  </component>\n"
                              "  <component name=\"Other\"><configuration name=\"Ignored\" /></component>\n"
                              "</project>\n");
  // b.xml is written before a.xml, so the expected order A, B cannot come from the order of
  // creation.
  write_application(root, "b.xml", "B", "-Dgw.port=8080");
  write_application(root, "a.xml", "A", "-Dgw.port=8180");
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened);
  const auto read = secure_clone_run_configurations(*opened, std::nullopt);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  std::vector<std::string> names;
  for (const auto& c : **read) names.push_back(c.name);
  // The workspace comes before the separate files.
  EXPECT_EQ(names, (std::vector<std::string>{"W", "A", "B"}));
  // A variable without a value is kept as empty and one without a name is dropped. A=1 from the
  // ENV_VARIABLES option does not appear in this map.
  EXPECT_EQ((**read)[0].env, (project::TextMap{{"E", ""}}));
  EXPECT_EQ((**read)[1].vm_parameters, "-Dgw.port=8180");

  // Without any .idea configuration the modules/configuration/etc group is read.
  TempDir other;
  // The helper writes below .idea, so the folder is then moved to where the fallback looks,
  // leaving .idea without configurations.
  write_application(other.path(), "x.xml", "X", "-Dgw.port=1");
  fs::rename(other / ".idea/runConfigurations", other / "etc-group");
  fs::create_directories(other / "modules/configuration/etc");
  fs::rename(other / "etc-group", other / "modules/configuration/etc/runConfigurations");
  const auto fallback_root = SecureCloneRoot::open(other.path());
  const auto fallback = secure_clone_run_configurations(*fallback_root, std::nullopt);
  ASSERT_TRUE(fallback && *fallback);
  ASSERT_EQ((*fallback)->size(), 1u);
  // The path is relative to the project root, the form in which errors quote it.
  EXPECT_EQ((*fallback)->front().source_path, "modules/configuration/etc/runConfigurations/x.xml");
}

TEST(CloneRunConfigurations, RewriteReplacesOnlyTheOptionAndRefusesAmbiguity) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  // The comment holds an entity and uneven spacing, which parsing the file and writing it out
  // again could change.
  const std::string extra = "    <!-- kept: &amp; spacing   -->\n";
  // The quotes are passed as entities because the text goes into the XML attribute as it is.
  write_application(root, "s.xml", "Server", R"(-Xmx4g &quot;-Dgw.port=8080&quot; -Dfoo=1 -DSTOP.PORT=8079)", extra);
  const auto opened = SecureCloneRoot::open(root);
  ASSERT_TRUE(opened);
  auto read = secure_clone_run_configurations(*opened, std::nullopt);
  ASSERT_TRUE(read && *read);
  const std::string before = read_file(root / ".idea/runConfigurations/s.xml");
  ASSERT_TRUE(set_secure_clone_application_vm_properties(*opened, (**read)[0],
                                                         {{"gw.port", "8180"}, {"STOP.PORT", "8179"}}));
  const std::string after = read_file(root / ".idea/runConfigurations/s.xml");
  // The expected file is the old one with a single attribute replaced, so a change to any other
  // byte fails the comparison.
  std::string expected = before;
  const std::string old_value = R"(value="-Xmx4g &quot;-Dgw.port=8080&quot; -Dfoo=1 -DSTOP.PORT=8079")";
  // Both old arguments disappear from their places, the quoted one with its quotes, and the new
  // ones follow at the end in the order given. -Xmx4g and -Dfoo=1 keep their order.
  expected.replace(expected.find(old_value), old_value.size(), R"(value="-Xmx4g -Dfoo=1 -Dgw.port=8180 -DSTOP.PORT=8179")");
  EXPECT_EQ(after, expected);

  // The same Application twice in one file.
  const std::string doubled = after.substr(0, after.rfind("</component>")) +
                              after.substr(after.find("  <configuration"), after.rfind("</component>") - after.find("  <configuration")) +
                              "</component>\n";
  velmora::testing::write_file(root / ".idea/runConfigurations/s.xml", doubled);
  read = secure_clone_run_configurations(*opened, std::nullopt);
  ASSERT_TRUE(read && *read);
  // The two copies are identical, so nothing tells which one was meant, and the rewrite refuses
  // instead of taking the first.
  const auto refused = set_secure_clone_application_vm_properties(*opened, (**read)[0], {{"gw.port", "1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "selected Application `Server` must match exactly once in .idea/runConfigurations/s.xml");

  // A -D key without a value is not rewritten.
  write_application(root, "s.xml", "Server", "-Dgw.port");
  read = secure_clone_run_configurations(*opened, std::nullopt);
  // The Application is found once this time, so the refusal comes from the key alone.
  const auto malformed = set_secure_clone_application_vm_properties(*opened, (**read)[0], {{"gw.port", "1"}});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "cannot safely replace malformed cloned Application VM property `-Dgw.port`");
}

// Works on the raw text of a tag: either kind of quote is accepted, names are case-sensitive,
// entities stay undecoded and an unquoted value counts as missing.
TEST(CloneRunConfigurations, AttributeOfRawTagText) {
  EXPECT_EQ(clone_xmlish_attribute_value(R"( name="gw.port" default='8080')", "default"), "8080");
  EXPECT_EQ(clone_xmlish_attribute_value(R"( Name="x" name="y")", "name"), "y");
  EXPECT_EQ(clone_xmlish_attribute_value(R"( name="&amp;")", "name"), "&amp;");
  EXPECT_FALSE(clone_xmlish_attribute_value(R"( name=unquoted)", "name"));
}

}  // namespace
}  // namespace velmora::project_clone
