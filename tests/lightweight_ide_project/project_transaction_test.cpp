/*
 * Runs the project settings transaction on a real temporary project and compares the files byte
 * for byte before, during and after. Enabling captures the user's properties line, Registry
 * entries and build script, and writes a state file; disabling works back from that record and
 * then removes it. The other tests disturb this cycle: foreign edits, a block without a record, a
 * changed Studio build and a run that stopped halfway. Assessment is tested apart from the files,
 * since it also depends on a runtime status handed in by the caller.
 */
#include "lightweight_ide_project/project_transaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "lightweight_ide_project/build_block.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "lightweight_ide_project/vcs_ownership.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide_project {
namespace {

namespace fs = std::filesystem;
using lightweight_ide::testing::error_of;
using Status = ProjectOptimizationStatus;

// The one issue left when all files are in place but no running process has confirmed the JVM
// option. It is why a successful enable in these tests still reports partial.
constexpr std::string_view kUnconfirmed =
    "`-XX:+UseStringDeduplication` is prepared for the next exact Studio launch but has not yet been runtime-confirmed";

class LightweightIdeProjectTransaction : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  // The members below build on one another in the order of declaration: the root needs the
  // directory, the context needs the root, and the Registry path needs the context.
  fs::path root = lightweight_ide::testing::make_project(dir.path());
  ProjectOptimizationContext context{root, root / ".idea/settings/config", "profile-id", "223.8836.41"};
  fs::path properties = studio_properties_path(root);
  fs::path registry = registry_settings_path(context);
  fs::path script = configuration_build_script_path(root);

  // nullopt deletes the file, and removing one that is not there is no error. A case can thus set
  // up "absent" whatever the case before it left behind.
  void put(const fs::path& path, const std::optional<std::string>& text) const {
    if (!text) {
      fs::remove(path);
      return;
    }
    velmora::testing::write_file_creating_parents(path, *text);
  }
  // Keeps an absent file (nullopt) apart from an empty one (""), so the comparisons after a
  // disable notice a created file that was left behind.
  std::optional<std::string> get(const fs::path& path) const {
    if (!fs::exists(path)) return std::nullopt;
    return velmora::testing::read_file(path);
  }
  // The 0 is a runtime status under which the JVM option stays unconfirmed, so the tests that need
  // an active result inspect with 1 instead.
  Result<ProjectOptimizationOutcome> run(bool enabled, bool dry_run = false) const {
    return set_enabled_with_ide_app_path(context, enabled, dry_run, 0, std::nullopt);
  }
  std::string ambiguous() const {
    return fmt::format(
        "Lightweight IDE found an ambiguous change in its project optimization settings for `{}`; no "
        "file was changed",
        root.native());
  }
};

