/*
 * Writes small project trees into a temporary folder and checks what discovery reads back from
 * them: run configurations, server ports, environment names, database capabilities, VM parameters
 * and the power save flag. `app` makes one configuration element, `workspace` wraps such elements
 * into `.idea/workspace.xml`, and `database_config` and `put` write the other inputs. The
 * discovery functions get the project or its root and find these files by path, so a test must
 * write a file before the call that reads it. A later write replaces the earlier one, which lets
 * one test step through several states of the same tree.
 */
#include "ide_discovery/applications.hpp"

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// An empty `vm` or `main_class` drops the whole option element instead of writing an empty value.
// The arguments go into the XML unescaped, so they must not hold quotes, ampersands or angle
// brackets.
std::string app(std::string_view name, std::string_view vm = "", std::string_view main_class = "a.Main") {
  std::string options;
  if (!main_class.empty()) options += fmt::format(R"(<option name="MAIN_CLASS_NAME" value="{}"/>)", main_class);
  if (!vm.empty()) options += fmt::format(R"(<option name="VM_PARAMETERS" value="{}"/>)", vm);
  return fmt::format(R"(<configuration name="{}" type="Application" factoryName="Application">{}</configuration>)",
                     name, options);
}

class ApplicationsTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and each needs the one before: `project` takes the
  // canonical path of `dir`, and `config` is derived from `project`.
  TempDir dir;
  project::ZedorizidProject project{fs::canonical(dir.path())};
  fs::path config = project.configuration_root() / "config";

  void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  // `selected` is the bare application name, since the `Application.` prefix is added here. When
  // it is empty the attribute is left out altogether, which is how a workspace without a selection
  // is modelled.
  void workspace(std::string_view body, std::string_view selected = "") {
    auto attributes = selected.empty() ? std::string() : fmt::format(R"( selected="Application.{}")", selected);
    put(project.root() / ".idea/workspace.xml",
        fmt::format(R"(<project version="4"><component name="RunManager"{}>{}</component></project>)", attributes,
                    body));
  }
  void database_config(std::string_view body) {
    put(project.database_config_xml(), fmt::format("<database-config>{}</database-config>", body));
  }
  // Uses EXPECT because a fatal assertion is only allowed in a function returning void. On an
  // error the test is already marked as failed and gets an empty list, so the error is never
  // dereferenced as a value.
  std::vector<std::string> environments() {
    auto options = collect_environment_options(project);
    EXPECT_TRUE(options) << options.error().text();
    return options ? options->environments : std::vector<std::string>{};
  }
};

TEST_F(ApplicationsTest, ProjectApplicationChoice) {
  struct Case {
    std::string body, selected, expected;
  };
  // The three rules in order of rank, read from the bottom: a selected application wins even over
  // `Server`; without a selection `Server` wins although it is second; without either, the first
  // in the document is taken.
  const std::vector<Case> cases = {
      {app("Dev") + app("Server"), "", "Server"},
      {app("Dev") + app("Test"), "", "Dev"},
      {app("Server") + app("Test"), "Test", "Test"},
  };
  for (const auto& c : cases) {
    workspace(c.body, c.selected);
    auto found = discover_applications(project);
    EXPECT_EQ(found.application_name, c.expected) << c.body;
    EXPECT_EQ(found.selected_application, c.selected.empty() ? std::nullopt : std::optional(c.selected));
    EXPECT_FALSE(found.application_run_configuration_error);
  }
  // Still reads the workspace of the last case, so the names come back in document order.
  EXPECT_EQ(discover_applications(project).available_applications, (std::vector<std::string>{"Server", "Test"}));

  // A project without a workspace file is a normal state and equals a default result, with no
  // error set. A file that is there but cannot be parsed, as below, sets the error and leaves the
  // name and the list empty.
  fs::remove(project.root() / ".idea/workspace.xml");
  EXPECT_EQ(discover_applications(project), ApplicationDiscovery{});

  put(project.root() / ".idea/workspace.xml", "<project><broken");
  auto broken = discover_applications(project);
  ASSERT_TRUE(broken.application_run_configuration_error);
  EXPECT_EQ(broken.application_name, "");
  EXPECT_TRUE(broken.available_applications.empty());
}

TEST_F(ApplicationsTest, ServerPorts) {
  // Of the two `Server` entries the first one counts, so 8080 stays and 8180 is dropped. `NoMain`
  // has a port but no main class and `NoVm` has no parameters, so neither reaches the map, and
  // none of this is an error.
  workspace(app("Server", "-Dgw.port=8080") + app("Server", "-Dgw.port=8180") + app("NoMain", "-Dgw.port=8280", "") +
            app("NoVm") + app("Dev", "-Dgw.port=8380"));
  auto found = discover_applications(project);
  EXPECT_EQ(found.application_server_ports, (std::map<std::string, std::uint16_t>{{"Dev", 8380}, {"Server", 8080}}));
  EXPECT_FALSE(found.application_server_ports_error);
}

