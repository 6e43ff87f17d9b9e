/*
 * Checks run-configuration lookup against project trees written to disk: which file group is used,
 * which configuration matches, which one is selected and how Application names are ordered.
 * Fixture tests write XML into a temporary directory and query one project object; a query sees
 * files rewritten since the previous one, so tests change the tree between calls. The helpers
 * nest: `app` builds one element, `run_manager` wraps elements in a project, and the helpers based
 * on `put` pick the path. The RunConfigurationOrder tests skip the disk and hand records or a
 * parsed document straight to the free functions.
 */
#include <fmt/format.h>

#include <optional>
#include <string>

#include "project/run_configuration_lookup.hpp"
#include "project/zedorizid_project.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Sets both the type and the factory to Application. `name` and `extra` are inserted unescaped, so
// special XML characters must already be escaped by the caller; `extra` becomes child content such
// as option elements.
std::string app(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"(<configuration name="{}" type="Application" factoryName="Application">{}</configuration>)",
                     name, extra);
}

// A project tree in a temporary directory with helpers for its run-configuration files.
class RunConfigurationLookup : public ::testing::Test {
 protected:
  // Must stay declared before `project`: members are initialised in declaration order, and the
  // initialiser of `project` reads `dir.path()`.
  TempDir dir;
  ZedorizidProject project{dir.path()};

  // `attributes` is pasted directly after the closing quote of the component name, so a non-empty
  // value has to begin with a space, as in ` selected="..."`.
  static std::string run_manager(std::string_view body, std::string_view attributes = "") {
    return fmt::format(R"(<project version="4"><component name="RunManager"{}>{}</component></project>)", attributes,
                       body);
  }
  void idea_workspace(std::string_view body, std::string_view attributes = "") {
    put(".idea/workspace.xml", run_manager(body, attributes));
  }
  // Wraps the element in ProjectRunConfigurationManager, the component used here for one
  // configuration per file. A test that needs another root calls `put` directly.
  void idea_file(std::string_view file, std::string_view configuration) {
    put(fmt::format(".idea/runConfigurations/{}", file),
        fmt::format(R"(<component name="ProjectRunConfigurationManager">{}</component>)", configuration));
  }
  void etc_workspace(std::string_view body, std::string_view attributes = "") {
    put("modules/configuration/etc/workspace.xml", run_manager(body, attributes));
  }
  // Parent folders are created first because a fresh tree has neither .idea nor modules. Existing
  // folders are no error, so a second call for the same path replaces the text.
  void put(const std::string& relative, std::string_view text) {
    fs::create_directories((dir / relative).parent_path());
    write_file(dir / relative, text);
  }
  // EXPECT does not stop the test, so `value_or` supplies an empty list after a failed lookup
  // instead of reading a value that is not there.
  std::vector<std::string> names() {
    const auto result = project.find_application_run_configuration_names();
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return result.value_or(std::vector<std::string>{});
  }
};

TEST_F(RunConfigurationLookup, ActiveGroupIsTheFirstWithAConfiguration) {
  // Only templates in .idea: the etc group is used.
  idea_workspace(R"(<configuration name="Server" type="Application" default="true"/>)");
  // Shares its name with the template above; the -Xmx1g value and the source path then prove that
  // this element was returned.
  etc_workspace(app("Server", R"(<option name="VM_PARAMETERS" value="-Xmx1g"/>)"));
  auto found = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->vm_parameters, "-Xmx1g");
  EXPECT_EQ(found->source_path, dir / "modules/configuration/etc/workspace.xml");

  // One real configuration in .idea: the etc group is never consulted.
  idea_file("Other.xml", app("Other"));
  // The etc group still holds a matching Server, but a group is chosen as a whole, not per name.
  // The lookup therefore ends in an error instead of falling back.
  found = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().is<VelmoraError::MissingRunConfiguration>());
  EXPECT_EQ(found.error().text(), "run configuration `Server (Application)` was not found");

  const auto all = project.find_run_configurations();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  // Listing follows the same group choice: Server from etc is not merged with Other.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().name, "Other");
}