TEST_F(LightweightIdeProjectTransaction, EnableThenDisableGivesEveryFileBack) {
  struct Case {
    const char* name;
    std::optional<std::string> properties, registry, script;
    // A missing key goes in as the first line with the file's own line ending, so "a=1\r\nb=2"
    // gets a CRLF line on top. An existing key is rewritten where it stands and keeps the ending
    // of that line, even when its neighbours use LF.
    std::string managed_properties;
  };
  const std::vector<Case> cases = {
      {"nothing there", std::nullopt, std::nullopt, std::nullopt, "idea.cycle.buffer.size=8192\n"},
      {"CRLF properties without the key, an empty Registry, a script without final LF", "a=1\r\nb=2", "", "plugins {}",
       "idea.cycle.buffer.size=8192\r\na=1\r\nb=2"},
      {"the user's own 1024, a self-closing root, a script", "# mine\nidea.cycle.buffer.size = 1024\r\nz=1\n",
       "<application/>", "plugins {}\n", "# mine\nidea.cycle.buffer.size=8192\r\nz=1\n"},
      {"the user's own entries", std::string("x=1\n"),
       "<application>\n  <component name=\"Registry\">\n    <entry key=\"vcs.log.keep.up.to.date\" value=\"false\"/>\n"
       "    <entry key=\"vcs.log.index.git\" value=\"true\" />\n  </component>\n</application>\n",
       std::nullopt, "idea.cycle.buffer.size=8192\nx=1\n"},
  };
  for (const auto& c : cases) {
    put(properties, c.properties);
    put(registry, c.registry);
    put(script, c.script);
    // The dry run answers as a real one would, with `changed` set, but must leave the properties
    // as they were and create no state file.
    auto dry = run(true, true);
    ASSERT_TRUE(dry) << c.name << ": " << error_of(dry);
    EXPECT_TRUE(dry->changed);
    EXPECT_EQ(get(properties), c.properties) << c.name;
    EXPECT_FALSE(fs::exists(project_state_path(root))) << c.name;

    auto on = run(true);
    ASSERT_TRUE(on) << c.name << ": " << error_of(on);
    EXPECT_TRUE(on->changed);
    EXPECT_EQ(on->status, Status::partial);
    EXPECT_EQ(on->detail, fmt::format("Lightweight IDE optimization is partially active: {}", kUnconfirmed)) << c.name;
    EXPECT_EQ(get(properties), c.managed_properties) << c.name;
    auto observed = read_registry(context).value();
    EXPECT_FALSE(registry_entry(observed, kKeepUpToDateKey)->value) << c.name;
    // The context's 223 build is managed through the index.git key; the test with the upgraded
    // build shows the other one.
    EXPECT_TRUE(registry_entry_matches_managed(registry_entry(observed, kIndexGitKey), kIndexGitKey)) << c.name;
    EXPECT_TRUE(inspect_managed_build_block(get(script).value()).value()) << c.name;
    struct stat metadata {};
    ASSERT_EQ(::stat(project_state_path(root).c_str(), &metadata), 0);
    EXPECT_EQ(metadata.st_mode & 07777, 0600u);
    // Enabling twice must not capture the managed values as if they were the user's. The second
    // run finds everything in place and changes nothing, even though the status is still partial.
    auto again = run(true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed) << c.name;

    auto off = run(false);
    ASSERT_TRUE(off) << c.name << ": " << error_of(off);
    EXPECT_EQ(off->status, Status::inactive);
    // These compare optionals, so a file that the mode created must be gone again, and an empty
    // Registry must come back as an empty file.
    EXPECT_EQ(get(properties), c.properties) << c.name;
    EXPECT_EQ(get(registry), c.registry) << c.name;
    EXPECT_EQ(get(script), c.script) << c.name;
    EXPECT_FALSE(fs::exists(project_state_path(root))) << c.name;
    EXPECT_FALSE(run(false)->changed);
  }
}

TEST_F(LightweightIdeProjectTransaction, ForeignChangesAndOrphansAreRefused) {
  put(properties, "idea.cycle.buffer.size=1024\n");
  ASSERT_TRUE(run(true));
  // 4096 is neither the captured 1024 nor the managed 8192, so neither value can be taken as the
  // one to replace. The refusal comes before any write: the Registry keeps its managed text, and
  // the record stays for a later attempt.
  put(properties, "idea.cycle.buffer.size=4096\n");
  const auto registry_before = get(registry);
  EXPECT_EQ(error_of(run(false)), ambiguous());
  EXPECT_EQ(error_of(inspect_for_selected_ide(context, 0, std::nullopt)), ambiguous());
  EXPECT_EQ(get(registry), registry_before);
  EXPECT_TRUE(fs::exists(project_state_path(root)));
  // Put back by the user: the disable goes through.
  put(properties, "idea.cycle.buffer.size=1024\n");
  ASSERT_TRUE(run(false));

  // The block is complete and unaltered, but no record says that the mode wrote it. Enabling,
  // disabling and inspecting all refuse, and the failed enable leaves no state file that would
  // claim the block afterwards.
  put(script, append_managed_build_block("plugins {}\n"));
  const auto orphan = fmt::format(
      "Lightweight IDE found an orphaned or foreign managed block in `{}`; no file was changed", script.native());
  EXPECT_EQ(error_of(run(true)), orphan);
  EXPECT_EQ(error_of(run(false)), orphan);
  EXPECT_EQ(error_of(inspect_for_selected_ide(context, 0, std::nullopt)), orphan);
  EXPECT_FALSE(fs::exists(project_state_path(root)));
}

