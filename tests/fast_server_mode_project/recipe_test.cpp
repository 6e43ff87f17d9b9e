/*
 * Drives the recipe through inspect, dry run, enable and disable on a private copy of the fixture
 * project, and compares whole file trees byte for byte to see what changed. Enable records
 * provenance in a state file beside the project, and disable uses that record to tell the recipe's
 * own bytes from later edits. Stage hooks write foreign bytes at a chosen commit, so rollback and
 * the handling of competing writers run inside one process. The last test calls the analysis
 * directly, with a broken or hand-built state.
 */
#include "fast_server_mode_project/recipe.hpp"

#include <gtest/gtest.h>

#include "confined_fs/stage_hook.hpp"
#include "fast_server_mode_project/analysis.hpp"
#include "fast_server_mode_project/recipe_fixture.hpp"
#include "fast_server_mode_project/state.hpp"

namespace velmora::fast_server_mode_project {
namespace recipe_test {

namespace fs = std::filesystem;
using recipe_fixture::mode_of;
using recipe_fixture::RecipeProject;
using recipe_fixture::statuses;
using testing::read_file;
using testing::write_file;

// Paths relative to the project root, spelled with forward slashes like the manifest keys, so one
// constant serves both to open a file and to index a manifest.
const std::string kLog = "modules/configuration/config/logging/log4j2.xml";
const std::string kScheduler = "modules/configuration/config/scheduler/scheduler-config.xml";
const std::string kPreload = "modules/configuration/config/startup/preload.txt";
const std::string kBondRegistry = "modules/configuration/config/plugin/registry/BondObligationSearchPlugin.gwp";

using Statuses = std::map<std::string, std::string>;

// Expected status of each component after a successful enable. The tests compare the whole map, so
// a component that is added, dropped or renamed fails here. build_gradle differs from the others:
// its edit is in place, but it reports that a regeneration is still pending.
const Statuses kAllManaged = {
    {"config_common", "managed"},           {"root_daily_file_log", "managed"},
    {"async_ratebook_warmup", "managed"},   {"optional_startup_plugins", "managed"},
    {"scheduler_workflow_only", "managed"}, {"preload_empty", "managed"},
    {"build_gradle", "configured_pending_regeneration"},
};

// Installs a stage hook for one scope and puts an empty one back on exit, also when an ASSERT
// returns early. The hooks below capture the project by reference, so declare the guard after what
// it captures: it is then destroyed first, and no hook outlives its captures. Copying is deleted
// because a copy's destructor would clear the hook while the first guard still relied on it.
struct StageHookGuard {
  explicit StageHookGuard(confined_fs::StageHook hook) { confined_fs::set_stage_hook(std::move(hook)); }
  ~StageHookGuard() { confined_fs::set_stage_hook({}); }
  StageHookGuard(const StageHookGuard&) = delete;
  StageHookGuard& operator=(const StageHookGuard&) = delete;
};

// Walks the full cycle on one project: inspect, dry enable, enable, enable again, dry disable,
// disable, disable again. The order matters, as each step checks the tree and state the step
// before left behind.
TEST(FastServerModeRecipe, EnableRecordsFirstAndDisableRestoresEveryByte) {
  const RecipeProject project;
  const auto original = project.manifest();

  // Inspecting reports itself as a dry run, and on an untouched project it still lists all seven
  // components.
  const auto inspected = project.inspect().value();
  EXPECT_FALSE(inspected.enabled);
  EXPECT_TRUE(inspected.dry_run);
  EXPECT_EQ(inspected.components.size(), 7U);

  const auto dry = project.run(true, true).value();
  EXPECT_TRUE(dry.changed);
  EXPECT_FALSE(dry.fully_optimized);
  // The warning is printed on a mismatch because it tells which precondition of the fixture a
  // component did not accept.
  for (const auto& component : dry.components) {
    EXPECT_EQ(component.status, "would_apply") << component.id << ": " << component.warning.value_or("");
  }
  EXPECT_EQ(project.manifest(), original);
  // A dry run must not even create the state directory, let alone a state file in it.
  EXPECT_FALSE(fs::exists(project.states));

  const auto enabled = project.run(true);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(enabled->changed);
  EXPECT_EQ(enabled->message, "Fast Server Mode applied the common PolicyCenter project startup optimizations.");
  EXPECT_EQ(statuses(*enabled), kAllManaged);
  // The state directory and file are open to their owner alone, whatever the modes in the project
  // are.
  EXPECT_EQ(mode_of(project.states), 0700U);
  EXPECT_EQ(mode_of(project.state_path()), 0600U);
  EXPECT_EQ(read_file(project.at(kPreload)), "");
  EXPECT_EQ(read_file(project.at("modules/configuration/gsrc/gw/rating/startup/RatebookPrimer.gs")),
            read_file(fs::path(testing::resource_dir()) / "fast_server_mode/RatebookPrimer.gs"));
  // The attribute goes in right after the tag name and before the existing line break, so the rest
  // of the element keeps its layout.
  EXPECT_NE(read_file(project.at("modules/configuration/config/plugin/registry/AccountSearchPlugin.gwp"))
                .find("<plugin-gosu disabled=\"true\"\n"),
            std::string::npos);

  // A second enable has nothing to write and leaves the state as it is.
  const auto managed = project.manifest();
  // The state bytes are compared as well as the tree: if a second enable recorded the managed
  // bytes as originals, a later disable could no longer bring the first contents back.
  const std::string state = read_file(project.state_path());
  const auto again = project.run(true).value();
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.message,
            "Fast Server Mode project optimizations already match the requested state, or drifted files were "
            "preserved.");
  EXPECT_EQ(read_file(project.state_path()), state);
  EXPECT_EQ(project.manifest(), managed);
  EXPECT_TRUE(project.inspect().value().enabled);