// The name is the middle part of `config.dev.properties` or the part before the suffix in
// `QA-integration.properties`. `Dev-logging` adds nothing because `dev` is already known in
// another case, and the first spelling is kept. The doubled `properties` and the empty middle part
// give no name, and neither do the directory and the link, whose names would otherwise fit.
TEST_F(ApplicationsTest, EnvironmentsFromFileNames) {
  put(config / "config.properties", "");
  put(config / "config.dev.properties", "");
  put(config / "config.properties.properties", "");
  put(config / "config..properties", "");
  put(config / "etc" / "QA-integration.properties", "");
  put(config / "logging" / "Dev-logging.properties", "");
  put(config / "logging" / "uat-logging.properties", "");
  fs::create_directories(config / "logging" / "dir-logging.properties");
  fs::create_symlink(config / "config.properties", config / "config.linked.properties");
  EXPECT_EQ(environments(), (std::vector<std::string>{"local", "dev", "QA", "uat"}));
}

// From `config.xml` only `staging` survives: it is trimmed, `STAGING` repeats it, and a name with
// an inner space or a slash is refused. Of the databases only `prod` counts. The `hsql` entry has
// no `dbtype` and a padded, upper-case URL, and is still left out.
TEST_F(ApplicationsTest, EnvironmentsFromXml) {
  put(config / "config.xml",
      R"(<config><param env=" staging " name="a"/><param env="in ner"/><param env="a/b"/><param env="STAGING"/></config>)");
  database_config(
      R"(<database env="h2db" dbtype="H2"/>)"
      R"(<database env="placeholder" dbtype="sqlserver"><pool jdbc-url="jdbc:sqlserver://${host}"/></database>)"
      R"(<database env="hsql"><dbcp-connection-pool jdbc-url=" JDBC:HSQLDB:mem:x"/></database>)"
      R"(<database env="prod" dbtype="sqlserver"><dbcp-connection-pool jdbc-url="jdbc:sqlserver://db:1433"/></database>)");
  EXPECT_EQ(environments(), (std::vector<std::string>{"local", "staging", "prod"}));
}

TEST_F(ApplicationsTest, EnvironmentCollectionFailures) {
  database_config("");
  put(project.database_config_xml(), "<!DOCTYPE x><database-config/>");
  auto doctype = discover_environments(project);
  ASSERT_TRUE(doctype.environment_discovery_error);
  EXPECT_TRUE(doctype.options.environments.empty());
  EXPECT_TRUE(doctype.database_capabilities.empty());

  // Removed first so that the next error can only come from `config.xml`. That file is one byte
  // over the limit and holds nothing but spaces, so the size is what gets reported, not the
  // content.
  fs::remove(project.database_config_xml());
  put(config / "config.xml", std::string(kEnvironmentXmlLimit + 1, ' '));
  EXPECT_EQ(discover_environments(project).environment_discovery_error,
            "io error: the metadata file is unsafe or exceeds its size limit");
}

// `Server` names its environment literally and is resolved. `Env` refers to `$ENV_NAME$` without
// defining it, so it gets a warning in place of a value, and the call as a whole still succeeds.
// `Plain` has no such property and appears in neither map.
TEST_F(ApplicationsTest, ApplicationEnvironmentsAndWarnings) {
  workspace(app("Server", "-Dgw.pc.env=dev") +
            R"(<configuration name="Env" type="Application"><option name="MAIN_CLASS_NAME" value="a.Main"/>)"
            R"(<option name="VM_PARAMETERS" value="-Dgw.pc.env=$ENV_NAME$"/></configuration>)" +
            app("Plain"));
  auto options = collect_environment_options(project);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->application_environments, (std::map<std::string, std::string>{{"Server", "dev"}}));
  EXPECT_EQ(options->environment_warnings,
            (std::map<std::string, std::string>{
                {"Env",
                 "Fast Server Mode could not resolve Application `Env` environment property `gw.pc.env` from "
                 "that Application's explicit envs/ENV_VARIABLES; effective config.xml overrides were not "
                 "assessed."}}));
  EXPECT_TRUE(options->environments.empty());  // run configurations add no environment
}

