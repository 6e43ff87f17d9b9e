#include "ide_runtime/fast_server_mode_command.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "confined_fs/stage_hook.hpp"
#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "jar/productmodel_gate.hpp"
#include "jar/productmodel_legacy.hpp"
#include "support/fast_server_mode_project.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::ide_runtime {
namespace fast_server_mode_command_test {

namespace fs = std::filesystem;
using testing::FastServerModeProject;
using testing::read_file;

constexpr std::string_view kServerVm = "-Xmx4g -Dgw.port=8180 -Dgw.pc.env=dev";

// The fixture project with its own state directory; the manifest holds every file but the
// run configurations.
struct CommandProject : FastServerModeProject {
  fs::path states = fs::canonical(tmp.path()) / "states";
  testing::ScopedEnv state_dir{"VELMORA_FAST_SERVER_MODE_STATE_DIR", states.c_str()};

  std::map<std::string, std::string> recipe_files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root / "modules")) {
      if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
    return out;
  }
  Result<FastServerModeUpdateReport> run(const std::string& application, bool enabled, bool dry_run = false) const {
    return set_fast_server_mode({root, application, enabled, dry_run});
  }
  std::size_t state_files() const {
    if (!fs::exists(states)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(states)) count += entry.path().extension() == ".json" ? 1 : 0;
    return count;
  }
};

TEST(FastServerModeCommand, WithoutARuntimeJarOnlyDisablingRuns) {
  const CommandProject project;
  const std::string server = read_file(project.server_xml);
  const auto files = project.recipe_files();

  EXPECT_EQ(project.run("  ", true).error().text(), "Fast Server Mode requires --application-name");
  const auto on = project.run("Server", true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "Fast Server Mode is unsupported for `" + project.root.string() +
                                   "`: No canonical PolicyCenter runtime pc-*.jar was found; Fast Server Mode is "
                                   "unavailable.");
  EXPECT_EQ(read_file(project.server_xml), server);
  EXPECT_EQ(project.recipe_files(), files);

  const auto off = project.run(" Server ", false);
  ASSERT_TRUE(off) << off.error().text();
  nlohmann::ordered_json json = *off;
  EXPECT_EQ(json["schema_version"], "fast_server_mode_update.v1");
  EXPECT_EQ(json["application_name"], "Server");
  EXPECT_EQ(json["project"]["schema_version"], "fast_server_mode_project.v1");
  EXPECT_EQ(json["state"]["capability_status"], "unsupported_no_jar");
  EXPECT_EQ(json["capability"]["jar_path"], nullptr);
  EXPECT_FALSE(off->effective_enabled);
  // "Batch Server" still asks for Fast Server Mode, so the recipe is only inspected.
  EXPECT_TRUE(off->project.enabled);
  EXPECT_EQ(off->message,
            "Fast Server Mode disabled for the selected Application; both properties are false and property-gated "
            "capability is retained when present.");
  // Neither property reads true, so the file keeps every byte.
  EXPECT_FALSE(off->application_vm_parameters_changed);
  EXPECT_FALSE(off->state.boost_property_enabled || off->state.skip_validation_property_enabled);
  EXPECT_EQ(read_file(project.server_xml), server);
  EXPECT_EQ(project.recipe_files(), files);

  // The last requesting Application: its properties go false and the recipe, never applied, is left alone.
  const auto batch_off = project.run("Batch Server", false);
  ASSERT_TRUE(batch_off) << batch_off.error().text();
  EXPECT_TRUE(batch_off->application_vm_parameters_changed);
  EXPECT_FALSE(batch_off->project.enabled);
  EXPECT_FALSE(batch_off->project.restored);
  EXPECT_NE(read_file(project.batch_xml).find("-Dgw.pm.skipvalidation=false"), std::string::npos);
  EXPECT_EQ(project.recipe_files(), files);
}

