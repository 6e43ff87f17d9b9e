#include <fmt/format.h>

#include <gtest/gtest.h>

#include "control/command_context.hpp"
#include "control/project_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::control::projects {
using control::attach_lifecycle_notification_sink;
using control::build_command_context;
using control::build_project_delete_command_context;
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Application run configurations of a project, in .idea/runConfigurations.
void applications(const fs::path& root, std::initializer_list<std::string_view> names) {
  fs::create_directories(root / ".idea/runConfigurations");
  int index = 0;
  for (const std::string_view name : names) {
    testing::write_file(
        root / ".idea/runConfigurations" / ("c" + std::to_string(index++) + ".xml"),
        fmt::format(R"(<component name="ProjectRunConfigurationManager"><configuration name="{}" type="Application" )"
                    R"(factoryName="Application"/></component>)",
                    name));
  }
}

ide::IdeProcessSnapshot studio(std::string command_line) {
  return ide::IdeProcessSnapshot{"studio", std::move(command_line), {ide::IdeProcessMarker::project_path}, {}, 1};
}

// The current directory, environment and processes of one resolution.
struct RegistryFixture {
  TempDir dir;
  fs::path cwd_before = fs::current_path();
  testing::ScopedEnv root_env{"ZEDORIZID_PROJECT_ROOT", nullptr};
  testing::ScopedEnv name_env{"ZEDORIZID_PROJECT_NAME", nullptr};
  std::map<fs::path, std::vector<ide::IdeProcessSnapshot>> processes;

  RegistryFixture() {
    fs::create_directories(dir / "elsewhere");
    fs::current_path(dir / "elsewhere");
  }
  ~RegistryFixture() { fs::current_path(cwd_before); }

  ProjectRegistry registry(std::vector<config::ProjectConfig> projects) const {
    config::AppConfig config;
    config.projects = std::move(projects);
    return *ProjectRegistry::from_config(config,
                                         [this](const fs::path& root) -> Result<std::vector<ide::IdeProcessSnapshot>> {
                                           const auto found = processes.find(root);
                                           if (found == processes.end()) return VelmoraError::message("no listing");
                                           return found->second;
                                         });
  }
};

TEST(ProjectRegistry, PicksTheProjectByExplicitRootEnvironmentCurrentDirectoryAndRunningIdes) {
  RegistryFixture f;
  const fs::path outer = f.dir / "outer";
  const fs::path inner = outer / "inner";
  fs::create_directories(inner / "src");
  const auto registry = f.registry({{"Outer", outer, std::nullopt}, {"Inner", inner, "Server"}, {"Twin", inner, {}}});
  // The current directory inside both: the deeper root, the later of equal ones.
  fs::current_path(inner / "src");
  EXPECT_EQ(registry.resolve_project_target(std::nullopt)->record->name, "Twin");
  // Given explicitly, the first record of that root.
  EXPECT_EQ(registry.resolve_project_target(inner / "." / "")->record->name, "Inner");
  EXPECT_FALSE(registry.resolve_project_target(f.dir / "unknown")->record);
  {
    testing::ScopedEnv root_env{"ZEDORIZID_PROJECT_ROOT", ("  " + outer.string() + " ").c_str()};
    const auto target = *registry.resolve_project_target(std::nullopt);
    EXPECT_EQ(target.root, outer);
    EXPECT_EQ(target.record->name, "Outer");
  }
  {
    testing::ScopedEnv name_env{"ZEDORIZID_PROJECT_NAME", " Outer "};
    EXPECT_EQ(registry.resolve_project_target(std::nullopt)->record->name, "Outer");
  }
  // Outside every root: the busiest IDE, a configured Application first, then the later record.
  fs::current_path(f.dir / "elsewhere");
  const fs::path a = f.dir / "a";
  const fs::path b = f.dir / "b";
  f.processes[a] = {studio("idea"), studio("idea")};
  f.processes[b] = {studio("idea"), studio("idea")};
  EXPECT_EQ(f.registry({{"A", a, "Server"}, {"B", b, {}}}).resolve_project_target(std::nullopt)->record->name, "A");
  EXPECT_EQ(f.registry({{"A", a, {}}, {"B", b, {}}}).resolve_project_target(std::nullopt)->record->name, "B");
  f.processes.clear();
  EXPECT_EQ(f.registry({{"A", a, {}}, {"B", b, {}}}).resolve_project_target(std::nullopt)->record->name, "A");
}

TEST(ProjectRegistry, ChoosesTheApplicationByItsRules) {
  RegistryFixture f;
  const fs::path root = f.dir / "pc";
  applications(root, {"PC", "Server", "server-debug"});
  const auto registry = f.registry({{"P", root, " SERVER-DEBUG "}});
  struct Case {
    std::optional<std::string> explicit_application;
    std::string expected;
  };
  const Case cases[] = {
      {"  Nightly ", "Nightly"},  // not checked against the run configurations
      {"PC", "PC"},               // spelt exactly so
      {"pc", "server-debug"},     // dropped: the configured one, matched in ASCII case
      {"   ", "server-debug"},
      {std::nullopt, "server-debug"},
  };
  for (const auto& [explicit_application, expected] : cases) {
    const auto selection = registry.resolve_selection(root, explicit_application);
    ASSERT_TRUE(selection) << selection.error().text();
    EXPECT_EQ(selection->application_name, expected) << explicit_application.value_or("(none)");
    EXPECT_EQ(selection->project_name, "P");
  }

  const fs::path twins = f.dir / "twins";
  applications(twins, {"SERVER", "Server2", "sErVeR"});
  EXPECT_EQ(f.registry({{"T", twins, "server"}}).resolve_selection(twins, std::nullopt).error().text(),
            "ambiguous IntelliJ Application name `server`: 2 case-insensitive matches were found (SERVER, sErVeR)");
  // No configured match: the project's default ("Server" before the others).
  EXPECT_EQ(f.registry({{"T", twins, "Nightly"}}).resolve_selection(twins, std::nullopt)->application_name, "SERVER");

  // Without run configurations: the IDE's command line, then "Server".
  const fs::path bare = f.dir / "bare";
  fs::create_directories(bare);
  f.processes[bare] = {studio("/opt/studio -Dgw.server=TestServer")};
  EXPECT_EQ(f.registry({{"B", bare, {}}}).resolve_selection(bare, std::nullopt)->application_name, "TestServer");
  f.processes.clear();
  EXPECT_EQ(f.registry({{"B", bare, {}}}).resolve_selection(bare, std::nullopt)->application_name, "Server");
  // The delete flavour reads no run configuration.
  const auto without = f.registry({{"T", twins, "server"}}).resolve_selection_without_application(twins);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->application_name, "");
  EXPECT_EQ(without->project_name, "T");
}