TEST_F(LightweightIdeProjectTransaction, TheIndexKeyMovesWithTheStudioBuild) {
  // The user's entry is for the index.enable key, which the 223 build does not use. The first
  // enable therefore leaves it alone and takes index.git.
  put(registry,
      "<application>\n  <component name=\"Registry\">\n    <entry key=\"vcs.log.index.enable\" "
      "value=\"false\" />\n  </component>\n</application>\n");
  ASSERT_TRUE(run(true));
  auto upgraded = context;
  upgraded.studio_build = "IC-241.18034.62";
  auto state = read_state(upgraded).value().value();
  std::optional<std::string> bytes = state.bytes;
  // Reconciling changes the state and bytes passed to it, so the dry run gets copies. True means
  // that ownership would move, while the file on disk must still hold the old record.
  auto dry_state = state.state;
  std::optional<std::string> dry_bytes = bytes;
  EXPECT_TRUE(reconcile_vcs_index_ownership(upgraded, dry_state, dry_bytes, true).value());
  EXPECT_EQ(get(project_state_path(root)), bytes);

  auto on = set_enabled_with_ide_app_path(upgraded, true, false, 1, std::nullopt);
  ASSERT_TRUE(on) << error_of(on);
  EXPECT_TRUE(on->changed);
  auto after = read_state(upgraded).value().value().state;
  // The old key is given back before the new one counts as owned. It was absent when captured, so
  // giving it back means that its entry disappears from the Registry.
  EXPECT_FALSE(after.registry_entries.contains("vcs.log.index.git"));
  // The user's own false entry is taken over as it stands: the file keeps it byte for byte.
  EXPECT_EQ(after.registry_entries.at("vcs.log.index.enable").original_entry_xml,
            "<entry key=\"vcs.log.index.enable\" value=\"false\" />");
  auto observed = read_registry(upgraded).value();
  EXPECT_FALSE(registry_entry(observed, kIndexGitKey));
  auto verdict = persistent_settings_are_managed(upgraded, after).value();
  EXPECT_TRUE(verdict.managed) << (verdict.issues.empty() ? "" : verdict.issues.front());

  // An unverified build: the owned key is given back and the check names the unverified build.
  auto unverified = context;
  // Without a build there is no way to choose between the two index keys, so neither is owned and
  // the keep-up-to-date key is the only one left in the record.
  unverified.studio_build.reset();
  ASSERT_TRUE(set_enabled_with_ide_app_path(unverified, true, false, 1, std::nullopt));
  auto last = read_state(unverified).value().value().state;
  EXPECT_EQ(last.registry_entries.size(), 1u);
  EXPECT_EQ(persistent_settings_are_managed(unverified, last).value().issues,
            std::vector<std::string>{
                "the exact Studio build is unverified, so its VCS log index Registry key was not changed"});
  ASSERT_TRUE(set_enabled_with_ide_app_path(unverified, false, false, 0, std::nullopt));
  // After two changes of ownership the file must still match its starting text, which holds only
  // if each captured entry is the user's and never a managed value.
  EXPECT_EQ(get(registry),
            "<application>\n  <component name=\"Registry\">\n    <entry key=\"vcs.log.index.enable\" "
            "value=\"false\" />\n  </component>\n</application>\n");
}

