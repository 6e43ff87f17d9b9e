// The canonical gwb launch profile: the switch, its dry run across a move of ownership, and the
// background runtime proof and re-application, in process on a fixture project.

#include "lightweight_ide_commands/canonical.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "confined_fs/stage_hook.hpp"
#include "lightweight_ide/inspection_fixture.hpp"
#include "lightweight_ide/launch_context.hpp"
#include "lightweight_ide_commands/commands.hpp"
#include "lightweight_ide_project/project_state.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;

// Holds two profiles in one project, so that a test can let one own the mode while the launch
// profile is the other. Both start with the same contents, and only the properties file decides
// which one is selected.
class LightweightIdeCanonical : public testing::InspectionProject {
 protected:
  fs::path canonical_dir = root / ".idea/settings/config";
  fs::path other_dir = root / ".idea/settings/other";
  fs::path studio_app = dir.path() / "Studio.app";
  const std::string build = "223.8836.41";

  void SetUp() override {
    // The base class prepares the project first; the profile files below are then written on top
    // of it.
    InspectionProject::SetUp();
    fs::create_directories(studio_app);
    for (const auto& profile : {canonical_dir, other_dir}) {
      write_file_creating_parents(profile / "options/ui.lnf.xml",
                                  "<application>\n  <component name=\"UISettings\">\n    <option "
                                  "name=\"EDITOR_TAB_LIMIT\" value=\"12\" />\n  </component>\n</application>\n");
    }
  }
  // Points the config path at the other profile. It has to run before enable_selected, which
  // resolves its context from these project files.
  void select_other() const {
    write_file_creating_parents(root / ".idea/settings/idea.properties",
                                "idea.config.path=$PROJECT_DIR$/.idea/settings/other\n");
  }
  // Fills the request by position, so the order must follow the struct: project root, build,
  // application path, switch.
  CanonicalGwbLightweightIdeRequest request(bool enabled) const { return {root, build, studio_app.string(), enabled}; }
  // Enables the mode through the general flow on whichever profile the project selects, not
  // through the canonical entry points. This is how a test makes the other profile the owner.
  Result<LightweightIdeReport> enable_selected() const {
    auto selected = resolve_context(root).value();
    // The build is supplied by hand because this path has no Studio application to read it from.
    selected.ide_build = build;
    return set_lightweight_ide_for_context(selected, true, false);
  }
};

TEST_F(LightweightIdeCanonical, TheCanonicalSwitchIsTheSetFlowOnTheCanonicalProfile) {
  const auto before = testing::project_tree(root);
  auto dry = preflight_canonical_gwb_lightweight_ide(request(true));
  ASSERT_TRUE(dry) << error_of(dry);
  EXPECT_TRUE(dry->dry_run);
  // The preflight reports a result but must leave the project as it was; the same snapshot is used
  // again after the real off.
  EXPECT_EQ(testing::project_tree(root), before);

  auto on = set_canonical_gwb_lightweight_ide(request(true));
  ASSERT_TRUE(on) << error_of(on);
  EXPECT_EQ(on->profile_config_path, canonical_dir.string());
  // The owner pointer records which profile holds the mode. The later ownership checks depend on
  // it, so it must exist after every successful enable.
  EXPECT_TRUE(fs::exists(context.owner_pointer_path));
  auto off = set_canonical_gwb_lightweight_ide(request(false));
  ASSERT_TRUE(off) << error_of(off);
  EXPECT_EQ(off->status, LightweightIdeStatus::disabled);
  EXPECT_EQ(testing::project_tree(root), before);
}

TEST_F(LightweightIdeCanonical, OwnershipMovesOnlyByTurningTheOldOwnerOff) {
  select_other();
  const auto before = testing::project_tree(root);
  auto enabled = enable_selected();
  ASSERT_TRUE(enabled) << error_of(enabled);
  // A second snapshot, taken with the other profile as owner. The refused operations below are
  // measured against this one, while the final off is measured against the earlier one.
  const auto owned = testing::project_tree(root);
  // The direct switch refuses instead of moving ownership silently, and the message names both the
  // present owner and the profile that was asked for.
  EXPECT_EQ(error_of(set_canonical_gwb_lightweight_ide(request(true))),
            fmt::format("Lightweight IDE ownership points to `{}` while Studio selects `{}`; turn Lightweight IDE off "
                        "before enabling another profile",
                        other_dir.string(), canonical_dir.string()));
  // The dry run predicts the project layer as following the restore of the other profile.
  auto dry = preflight_canonical_gwb_lightweight_ide(request(true));
  ASSERT_TRUE(dry) << error_of(dry);
  EXPECT_NE(dry->message.find("Lightweight IDE project settings will be verified for the canonical gwb profile "
                              "immediately after the previous profile is exactly restored"),
            std::string::npos)
      << dry->message;
  // The background operations refuse while another profile owns the mode.
  const auto foreign = fmt::format(
      "Lightweight IDE canonical background reconciliation found ownership in `{}` while the exact gwb launch profile "
      "is `{}`; no generated setting was changed",
      other_dir.string(), canonical_dir.string());
  // Recording, re-applying and refreshing must all give the same refusal. Enabled requests and
  // background work therefore agree that a foreign owner is left alone, and the tree check after
  // them shows that none wrote first.
  EXPECT_EQ(error_of(record_canonical_gwb_lightweight_runtime_proof(root, build, studio_app.string(), 42, "id")),
            foreign);
  EXPECT_EQ(error_of(reapply_canonical_gwb_lightweight_project_settings(root, build, studio_app.string())), foreign);
  EXPECT_EQ(error_of(refresh_canonical_gwb_lightweight_runtime_proof(root, build, studio_app.string())), foreign);
  EXPECT_EQ(testing::project_tree(root), owned);

  // Turning the canonical profile off restores the owner and releases it.
  auto off = set_canonical_gwb_lightweight_ide(request(false));
  ASSERT_TRUE(off) << error_of(off);
  // The request was for the canonical profile, but the report names the other one, because off
  // follows the owner pointer to the profile that has something to restore.
  EXPECT_EQ(off->profile_config_path, other_dir.string());
  EXPECT_FALSE(fs::exists(context.owner_pointer_path));
  EXPECT_EQ(testing::project_tree(root), before);
  // With the owner pointer gone, the enable that was refused above succeeds.
  ASSERT_TRUE(set_canonical_gwb_lightweight_ide(request(true)));
}