  const auto dry_disable = project.run(false, true).value();
  EXPECT_TRUE(dry_disable.changed);
  EXPECT_FALSE(dry_disable.projected_fully_optimized);
  EXPECT_EQ(statuses(dry_disable)["preload_empty"], "would_restore");
  EXPECT_EQ(project.manifest(), managed);

  const auto disabled = project.run(false);
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_TRUE(disabled->restored);
  EXPECT_EQ(disabled->message,
            "Fast Server Mode restored unchanged app-owned project files and preserved pre-existing desired settings.");
  // The manifest compares paths as well as bytes, so a file that enable created must be gone, not
  // merely emptied. With nothing left to restore, the state file goes too.
  EXPECT_EQ(project.manifest(), original);
  EXPECT_FALSE(fs::exists(project.state_path()));

  // Disabling without a state file is a successful run that changes nothing and says so in its
  // message, not an error.
  const auto nothing = project.run(false).value();
  EXPECT_EQ(nothing.message,
            "No trustworthy app-owned project restoration state exists; pre-existing or drifted project bytes were "
            "preserved.");
}

// Two kinds of later edit are told apart: a file that now matches neither recorded version, and a
// file the user has already returned to its original bytes.
TEST(FastServerModeRecipe, UserEditsAfterEnableArePreservedAndKeepTheirProvenance) {
  const RecipeProject project;
  const auto original = project.manifest();
  ASSERT_TRUE(project.run(true));
  std::string edited = read_file(project.at(kLog));
  // If the fixture lost its Root element, find would return npos and insert would throw, so the
  // test cannot go on with an unedited file.
  edited.insert(edited.find("    <Root"), "    <Logger name=\"mine\" level=\"trace\"/>\n");
  write_file(project.at(kLog), edited);
  write_file(project.at(kPreload), original.at(kPreload));  // put back by hand

  // The edited log file still counts as active, with drift, while the emptied preload list that
  // was refilled by hand counts as inactive.
  const auto inspected = project.inspect().value();
  EXPECT_EQ(statuses(inspected)["root_daily_file_log"], "active_with_drift");
  EXPECT_EQ(statuses(inspected)["preload_empty"], "inactive_at_recorded_original");

  const auto disabled = project.run(false).value();
  EXPECT_EQ(read_file(project.at(kLog)), edited);
  EXPECT_NE(std::find(disabled.warnings.begin(), disabled.warnings.end(),
                      "`" + kLog +
                          "` no longer matches app-owned managed bytes; its current contents were preserved and the "
                          "original was not restored."),
            disabled.warnings.end());
  // Everything returns to the original except the edited log file, which stays exactly as the user
  // left it.
  auto expected = original;
  expected[kLog] = edited;
  EXPECT_EQ(project.manifest(), expected);
  const auto context = ProjectContext::create(project.root, project.states).value();
  const auto load = load_state(context);
  ASSERT_TRUE(load.state);
  // The one record left is for the log file, whose original has not been restored. The preload
  // record is dropped although the user did the restoring, since that file already holds its
  // original bytes.
  EXPECT_EQ(load.state->files.size(), 1U);
  EXPECT_TRUE(load.state->files.contains(kLog));
}

// A failure while the edits are written undoes them in reverse and puts the provenance back, unless
// the failing file holds someone else's bytes: then the provenance stays and the text says why.
TEST(FastServerModeRecipe, FailedWriteRollsBackFilesAndProvenance) {
  {
    const RecipeProject project;
    const auto original = project.manifest();
    // The hook receives the stage and the bare name of the file about to be committed. When the
    // scheduler file's turn comes, it changes a different file, the bond registry, which the
    // preflight has already looked at.
    const StageHookGuard hook([&](std::string_view stage, std::string_view name) {
      if (stage == "before the Fast Server Mode commit" && name == "scheduler-config.xml") {
        write_file(project.at(kBondRegistry), "<plugin/>");
      }
    });
    const auto failed = project.run(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "Fast Server Mode project update failed: `" + kBondRegistry +
                  "` changed after the Fast Server Mode component atomic preflight; project and "
                  "restoration-provenance bytes were preserved.");
    // The foreign bytes stay in the registry file and the rest of the tree is back at its
    // original. Since no managed bytes remain, the state file is removed as well.
    auto expected = original;
    expected[kBondRegistry] = "<plugin/>";
    EXPECT_EQ(project.manifest(), expected);
    EXPECT_FALSE(fs::exists(project.state_path()));
  }
  {
    const RecipeProject project;
    // Here the foreign write hits the very file being committed, so the commit itself meets bytes
    // it did not expect and puts them back.
    const StageHookGuard hook([&](std::string_view stage, std::string_view name) {
      if (stage == "before the Fast Server Mode commit" && name == "scheduler-config.xml") {
        write_file(project.at(kScheduler), "<SchedulerConfig/>\n");
      }
    });
    const auto failed = project.run(true);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("the competing bytes were restored"), std::string::npos);
    // The scheduler file now equals neither the bytes before the edit nor the managed ones, so
    // rollback cannot vouch for it. The provenance is kept for that reason, while the log file
    // still ends up with its fixture bytes.
    EXPECT_NE(failed.error().text().find("; project rollback safety check failed: the failing target `" + kScheduler +
                                         "` no longer matches either its before-image or managed post-image"),
              std::string::npos)
        << failed.error().text();
    EXPECT_EQ(read_file(project.at(kScheduler)), "<SchedulerConfig/>\n");
    EXPECT_TRUE(fs::exists(project.state_path()));
    EXPECT_EQ(read_file(project.at(kLog)), read_file(testing::fixture_dir() / "project/fast-server-mode" / kLog));
  }
}