// Absence is not a failure. Each query succeeds and reports nothing: an empty list, an empty
// optional inside the result, or no names. Callers of the selection lookup therefore have two
// levels to test, the result and then the optional.
TEST_F(RunConfigurationLookup, NoFilesAtAllFindNothing) {
  const auto all = project.find_run_configurations();
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_TRUE(all->empty());
  const auto selected = project.find_selected_run_configuration();
  ASSERT_TRUE(selected.has_value()) << selected.error().text();
  EXPECT_FALSE(selected->has_value());
  EXPECT_TRUE(names().empty());
}

// Two files of one group each hold an Application called Server, which gives the count of 2 in the
// message. The JUnit configuration of that name and the typeless `server` are left out of the
// count.
TEST_F(RunConfigurationLookup, TypeAndNameMatchesMustBeUnique) {
  idea_workspace(app("Server") + R"(<configuration name="Server" type="JUnit"/><configuration name="server"/>)");
  idea_file("Server.xml", app("Server"));
  auto found = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(),
            "ambiguous IntelliJ run configuration `Server` (Application): 2 matching configurations were found; select "
            "a uniquely named Application before launch");

  // The wanted type is trimmed and compared without regard to case, while the returned record
  // keeps the spelling from the file.
  found = project.find_run_configuration_by_type_and_name(" junit ", "Server");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->configuration_type, "JUnit");
}

// The bound is 4,096 configurations. The 4,095 elements named c plus Server reach it exactly; the
// nameless element and the template between them add nothing, so the lookup still succeeds.
TEST_F(RunConfigurationLookup, ElementBoundCountsOnlyRealConfigurations) {
  std::string body;
  for (int i = 0; i < 4095; ++i) body += R"(<configuration name="c"/>)";
  body += R"(<configuration/><configuration name="t" default="true"/>)" + app("Server");
  idea_workspace(body);
  const auto found = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(found.has_value()) << found.error().text();

  // Becomes the 4,097th counted configuration. It lies in another file, so the count runs over the
  // whole group, and passing the bound fails the lookup even though Server is present.
  idea_file("Extra.xml", R"(<configuration name="extra"/>)");
  const auto failed = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "project run-configuration limit exceeded");
}

// Lookup by name alone accepts another type when that is the sole match. Once an Application of
// the same name exists it wins, although it comes second in the document. The error text here
// carries no type, unlike the lookup by type and name.
TEST_F(RunConfigurationLookup, FindByNamePrefersTheApplication) {
  idea_workspace(R"(<configuration name="Server" type="JUnit"/>)");
  auto found = project.find_run_configuration("Server");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->configuration_type, "JUnit");

  idea_workspace(R"(<configuration name="Server" type="JUnit"/>)" + app("Server"));
  found = project.find_run_configuration("Server");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->configuration_type, "Application");

  found = project.find_run_configuration("Missing");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), "run configuration `Missing` was not found");
}

TEST_F(RunConfigurationLookup, SelectedConfiguration) {
  struct Case {
    std::string selected, body;
    std::optional<std::string> expected;  // the selected configuration's name
  };
  // The first row guards against splitting at the last dot: `Application.My.Server` would then
  // give the name Server, which is present too, instead of My.Server. Other rows show that the
  // prefix ignores case, may be missing, and may match factoryName, as Remote does. A reference
  // that matches nothing, or is blank, gives an empty optional and not an error.
  const std::vector<Case> cases = {
      {"Application.My.Server", app("My.Server") + app("Server"), "My.Server"},
      {"application.Server", app("Server"), "Server"},
      {"  Server ", app("Server") + app("Other"), "Server"},
      {"JUnit.Server", app("Server") + R"(<configuration name="Server" type="JUnit"/>)", "Server"},
      {"Remote.Server", R"(<configuration name="Server" type="Other" factoryName="Remote"/>)", "Server"},
      {"Application.Nothing", app("Server"), std::nullopt},
      {"   ", app("Server"), std::nullopt},
  };
  for (const auto& c : cases) {
    idea_workspace(c.body, fmt::format(R"( selected="{}")", c.selected));
    const auto selected = project.find_selected_run_configuration();
    ASSERT_TRUE(selected.has_value()) << selected.error().text();
    EXPECT_EQ(selected->has_value(), c.expected.has_value()) << c.selected;
    // The EXPECT above lets the loop go on after a mismatch, so both optionals are tested before
    // they are dereferenced.
    if (*selected && c.expected) {
      EXPECT_EQ((*selected)->name, *c.expected) << c.selected;
    }
  }

  // Two identical matches cannot be told apart, so the lookup fails with their count instead of
  // taking the first.
  idea_workspace(app("Server") + app("Server"), R"( selected="Application.Server")");
  const auto ambiguous = project.find_selected_run_configuration();
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().text(),
            "ambiguous selected IntelliJ run configuration `Application.Server`: 2 matching configurations were found; "
            "select a uniquely named Application before launch");
}