TEST_F(LightweightIdeCanonical, RuntimeProofIsRecordedOnceAndKeptHonest) {
  // While the mode is off, both calls succeed with false: there is nothing to prove, which is not
  // an error for a caller that runs them in the background.
  EXPECT_FALSE(record_canonical_gwb_lightweight_runtime_proof(root, build, studio_app.string(), 42, "id").value());
  EXPECT_FALSE(refresh_canonical_gwb_lightweight_runtime_proof(root, build, studio_app.string()).value());
  ASSERT_TRUE(set_canonical_gwb_lightweight_ide(request(true)));
  const auto state_path = lightweight_ide_project::project_state_path(root);
  // A PID of 0 names no Studio process, so it is an error even though the mode is now on.
  EXPECT_EQ(error_of(record_canonical_gwb_lightweight_runtime_proof(root, build, studio_app.string(), 0, "id")),
            "Lightweight IDE refused an invalid Studio PID runtime proof");
  // The build is passed with its product prefix but stored without it: "IC-223.8836.41" is
  // recorded as "223.8836.41". Without this, later calls that pass the bare build would see a
  // different Studio.
  EXPECT_TRUE(
      record_canonical_gwb_lightweight_runtime_proof(root, "IC-" + build, studio_app.string(), 42, "id").value());
  const auto recorded = read_file(state_path);
  EXPECT_NE(recorded.find("\"verified_pid\": 42"), std::string::npos);
  EXPECT_NE(recorded.find(fmt::format("\"verified_ide_build\": \"{}\"", build)), std::string::npos);
  // The same proof again returns false and leaves the state file identical, so repeated background
  // calls cause no writes.
  EXPECT_FALSE(record_canonical_gwb_lightweight_runtime_proof(root, build, studio_app.string(), 42, "id").value());
  EXPECT_EQ(read_file(state_path), recorded);
  // Re-applying for the same build finds nothing to change and must keep the proof; only a
  // different build, further down, removes it.
  EXPECT_FALSE(reapply_canonical_gwb_lightweight_project_settings(root, build, studio_app.string()).value());
  EXPECT_EQ(read_file(state_path), recorded);
  // With the proof of this Studio, the mode is complete.
  auto canonical = resolve_canonical_gwb_launch_context_for_selected_ide(root, build, studio_app.string()).value();
  auto report = inspect_lightweight_ide_from_context(canonical, 0).value();
  EXPECT_EQ(report.status, LightweightIdeStatus::managed_enabled) << report.message;
  // Another build drops the proof on the next re-application.
  EXPECT_TRUE(reapply_canonical_gwb_lightweight_project_settings(root, "223.8836.42", studio_app.string()).value());
  EXPECT_EQ(read_file(state_path).find("verified_pid"), std::string::npos);
}

// Another writer rewrites editor.xml between the command's read and its commit: the foreign bytes
// survive and the refusal names the file.
TEST_F(LightweightIdeCanonical, AConcurrentWriterKeepsItsBytes) {
  const auto editor = canonical_dir / "options/editor.xml";
  write_file_creating_parents(editor, "<application />\n");
  const std::string foreign = "<application>\n  <!-- Studio wrote this -->\n</application>\n";
  bool rewritten = false;
  // The hook is called with a stage and a file name, and acts only just before editor.xml is
  // committed, after the command has read the old bytes. The flag limits it to one write and later
  // proves that this moment was reached.
  confined_fs::set_stage_hook([&](std::string_view stage, std::string_view name) {
    if (!rewritten && stage == "immediately before commit" && name == "editor.xml") {
      rewritten = true;
      velmora::testing::write_file(editor, foreign);
    }
  });
  auto on = set_canonical_gwb_lightweight_ide(request(true));
  // Cleared before any assertion, because the hook holds references to local variables and a
  // failing ASSERT leaves the test at once. A hook left in place would then use variables that no
  // longer exist.
  confined_fs::set_stage_hook({});
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(error_of(on), fmt::format("updating Lightweight IDE editor settings `{}`: the target changed during "
                                      "replacement; the competing bytes were restored",
                                      editor.string()));
  // The message alone is not enough: the file has to hold the competing text, neither the
  // generated settings nor the bytes read at the start.
  EXPECT_EQ(read_file(editor), foreign);
}

}  // namespace
}  // namespace velmora::lightweight_ide