// A competing write of the state file before the first project file, and of a project file in the
// middle of a restore: the other writer's bytes stay, and what this run already restored goes back.
TEST(FastServerModeRecipe, CompetingWritersAreKept) {
  {
    const RecipeProject project;
    const auto original = project.manifest();
    // The state file is the target with a .json name, and it is committed before the project
    // files. Losing that race must end the run with the project tree untouched.
    const StageHookGuard hook([&](std::string_view stage, std::string_view name) {
      if (stage == "before the Fast Server Mode commit" && name.ends_with(".json")) {
        write_file(project.state_path(), "{\"theirs\":true}\n", 0600);
      }
    });
    const auto failed = project.run(true);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("changed while"), std::string::npos) << failed.error().text();
    EXPECT_EQ(read_file(project.state_path()), "{\"theirs\":true}\n");
    EXPECT_EQ(project.manifest(), original);
  }
  {
    const RecipeProject project;
    ASSERT_TRUE(project.run(true));
    const auto managed = project.manifest();
    const std::string state = read_file(project.state_path());
    const std::string config = "modules/configuration/config/config.xml";
    // The hook fires in the middle of a disable, when build.gradle has already been restored and
    // config.xml is next.
    const StageHookGuard hook([&](std::string_view stage, std::string_view name) {
      if (stage == "before the Fast Server Mode commit" && name == "config.xml") {
        write_file(project.at(config), managed.at(config) + "<!-- theirs -->\n");
      }
    });
    const auto failed = project.run(false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Fast Server Mode project restoration failed: "))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("the competing bytes were restored"), std::string::npos);
    // The tree must be fully managed again apart from the foreign comment, and the state file must
    // keep its bytes. A half-restored project with a changed record could not be disabled
    // correctly later.
    auto expected = managed;
    expected[config] += "<!-- theirs -->\n";
    EXPECT_EQ(project.manifest(), expected);  // build.gradle, restored first, is managed again
    EXPECT_EQ(read_file(project.state_path()), state);
  }
}