// The capability, the properties and the recipe together; the recipe goes back byte for byte only
// when the last Application turns the mode off.
TEST(FastServerModeCommand, RuntimeJarEnablesEveryLayerAndTheLastApplicationRestoresTheRecipe) {
  const CommandProject project;
  project.add_runtime_jar();
  const std::string server = read_file(project.server_xml);
  const std::string batch = read_file(project.batch_xml);
  const std::string jar = read_file(project.jar);
  const auto files = project.recipe_files();

  const auto dry = project.run("Server", true, true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_TRUE(dry->projected_effective_enabled);
  EXPECT_FALSE(dry->effective_enabled);
  EXPECT_TRUE(dry->project.changed);
  EXPECT_EQ(dry->message, "Fast Server Mode update dry-run prepared; the observed state was not changed");
  EXPECT_EQ(read_file(project.server_xml), server);
  EXPECT_EQ(read_file(project.jar), jar);
  EXPECT_EQ(project.recipe_files(), files);
  EXPECT_FALSE(fs::exists(project.states));

  const auto on = project.run("Server", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->effective_enabled);
  EXPECT_TRUE(on->application_vm_parameters_changed);
  EXPECT_FALSE(on->capability.changed_entries.empty());
  EXPECT_TRUE(on->project.changed);
  EXPECT_TRUE(on->project.enabled);
  EXPECT_EQ(on->message, "Fast Server Mode enabled: Product Model Verification skip and dynamic bulk loading are active.");
  EXPECT_EQ(read_file(project.server_xml),
            FastServerModeProject::server_xml_with_vm(
                server, std::string(kServerVm) + " -Dgw.pm.skipvalidation=true -Dgw.pm.boost=true"));
  EXPECT_NE(read_file(project.jar), jar);
  EXPECT_NE(project.recipe_files(), files);
  struct stat st{};
  ASSERT_EQ(::stat(project.states.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_EQ(project.state_files(), 1U);
  for (const auto& entry : fs::directory_iterator(project.states)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U) << entry.path();
  }

  // Already on: no XML write, the capability and recipe are confirmed.
  const auto enabled_files = project.recipe_files();
  const auto again = project.run("Server", true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->application_vm_parameters_changed);
  EXPECT_TRUE(again->capability.changed_entries.empty());
  EXPECT_FALSE(again->project.changed);
  EXPECT_EQ(project.recipe_files(), enabled_files);

  const auto server_off = project.run("Server", false);
  ASSERT_TRUE(server_off) << server_off.error().text();
  EXPECT_FALSE(server_off->effective_enabled);
  EXPECT_TRUE(server_off->project.enabled);
  EXPECT_EQ(project.recipe_files(), enabled_files);
  EXPECT_EQ(project.state_files(), 1U);

  const auto dry_off = project.run("Batch Server", false, true);
  ASSERT_TRUE(dry_off) << dry_off.error().text();
  EXPECT_FALSE(dry_off->projected_effective_enabled);
  EXPECT_TRUE(dry_off->project.changed);
  EXPECT_EQ(project.recipe_files(), enabled_files);

  const auto last_off = project.run("Batch Server", false);
  ASSERT_TRUE(last_off) << last_off.error().text();
  EXPECT_FALSE(last_off->project.enabled);
  EXPECT_TRUE(last_off->project.restored);
  EXPECT_EQ(project.recipe_files(), files);
  EXPECT_EQ(project.state_files(), 0U);
  EXPECT_NE(read_file(project.batch_xml), batch);
  // The capability stays, inert while both properties are false.
  EXPECT_NE(read_file(project.jar), jar);
  EXPECT_EQ(last_off->state.capability_status, "managed");
}

TEST(FastServerModeCommand, RuntimeJarEnableFailureAfterTheXmlWritePutsTheXmlBack) {
  const CommandProject project;
  project.add_runtime_jar();
  const std::string server = read_file(project.server_xml);
  // A state the recipe cannot trust is no failure, but a state directory it must refuse is.
  fs::create_directories(project.states);
  fs::permissions(project.states, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  const auto on = project.run("Server", true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().text().starts_with(
      "Fast Server Mode core settings were enabled, but the project recipe failed: Fast Server Mode state directory "
      "must be current-user-owned with mode 0700: "))
      << on.error().text();
  EXPECT_EQ(read_file(project.server_xml), server);
}

TEST(FastServerModeCommand, ConfigWarningsAreBoundedAndCounted) {
  fast_server_mode_project::FastServerModeProjectReport report;
  report.fully_optimized = true;
  report.projected_fully_optimized = true;
  report.components.push_back({"config_common", "", "", "project", "active", true, false, std::nullopt, {}});
  std::vector<std::string> warnings = {" ", std::string(600, 'w'), std::string(600, 'w')};
  for (int i = 0; i < 40; ++i) warnings.push_back("warning " + std::to_string(i));
  annotate_fast_server_mode_config_warnings(report, warnings);
  ASSERT_EQ(report.warnings.size(), 32U);
  EXPECT_EQ(report.warnings[0], std::string(512, 'w') + "\u2026");
  EXPECT_EQ(report.warnings[1], "warning 0");
  EXPECT_EQ(report.warnings[31], "warning 30");
  EXPECT_EQ(report.components[0].status, "warning");
  EXPECT_FALSE(report.components[0].active);
  EXPECT_TRUE(report.components[0].warning->starts_with(std::string(512, 'w')));
  EXPECT_FALSE(report.fully_optimized || report.projected_fully_optimized);
  EXPECT_EQ(bounded_fast_server_mode_warning("  short  "), "short");
}

TEST(FastServerModeCommand, EnvironmentOverridesBecomeConfigWarningsWhenEnabling) {
  const CommandProject project;
  const fs::path config = project.root / "modules/configuration/config/config.xml";
  std::string text = read_file(config);
  text.insert(text.find("</config>"), "  <param name=\"SessionTimeoutSecs\" env=\"dev\" value=\"60\"/>\n");
  testing::write_file(config, text);
  project::IdeaRunConfiguration configuration;
  configuration.name = "Server";
  configuration.vm_parameters = "-Xmx4g -Dgw.pc.env=dev";

  const auto report_for = [&](const project::IdeaRunConfiguration& c, bool enabled) {
    fast_server_mode_project::FastServerModeProjectReport report;
    report.components.push_back({"config_common", "", "", "project", "active", true, false, std::nullopt, {}});
    annotate_fast_server_mode_environment_warnings(report, project.root, c, enabled);
    return report;
  };
  EXPECT_TRUE(report_for(configuration, false).warnings.empty());
  const auto dev = report_for(configuration, true);
  ASSERT_EQ(dev.warnings.size(), 1U);
  EXPECT_NE(dev.warnings[0].find("SessionTimeoutSecs"), std::string::npos) << dev.warnings[0];
  EXPECT_EQ(dev.components[0].status, "warning");

  configuration.vm_parameters = "-Dgw.pc.env=$MISSING$";
  const auto unresolved = report_for(configuration, true);
  ASSERT_EQ(unresolved.warnings.size(), 1U);
  EXPECT_EQ(unresolved.warnings[0],
            "Fast Server Mode could not resolve the selected Application environment property `gw.pc.env` from that "
            "Application's explicit envs/ENV_VARIABLES; effective config.xml overrides were not assessed.");
}

// Both disable steps run: the legacy patch's restore (over an observed "legacy_disabled") and the
// recipe's; when both fail the message names both, the legacy one first.
TEST(FastServerModeCommand, RuntimeJarDisableStepsRestoreTheLegacyPatchBesideTheRecipe) {
  const CommandProject project;
  project.add_runtime_jar();
  velmora::testing::ZipSpec spec;
  spec.entries.push_back(jar::testing::zip_entry("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", true));
  spec.entries.push_back(jar::testing::zip_entry(std::string(jar::kProductModelImplEntry),
                                                 jar::testing::gate_class(jar::testing::bytes({0x12, 5})), true));
  const std::string original = velmora::testing::build_zip(spec);
  testing::write_file(project.jar, original);
  ASSERT_TRUE(jar::apply_productmodel_verification_skip({project.root, true, false}));
  const std::string legacy = read_file(project.jar);

  const auto dry = run_fast_server_mode_disable_steps(project.root, 0, "legacy_disabled", true);
  ASSERT_TRUE(dry) << dry.error().text();
  ASSERT_TRUE(dry->legacy);
  EXPECT_EQ(dry->legacy->status, "would_restore");
  EXPECT_FALSE(dry->project.enabled);
  EXPECT_EQ(read_file(project.jar), legacy);
  EXPECT_FALSE(run_fast_server_mode_disable_steps(project.root, 0, "managed", true)->legacy);

  const fs::path backup = project.jar.string() + ".original";
  testing::write_file(backup, legacy);  // not the original
  fs::create_directories(project.states);
  fs::permissions(project.states, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  const auto both = run_fast_server_mode_disable_steps(project.root, 0, "legacy_disabled", false);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().text().starts_with("Fast Server Mode disable could not complete every independent step: "
                                              "legacy core JAR restore failed: "))
      << both.error().text();
  EXPECT_NE(both.error().text().find("; project recipe step failed: Fast Server Mode state directory must be"),
            std::string::npos);

  testing::write_file(backup, original);
  fs::permissions(project.states, fs::perms::owner_all, fs::perm_options::replace);
  const auto restored = run_fast_server_mode_disable_steps(project.root, 0, "legacy_disabled", false);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->legacy->status, "restored");
  EXPECT_EQ(read_file(project.jar), original);
}

TEST(FastServerModeCommand, AnIdeSaveBeforeTheWriteIsKept) {
  const CommandProject project;
  const std::string saved = read_file(project.batch_xml) + "<!-- saved by the IDE -->\n";
  bool once = false;
  confined_fs::set_stage_hook([&](std::string_view stage, std::string_view name) {
    if (!once && stage == "before the bytes are read" && name == "Batch_Server.xml") {
      once = true;
      testing::write_file(project.batch_xml, saved);
    }
  });
  const auto off = project.run("Batch Server", false);
  confined_fs::set_stage_hook({});
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().text().starts_with("Fast Server Mode Application update failed: refusing to replace "
                                             "Application XML `"))
      << off.error().text();
  EXPECT_EQ(read_file(project.batch_xml), saved);
}

}  // namespace fast_server_mode_command_test
}  // namespace velmora::ide_runtime