TEST_F(LightweightIdeProjectTransaction, AssessmentNamesWhatIsNotYetInPlace) {
  ASSERT_TRUE(run(true));
  auto inspect = [&](int runtime_status) {
    return inspect_for_selected_ide(context, runtime_status, std::nullopt).value();
  };
  EXPECT_EQ(inspect(1).status, Status::active);
  EXPECT_FALSE(inspect(1).detail);
  // The files are the same for every code, so the detail depends on the runtime status alone.
  const std::vector<std::pair<int, std::string>> runtime = {
      {2,
       "the running exact Studio process does not have `-XX:+UseStringDeduplication`; close it and use Open IDE "
       "again"},
      {3, "the running Studio JVM arguments could not be read, so `-XX:+UseStringDeduplication` is unverified"},
      {7, "the exact Studio runtime proof for `-XX:+UseStringDeduplication` is ambiguous"},
  };
  for (const auto& [code, issue] : runtime)
    EXPECT_EQ(inspect(code).detail, "Lightweight IDE optimization is partially active: " + issue);

  // A node_modules folder that exists must be excluded by the generated module file.
  const auto module_dir = root / "modules/configuration";
  // Until now no node_modules folder existed and a missing module file was no issue. Creating the
  // folder is what makes the exclusion a requirement.
  fs::create_directories(module_dir / "webresources/node_modules");
  const auto iml = module_dir / "configuration.iml";
  const std::string prefix = "Lightweight IDE optimization is partially active: ";
  EXPECT_EQ(inspect(1).detail,
            prefix + "required generated file `modules/configuration/configuration.iml` does not exist");
  auto module_file = [&](const std::string& folders) {
    velmora::testing::write_file(iml,
                                 "<module><component name=\"NewModuleRootManager\"><content "
                                 "url=\"file://$MODULE_DIR$\">" +
                                     folders + "</content></component></module>");
  };
  // "webres" is a prefix of "webresources" as text but not as a folder, so it must not count as
  // covering it.
  module_file("<excludeFolder url=\"file://$MODULE_DIR$/webres\" />");
  EXPECT_EQ(inspect(1).detail, prefix +
                                   "`modules/configuration/configuration.iml` does not yet exclude "
                                   "`modules/configuration/webresources/node_modules`");
  // Excluding a parent folder is enough, because node_modules lies beneath it.
  module_file("<excludeFolder url=\"file://$MODULE_DIR$/webresources\" />");
  EXPECT_EQ(inspect(1).status, Status::active);
  // A URL with a parent step is reported as invalid and is not resolved to "b".
  module_file("<excludeFolder url=\"file://$MODULE_DIR$/a/../b\" />");
  EXPECT_EQ(inspect(1).detail,
            prefix + "`modules/configuration/configuration.iml` contains an invalid excludeFolder URL");
  fs::create_directories(module_dir / "elsewhere");
  fs::create_directories(module_dir / "deploy/resources");
  fs::create_directory_symlink(module_dir / "elsewhere", module_dir / "deploy/resources/node_modules");
  // The module file still holds the invalid URL from the step above, so the detail can name more
  // than one issue; the test looks for this one inside it.
  EXPECT_NE(inspect(1).detail->find("`modules/configuration/deploy/resources/node_modules` is not a real directory"),
            std::string::npos);
  // With the link and the webresources folder gone, no node_modules is left to check. The module
  // file's bad URL then no longer matters, and the phase is the only issue in the next detail.
  fs::remove(module_dir / "deploy/resources/node_modules");
  fs::remove_all(module_dir / "webresources");

  // A run stopped after the capture is reported, and the next enable completes it.
  auto loaded = read_state(context).value().value();
  auto prepared = loaded.state;
  // Only the phase in the record is set back, while the settings files keep their managed values.
  // That is how a run looks that stopped before it marked itself applied.
  prepared.phase = ProjectOptimizationPhase::prepared;
  ASSERT_TRUE(persist_state(context, prepared, loaded.bytes));
  EXPECT_EQ(inspect(1).detail, prefix + "the project-settings transaction is recoverably incomplete");
  auto again = run(true);
  ASSERT_TRUE(again);
  // The settings files already hold what the mode wants, so the reported change is the record
  // moving on from `prepared`.
  EXPECT_TRUE(again->changed);
  EXPECT_EQ(inspect(1).status, Status::active);
}

}  // namespace
}  // namespace velmora::lightweight_ide_project