// A state file that cannot be parsed may still describe real originals, so neither enable nor
// disable may overwrite or delete it.
TEST(FastServerModeRecipe, UntrustedStateBlocksEveryWrite) {
  const RecipeProject project;
  const auto original = project.manifest();
  fs::create_directories(project.states);
  // The directory and file get the same modes that enable would give them, which leaves the
  // malformed JSON as the one thing wrong with the state.
  fs::permissions(project.states, fs::perms::owner_all, fs::perm_options::replace);
  write_file(project.state_path(), "{not json", 0600);

  const auto dry = project.run(true, true).value();
  EXPECT_FALSE(dry.changed);
  for (const auto& [id, status] : statuses(dry)) EXPECT_NE(status, "would_apply") << id;
  ASSERT_FALSE(dry.warnings.empty());

  // The refusal comes back as a normal report with a blocked status and a message, so value() is
  // valid here; callers must read the report to learn that nothing was written.
  const auto refused = project.run(true).value();
  EXPECT_EQ(refused.message,
            "Fast Server Mode project optimizations were not changed because restoration provenance cannot be safely "
            "extended by the current recipe.");
  EXPECT_EQ(statuses(refused)["preload_empty"], "blocked_by_state");
  EXPECT_EQ(project.manifest(), original);
  EXPECT_EQ(read_file(project.state_path()), "{not json");
  EXPECT_FALSE(project.run(false).value().changed);
  EXPECT_EQ(read_file(project.state_path()), "{not json");
}

// Calls the analysis without the transaction around it. A state warning is passed in place of a
// state, comes first in the warnings and leaves every component without mutations.
TEST(FastServerModeRecipe, AnalysisStateWarningAndRecordedFiles) {
  const RecipeProject project;
  const auto blocked = analyze_project(project.root, std::nullopt, std::string("state is broken")).value();
  ASSERT_GE(blocked.warnings.size(), 2U);
  EXPECT_EQ(blocked.warnings[0], "state is broken");
  // The shared explanation appears once in the list, however many components are blocked for the
  // same reason.
  EXPECT_EQ(std::count(blocked.warnings.begin(), blocked.warnings.end(),
                       "This optimization was not applied because restoration provenance is unavailable or invalid."),
            1);
  for (const auto& component : blocked.components) EXPECT_TRUE(component.mutations.empty()) << component.report.id;

  // A record for a path outside the current components does not stop the analysis. A recorded path
  // that is now a directory fails the whole call instead of adding a warning to one component.
  ProjectState state;
  state.files["modules/configuration/config/plugin/registry/Retired.gwp"] = FileProvenance{};  // no component's
  EXPECT_TRUE(analyze_project(project.root, state, std::nullopt));
  state.files["modules/configuration/config"] = FileProvenance{};  // a directory where a file was recorded
  EXPECT_FALSE(analyze_project(project.root, state, std::nullopt));
}

}  // namespace recipe_test
}  // namespace velmora::fast_server_mode_project
