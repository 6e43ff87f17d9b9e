/*
 * Checks how IntelliJ run configurations are turned from XML into plain records. Each test wraps a
 * configuration in a small workspace document, parses it, collects the configuration nodes and
 * decodes one into a record. The cases fix the rules for repeated, nameless and valueless entries,
 * the defaults of boolean options, and what is kept of nested elements. The last test covers the
 * collecting step alone, on a document with nested components.
 */
#include <fmt/format.h>

#include <optional>
#include <string>

#include "project_run_configuration_inputs/decode.hpp"
#include "project_run_configuration_inputs/run_configuration_xml.hpp"

namespace velmora::project::run_configuration_inputs {
namespace {

namespace fs = std::filesystem;

// A RunManager component holding the given configuration elements.
std::string workspace(std::string_view configurations) {
  return fmt::format("<project version=\"4\"><component name=\"RunManager\">{}</component></project>", configurations);
}

// Decodes the only configuration of a one-configuration workspace document.
IdeaRunConfiguration decode_one(std::string_view configuration) {
  const std::string text = workspace(configuration);
  auto document = xml_metadata::parse(text);
  EXPECT_TRUE(document.has_value()) << document.error().text();
  const auto nodes = run_configuration_nodes(*document);
  // ASSERT can't be used in a function that returns a value, so a wrong count only records a
  // failure. If there is no node at all, the at() call below throws and ends the test.
  EXPECT_EQ(nodes.size(), 1u);
  const auto name = nodes.at(0).attribute("name");
  // The record is used after the text and the document are gone, so it must own its strings and
  // not refer to either.
  return decode_configuration("/src.xml", nodes.at(0), name.value_or(""));
}

TEST(RunConfigurationDecode, FieldsOfATypicalApplication) {
  const auto c = decode_one(R"(
    <configuration name="Server" type="Application" factoryName="Application" folderName="srv">
      <option name="MAIN_CLASS_NAME" value="com.example.Main"/>
      <option name="VM_PARAMETERS" value="-Xmx2g -Dgw.port=8180&#10;-Da=&quot;b&quot;"/>
      <option name="PROGRAM_PARAMETERS" value="run"/>
      <option name="WORKING_DIRECTORY" value="$PROJECT_DIR$"/>
      <option name="ALTERNATIVE_JRE_PATH_ENABLED" value="TRUE"/>
      <option name="ALTERNATIVE_JRE_PATH" value="/jdk"/>
      <option name="ALLOW_RUNNING_IN_PARALLEL" value="true"/>
      <module name="app"/>
      <envs><env name="B" value="2"/><env name="A"/></envs>
      <RunnerSettings RunnerId="Debug"><option name="port" value="5005"/><option name="x"/></RunnerSettings>
      <RunnerSettings><option name="ignored" value="1"/></RunnerSettings>
      <ConfigurationWrapper RunnerId="Run"/>
      <method v="2"><option name="Make" enabled="true"/><option name="Gradle"><task>build</task></option></method>
    </configuration>)");
  EXPECT_EQ(c.source_path, fs::path("/src.xml"));
  EXPECT_EQ(c.name, "Server");
  EXPECT_EQ(c.configuration_type, "Application");
  EXPECT_EQ(c.factory_name, "Application");
  EXPECT_EQ(
      c.attributes,
      (TextMap{{"factoryName", "Application"}, {"folderName", "srv"}, {"name", "Server"}, {"type", "Application"}}));
  EXPECT_EQ(c.main_class_name, "com.example.Main");
  // `&#10;` becomes a real line feed because it is a character reference. A raw line break in the
  // attribute would have been read as a space.
  EXPECT_EQ(c.vm_parameters, "-Xmx2g -Dgw.port=8180\n-Da=\"b\"");
  EXPECT_EQ(c.program_parameters, "run");
  EXPECT_EQ(c.working_directory, "$PROJECT_DIR$");
  EXPECT_EQ(c.module_name, "app");
  // The input says `TRUE`, so case does not matter.
  EXPECT_TRUE(c.alternative_jre_path_enabled);
  EXPECT_EQ(c.alternative_jre_path, "/jdk");
  EXPECT_TRUE(c.allow_running_in_parallel);
  // The input has no such option, and the default is true.
  EXPECT_TRUE(c.pass_parent_envs);
  // An entry without a value is kept with an empty string and not dropped.
  EXPECT_EQ(c.env, (TextMap{{"A", ""}, {"B", "2"}}));
  // The second RunnerSettings element has no RunnerId and is left out together with its options.
  ASSERT_EQ(c.runner_settings.size(), 1u);
  EXPECT_EQ(c.runner_settings[0].runner_id, "Debug");
  EXPECT_EQ(c.runner_settings[0].options, (TextMap{{"port", "5005"}, {"x", ""}}));
  EXPECT_EQ(c.configuration_wrapper_runner_id, "Run");
  ASSERT_EQ(c.before_launch.size(), 2u);
  EXPECT_EQ(c.before_launch[0].name, "Make");
  EXPECT_TRUE(c.before_launch[0].enabled);
  EXPECT_EQ(c.before_launch[1].name, "Gradle");
  ASSERT_EQ(c.before_launch[1].children.size(), 1u);
  EXPECT_EQ(c.before_launch[1].children[0].text, "build");
  // Only options directly under the configuration count. Those inside RunnerSettings and method
  // would raise the number above 7.
  EXPECT_EQ(c.options.size(), 7u);
  // The 7 options are child records as well. One module, one envs, two RunnerSettings, one
  // ConfigurationWrapper and one method bring the total to 13.
  EXPECT_EQ(c.children.size(), 13u);
  EXPECT_TRUE(c.is_application_configuration());
}

TEST(RunConfigurationDecode, OptionRulesTakeTheFirstOptionAndMapsTheLast) {
  auto c = decode_one(R"(<configuration name="a"><option name="VM_PARAMETERS"/>
      <option name="VM_PARAMETERS" value="-Xmx1g"/><option value="nameless"/></configuration>)");
  // The field looks at the first option of that name only. As that one has no value, the field
  // stays empty although a later option carries `-Xmx1g`, while the map holds the later one. The
  // option without a name is in neither.
  EXPECT_EQ(c.vm_parameters, std::nullopt);
  EXPECT_EQ(c.options, (std::map<std::string, std::optional<std::string>>{{"VM_PARAMETERS", "-Xmx1g"}}));

  c = decode_one(R"(<configuration name="a"><option name="MAIN_CLASS_NAME" value="M"/>
      <option name="MAIN_CLASS_NAME"/></configuration>)");
  // The reverse order shows the same rule from the other side: the field keeps `M`, and the
  // valueless second option replaces the map entry.
  EXPECT_EQ(c.main_class_name, "M");
  EXPECT_EQ(c.options.at("MAIN_CLASS_NAME"), std::nullopt);
}

TEST(RunConfigurationDecode, BooleanOptions) {
  struct Case {
    std::string option;  // the PASS_PARENT_ENVS option element, or ""
    bool expected;
  };
  // A value that is present counts as true only if it equals `true` in any case, without trimming,
  // so ` true` is false. The default of true applies when the value or the whole option is
  // missing, but not when the value is empty.
  const std::vector<Case> cases = {
      {R"(<option name="PASS_PARENT_ENVS" value="false"/>)", false},
      {R"(<option name="PASS_PARENT_ENVS" value="yes"/>)", false},
      {R"(<option name="PASS_PARENT_ENVS" value=""/>)", false},
      {R"(<option name="PASS_PARENT_ENVS" value=" true"/>)", false},
      {R"(<option name="PASS_PARENT_ENVS" value="TrUe"/>)", true},
      {R"(<option name="PASS_PARENT_ENVS"/>)", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_one("<configuration name=\"a\">" + c.option + "</configuration>").pass_parent_envs, c.expected)
        << c.option;
  }
  // The default belongs to each option: this one is false when absent, unlike the one above.
  EXPECT_FALSE(decode_one(R"(<configuration name="a"/>)").alternative_jre_path_enabled);
}

TEST(RunConfigurationDecode, ModuleEnvironmentAndBeforeLaunchRules) {
  auto c = decode_one(R"(<configuration name="a"><option name="MODULE_NAME" value="opt"/>
      <module/><module name="app"/><module name="second"/></configuration>)");
  // The first module element that has a name wins, also over the MODULE_NAME option. The option is
  // used only if no module element has a name, as the next case shows.
  EXPECT_EQ(c.module_name, "app");
  c = decode_one(R"(<configuration name="a"><option name="MODULE_NAME" value="opt"/><module/></configuration>)");
  EXPECT_EQ(c.module_name, "opt");

  c = decode_one(R"(<configuration name="a"><env name="OUT" value="1"/>
      <envs><env name="K" value="1"/><env value="nameless"/></envs><envs><env name="K" value="2"/></envs>
      </configuration>)");
  // Only entries inside an envs element count, so `OUT` is ignored. All envs elements feed one
  // map, where the later `K` replaces the earlier one and the nameless entry is skipped.
  EXPECT_EQ(c.env, (TextMap{{"K", "2"}}));

  c = decode_one(R"(<configuration name="a"><method v="2"><option name="Make"/>
      <option name="Make" enabled="false"><envs><env name="E" value="v"/></envs></option><option enabled="true"/>
      </method></configuration>)");
  // Steps form a list, so two with the same name are both kept, while the nameless one is dropped.
  // A step without an enabled attribute counts as enabled.
  ASSERT_EQ(c.before_launch.size(), 2u);
  EXPECT_TRUE(c.before_launch[0].enabled);
  EXPECT_FALSE(c.before_launch[1].enabled);
  EXPECT_EQ(c.before_launch[1].attributes, (TextMap{{"enabled", "false"}, {"name", "Make"}}));
  EXPECT_EQ(c.before_launch[1].env, (TextMap{{"E", "v"}}));
}

TEST(RunConfigurationDecode, ChildRecordsTrimTextAndSkipNonElements) {
  const auto c = decode_one(R"(<configuration name="a"><extension x:id="1" xmlns:x="urn:x">
      <pattern>  word  </pattern><!-- c --><blank>   </blank><?pi d?><x:nested a="1"><leaf/></x:nested>
      </extension></configuration>)");
  ASSERT_EQ(c.children.size(), 1u);
  const auto& extension = c.children[0];
  EXPECT_EQ(extension.name, "extension");
  // Attributes are stored under their local names, so `x:id` becomes `id`, and the namespace
  // declaration is not recorded as an attribute.
  EXPECT_EQ(extension.attributes, (TextMap{{"id", "1"}}));
  // The element has only white space directly inside it, which trims to nothing and is stored as
  // no text. The words of its children are not gathered here.
  EXPECT_EQ(extension.text, std::nullopt);
  // The comment and the processing instruction are not recorded, which leaves `pattern`, `blank`
  // and `nested`.
  ASSERT_EQ(extension.children.size(), 3u);
  EXPECT_EQ(extension.children[0].text, "word");
  EXPECT_EQ(extension.children[1].name, "blank");
  EXPECT_EQ(extension.children[1].text, std::nullopt);
  EXPECT_EQ(extension.children[2].name, "nested");
  EXPECT_EQ(extension.children[2].children.at(0).name, "leaf");
}

TEST(RunConfigurationDecode, NodesOfMatchingComponentsAtAnyDepth) {
  const std::string text = R"(<project>
    <component name="RunManager"><configuration name="a"/><list><configuration name="b"/></list>
      <x:component xmlns:x="urn:x" name="ProjectRunConfigurationManager"><configuration name="c"/></x:component>
    </component>
    <component name="runmanager"><configuration name="ignored"/></component>
    <configuration name="outside"/>
  </project>)";
  const auto document = xml_metadata::parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  std::vector<std::string> names;
  for (const auto node : run_configuration_nodes(*document)) names.emplace_back(node.attribute("name").value_or(""));
  // Each matching component contributes every configuration below it at any depth. `c` lies inside
  // two matching components, one within the other, and is therefore listed twice. The component
  // with the prefix matches by its local name, whereas `runmanager` fails because the name is
  // compared with case.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "c"}));
}

}  // namespace
}  // namespace velmora::project::run_configuration_inputs