TEST_F(RunConfigurationLookup, SelectedReferenceComesFromTheFirstFileThatHasOne) {
  idea_workspace(app("A"));
  idea_file("A.xml", R"(<configuration name="B" type="JUnit"/>)");
  // Neither the workspace nor A.xml carries a `selected` attribute, so the search goes on to this
  // file. The reference names B, which is defined in A.xml: reference and configuration may come
  // from different files of the group.
  put(".idea/runConfigurations/B.xml", R"(<project><component name="RunManager" selected="JUnit.B"/></project>)");
  auto name = project.find_selected_application_run_configuration_name();
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, std::nullopt);  // B is selected but is not an Application

  // The workspace now has its own reference and is read first, so `JUnit.B` in B.xml no longer
  // counts. Both the stored name and the reference hold stray spaces; they still match, and the
  // returned name is trimmed.
  idea_workspace(R"(<configuration name=" A" type="Application"/>)", R"( selected="Application. A ")");
  name = project.find_selected_application_run_configuration_name();
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, "A");
}

// Without order references Server leads and the rest follow sorted, with Beta ahead of beta.
// Trimming makes ` Server ` a duplicate that appears once, the blank name is dropped, and the
// JUnit configuration is filtered out.
TEST_F(RunConfigurationLookup, ApplicationNamesWithoutOrderReferences) {
  idea_workspace(app("beta") + app("Alpha") + app("Server") + app(" Server ") + app("Beta") + app("  ") +
                 R"(<configuration name="Tests" type="JUnit"/>)");
  EXPECT_EQ(names(), (std::vector<std::string>{"Server", "Alpha", "Beta", "beta"}));
}

// References set the order, so beta comes before Server and the default lead of Server does not
// apply. Alpha has no reference and goes last. Items with a blank or absent itemvalue are passed
// over.
TEST_F(RunConfigurationLookup, ApplicationNamesInIdeOrder) {
  idea_workspace(app("beta") + app("Alpha") + app("Server") +
                 R"(<list><item itemvalue="Application.beta"/><item itemvalue=" "/><item/>)"
                 R"(<item itemvalue="Application.Server"/></list>)");
  EXPECT_EQ(names(), (std::vector<std::string>{"beta", "Server", "Alpha"}));
}

// The first component holds just a blank item, which does not count as having references. The
// second one supplies both, trimmed and in document order, even though one item sits deeper inside
// `x`. The later RunManager is then ignored.
TEST_F(RunConfigurationLookup, OrderReferencesOfTheFirstComponentThatHasAny) {
  put(".idea/workspace.xml",
      R"(<project><component name="RunManager"><item itemvalue=" "/></component>)"
      R"(<component name="ProjectRunConfigurationManager"><x><item itemvalue=" Application.b "/></x>)"
      R"(<item itemvalue="Application.a"/></component>)"
      R"(<component name="RunManager"><item itemvalue="Application.late"/></component></project>)");
  // The missing file comes first on purpose: it contributes nothing and must not stop the search.
  const std::vector<fs::path> files = {dir / ".idea/missing.xml", dir / ".idea/workspace.xml"};
  const auto refs = run_configuration_order_refs_from_sources(files);
  ASSERT_TRUE(refs.has_value()) << refs.error().text();
  EXPECT_EQ(*refs, (std::vector<std::string>{"Application.b", "Application.a"}));

  std::string items;
  for (int i = 0; i < 4096; ++i) items += R"(<item itemvalue="x"/>)";
  // The last item has no itemvalue and would yield no reference, but it brings the total to 4,097
  // items.
  put(".idea/workspace.xml", run_manager(items + "<item/>"));
  const auto too_many = run_configuration_order_refs_from_sources(files);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().text(), "project run-configuration order limit exceeded");
}