TEST_F(ApplicationsTest, DatabaseCapabilities) {
  put(project.product_properties(), "product.name=PolicyCenter\n");
  // This is the file that `jdbc:h2:file:./db/pc` leads to when the relative path starts at the
  // configuration root.
  put(project.configuration_root() / "db" / "pc.mv.db", "h2");
  auto pool = [](std::string_view env, std::string_view type, std::string_view url) {
    return fmt::format(R"(<database env="{}" name="PolicyCenterDatabase" dbtype="{}">)"
                       R"(<dbcp-connection-pool jdbc-url="{}"/></database>)",
                       env, type, url);
  };
  database_config(pool("v6", "sqlserver", "jdbc:sqlserver://[::1]:1433") +
                  pool("caps", "sqlserver", "jdbc:sqlserver:// LOCALHOST ;databaseName=pc") +
                  pool("remote", "sqlserver", "jdbc:sqlserver://db.example:1433") +
                  pool("mem", "h2", "jdbc:h2:mem:pc") + pool("file", "h2", "jdbc:h2:file:./db/pc") +
                  pool("secret", "h2", "jdbc:h2:file:./db/pc;PASSWORD=x") + pool("ora", "oracle", "jdbc:oracle:x"));
  using B = IdeDiscoveryDatabaseBackend;
  // A loopback address and a padded, upper-case `LOCALHOST` both count as local, while
  // `db.example` loses both flags. A password in the URL clears just the first flag of `secret`,
  // and `mem` shows that H2 in memory is not a supported backend. `missing` has no database
  // element but still gets a record, so callers find every name they asked for.
  auto capabilities =
      discover_database_capabilities(project, {"v6", "caps", "remote", "mem", "file", "secret", "ora", "missing"});
  EXPECT_EQ(capabilities, (std::map<std::string, IdeDiscoveryDatabaseCapability>{
                              {"v6", {B::sql_server, true, true}},
                              {"caps", {B::sql_server, true, true}},
                              {"remote", {B::sql_server, false, false}},
                              {"mem", {B::unsupported, false, false}},
                              {"file", {B::h2_file, true, true}},
                              {"secret", {B::h2_file, false, true}},
                              {"ora", {B::unsupported, false, false}},
                              {"missing", {B::unsupported, false, false}},
                          }));
  // The text lists the names in sorted order whatever the order of the input, and shows the
  // backend without the flags.
  EXPECT_EQ(database_capabilities_evidence({{"b", {B::h2_file, true, true}}, {"a", {B::sql_server, true, true}}}),
            "a=SqlServer, b=H2File");
}

TEST_F(ApplicationsTest, VmParameters) {
  workspace(app("Server", "-Xmx1g") + app("NoVm") + app("Twice") + app("Twice"));
  // `Twice` is ambiguous in this workspace, but that fails only a call that asks for it. `NoVm` is
  // found and maps to no value, which differs from a name that is not found.
  auto parameters = collect_application_vm_parameters(project, {"Server", "NoVm"});
  ASSERT_TRUE(parameters) << parameters.error().text();
  EXPECT_EQ(*parameters, (ApplicationVmParameters{{"NoVm", std::nullopt}, {"Server", "-Xmx1g"}}));

  // Names are compared as given: the leading space is not trimmed, so the lookup fails and the
  // message quotes the space.
  auto missing = collect_application_vm_parameters(project, {"Server", " Server"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "run configuration ` Server (Application)` was not found");

  auto ambiguous = collect_application_vm_parameters(project, {"Twice"});
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(),
            "ambiguous IntelliJ run configuration `Twice` (Application): 2 matching configurations were found; select "
            "a uniquely named Application before changing Fast Server Mode");
}

TEST_F(ApplicationsTest, PowerSaveMode) {
  // Without a settings file there is neither a value nor an error. The value is the string `true`
  // in JSON text inside the XML, and two `PropertyService` components give an error rather than a
  // pick between them.
  EXPECT_EQ(discover_power_save_mode(project.root()), PowerSaveDiscovery{});
  auto other = project.root() / ".idea/settings/config/options/other.xml";
  put(other,
      R"(<application><component name="PropertyService"><![CDATA[{"keyToString":{"power.save.mode":"true"}}]]></component></application>)");
  EXPECT_EQ(discover_power_save_mode(project.root()), (PowerSaveDiscovery{true, std::nullopt}));
  put(other, R"(<application><component name="PropertyService"/><component name="PropertyService"/></application>)");
  EXPECT_EQ(discover_power_save_mode(project.root()),
            (PowerSaveDiscovery{std::nullopt, fmt::format("Studio settings file `{}` contains multiple PropertyService "
                                                          "components",
                                                          other.string())}));
}

// `list` and `keys` are handed on from call to call, so `DEV` is refused as a repeat of the
// trimmed `dev`. The no-break space after `qa` is trimmed like ordinary white space, and the
// characters inside the other names make the whole name fall out.
TEST(PushEnvironment, NameRule) {
  std::vector<std::string> list;
  std::set<std::string> keys;
  for (auto name : {"  dev ", "DEV", "", "   ", "a b", "a\tb", "x\"", "x$", "x&", "x'", "x/", "x<", "x>", "x\\",
                    "qa\xC2\xA0", "prod"}) {
    push_environment(list, keys, name);
  }
  // Needs the explicit length of 4, because a view built from the literal alone would end at the
  // NUL and offer just `n`.
  push_environment(list, keys, std::string_view("n\0ul", 4));
  EXPECT_EQ(list, (std::vector<std::string>{"dev", "qa", "prod"}));
}

}  // namespace
}  // namespace velmora::ide_discovery