TEST(ProjectRegistry, WithoutConfigurationKnowsOnlyTheCurrentDirectory) {
  RegistryFixture f;
  const auto registry = *ProjectRegistry::from_config(std::nullopt);
  ASSERT_EQ(registry.records().size(), 1u);
  EXPECT_EQ(registry.records()[0].root, fs::current_path());
  const auto selection = *registry.resolve_selection(std::nullopt, std::nullopt);
  EXPECT_EQ(selection.root, fs::current_path());
  EXPECT_FALSE(selection.project_name);
  EXPECT_EQ(selection.application_name, "Server");
}

TEST(CommandContext, TakesTheSelectionAndTheStopCommandAsSet) {
  RegistryFixture f;
  const fs::path root = f.dir / "p";
  applications(root, {"Server"});
  config::AppConfig config;
  config.projects = {{"P", root, std::nullopt}};
  config.monitoring.enabled = true;
  config.monitoring.detailed_push = true;
  {
    testing::ScopedEnv stop{"GW_STOP_SERVER_COMMAND", "  gwb stopServer "};
    const auto context = build_command_context(config, root, std::string("  "));
    ASSERT_TRUE(context) << context.error().text();
    EXPECT_EQ(context->project_root, root);
    EXPECT_EQ(context->application_name, "Server");  // blank counts as absent
    EXPECT_EQ(context->project_name, "P");
    EXPECT_EQ(context->monitoring, config.monitoring);
    EXPECT_EQ(context->stop_server_command, "  gwb stopServer ");
    EXPECT_FALSE(context->lifecycle_sink);
  }
  testing::ScopedEnv stop{"GW_STOP_SERVER_COMMAND", nullptr};
  const auto deleting = build_project_delete_command_context(config, root, std::string("  "));
  ASSERT_TRUE(deleting);
  EXPECT_EQ(deleting->application_name, "");  // kept blank: no Application is resolved
  EXPECT_EQ(deleting->project_name, "P");
  EXPECT_FALSE(deleting->stop_server_command);

  // A root outside the configured projects: no name; without a configuration monitoring is off.
  const fs::path other = f.dir / "other";
  applications(other, {"Server"});
  const auto unlisted = build_command_context(config, other, std::string("Server"));
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->project_root, other);
  EXPECT_FALSE(unlisted->project_name);
  const auto bare = build_command_context(std::nullopt, other, std::string("Server"));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->monitoring, config::MonitoringConfig{});
}

TEST(CommandContext, AttachingTheSinkSharesOneSinkAndSwitchesMonitoringOn) {
  RegistryFixture f;
  testing::ScopedEnv state{"VELMORA_SERVER_READINESS_STATE_DIR", (f.dir / "state").c_str()};
  const fs::path root = f.dir / "p";
  applications(root, {"Server"});
  const auto authority = [&](std::string_view session) {
    return *monitoring::LifecycleSessionAuthority::claim(f.dir / "sessions", session, 1, root, "Server",
                                                         monitoring::LifecycleSessionAuthority::Kind::RowBuild);
  };
  // Without a configuration: the defaults, monitoring on.
  auto context = *build_command_context(std::nullopt, root, std::string("Server"));
  const auto copy_before = context;
  ASSERT_TRUE(
      attach_lifecycle_notification_sink(context, std::nullopt, authority("0f8fad5b-d9cb-469f-a165-70867728950e")));
  ASSERT_TRUE(context.lifecycle_sink);
  config::MonitoringConfig on;
  on.enabled = true;
  EXPECT_EQ(context.monitoring, on);
  EXPECT_FALSE(copy_before.lifecycle_sink);
  const auto copy = context;
  EXPECT_EQ(copy.lifecycle_sink.get(), context.lifecycle_sink.get());

  // With a configuration its other monitoring settings stay as configured.
  config::AppConfig config;
  config.monitoring.detailed_push = true;
  auto configured = *build_command_context(config, root, std::string("Server"));
  ASSERT_TRUE(
      attach_lifecycle_notification_sink(configured, config, authority("7c9e6679-7425-40de-944b-e07fc1f90ae7")));
  ASSERT_TRUE(configured.lifecycle_sink);
  EXPECT_TRUE(configured.monitoring.enabled);
  EXPECT_TRUE(configured.monitoring.detailed_push);
}

TEST(ProjectRegistry, ComparesPathsByComponents) {
  struct Case {
    fs::path a, b;
    bool equal;
  };
  const Case cases[] = {{"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true}, {"a/b", "/a/b", false},
                        {"/a/../b", "/b", false}, {"/A/b", "/a/b", false},  {"./a", "./a/.", true}};
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(path_components_equal(a, b), equal) << a << " " << b;
}

}  // namespace
}  // namespace velmora::control::projects