// A reference is either the bare name or a prefix, a dot and the full name, with outer blanks
// removed first. The prefix may equal the type or the factory in any case. An empty prefix fails,
// and so does `Remote.My`, because the name must match to its end and not just up to a dot.
TEST(RunConfigurationOrder, SelectedReferenceMatching) {
  IdeaRunConfiguration c;
  c.name = "My.Server";
  c.configuration_type = "Remote";
  c.factory_name = "Factory";
  struct Case {
    std::string reference;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"My.Server", true},
      {" My.Server\t", true},
      {"Remote.My.Server", true},
      {"remote.My.Server", true},
      {"Factory.My.Server", true},
      {"factory.My.Server", true},
      {".My.Server", false},
      {"Remote.My", false},
      {"Application.My.Server", false},
      {"", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(run_configuration_matches_selected_ref(c, k.reference), k.expected) << k.reference;
}

// The result is a position in the reference list. `JUnit.Server` at 0 points to the JUnit record
// of the same name and x at 1 to nothing, so the Application is found at 2. A bare `Server` is
// enough to match at 0. Other has no configuration, so even a literal reference to it gives no
// index.
TEST(RunConfigurationOrder, ApplicationOrderIndex) {
  IdeaRunConfiguration server;
  server.name = "Server";
  server.configuration_type = "Application";
  IdeaRunConfiguration junit = server;
  junit.configuration_type = "JUnit";
  const std::vector<IdeaRunConfiguration> configurations = {junit, server};
  EXPECT_EQ(application_order_index("Server", configurations, {"JUnit.Server", "x", "Application.Server"}), 2u);
  EXPECT_EQ(application_order_index("Server", configurations, {"Server"}), 0u);
  EXPECT_EQ(application_order_index("Server", configurations, {}), std::nullopt);
  EXPECT_EQ(application_order_index("Other", configurations, {"Other"}), std::nullopt);
}

// A node matches when it agrees with the record in full. After the first node, each one differs in
// a single respect: it is a template, its option has no value, it names a factory, or it has a
// main class.
TEST(RunConfigurationOrder, NodeMatchesTheDecodedRecord) {
  const std::string text =
      R"(<component name="RunManager">)"
      R"(<configuration name="S" type="Application"><option name="VM_PARAMETERS" value="-Xmx1g"/></configuration>)"
      R"(<configuration name="S" type="Application" default="true"><option name="VM_PARAMETERS" value="-Xmx1g"/>)"
      R"(</configuration><configuration name="S" type="Application"><option name="VM_PARAMETERS"/></configuration>)"
      R"(<configuration name="S" type="Application" factoryName="Application">)"
      R"(<option name="VM_PARAMETERS" value="-Xmx1g"/></configuration>)"
      R"(<configuration name="S" type="Application"><option name="VM_PARAMETERS" value="-Xmx1g"/>)"
      R"(<option name="MAIN_CLASS_NAME" value="M"/></configuration></component>)";
  const auto document = xml_metadata::parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  // Factory and main class stay at their defaults, so a node that supplies either one must be
  // rejected.
  IdeaRunConfiguration record;
  record.name = "S";
  record.configuration_type = "Application";
  record.vm_parameters = "-Xmx1g";
  std::vector<bool> matches;
  for (const auto node : document->root_element().children())
    matches.push_back(run_configuration_node_matches(node, record));
  EXPECT_EQ(matches, (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(RunConfigurationLookup, FileOfExactlyTheReadLimitIsRead) {
  std::string text = run_manager(app("Server"));
  const std::size_t limit = 2'097'152;
  // Fills the file with spaces to exactly 2,097,152 bytes. They go in front of the closing project
  // tag, where blanks leave the XML well formed.
  text.insert(text.size() - std::string_view("</project>").size(), std::string(limit - text.size(), ' '));
  put(".idea/workspace.xml", text);
  EXPECT_TRUE(project.find_run_configuration_by_type_and_name("Application", "Server").has_value());
  // Index 8 is just behind `<project`, where one more space is still valid XML. The file is now
  // 2,097,153 bytes, so size is the sole reason for the failure.
  put(".idea/workspace.xml", text.insert(8, " "));
  const auto failed = project.find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "project metadata file is unsafe or exceeds its size limit");
}

}  // namespace
}  // namespace velmora::project
