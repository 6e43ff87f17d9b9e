/*
 * Runs the complete enable, inspect and disable cycle on a temporary project. Enabling stores the
 * originals in a provenance file and writes the managed settings; disabling uses that file to put
 * the settings back and then deletes it. The tests compare file contents before and after, and
 * they change files between the calls to show that drift or a moved workspace stops both
 * directions. The project workspace takes part only when the project's own `workspace.xml` carries
 * an id that leads to a file in the profile.
 */
#include "lightweight_ide/extended_settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::write_file_creating_parents;

class LightweightIdeExtendedSettings : public lightweight_ide::testing::ProjectTest {
 protected:
  // An absent file gives no value, which keeps it distinct from an empty one when snapshots are
  // compared.
  std::optional<std::string> content(const fs::path& path) const {
    if (!fs::exists(path)) return std::nullopt;
    return read_file(path);
  }
  // The order matters: a test below picks the workspace file by index 3. Its name has to match the
  // project id `2abc` that the tests write.
  std::vector<fs::path> files() const {
    return {context.editor_settings_path, context.ide_general_path, context.advanced_settings_path,
            context.profile_config_dir / "workspace/2abc.xml"};
  }
  std::vector<std::optional<std::string>> snapshot() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& path : files()) out.push_back(content(path));
    return out;
  }
};

// Starts with none of the four files. The project has no workspace mapping either, so the
// workspace file must still be missing at the end.
TEST_F(LightweightIdeExtendedSettings, AbsentFilesAreCreatedManagedAndRemovedAgain) {
  auto enabled = enable_lightweight_extended_profile_settings(context, false);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(enabled->changed);
  EXPECT_EQ(enabled->state, ExtendedSettingsStatus::State::active) << enabled->detail.value_or("");
  EXPECT_NE(
      content(context.ide_general_path)->find("<entry key=\"ide.open.project.view.on.startup\" value=\"false\" />"),
      std::string::npos);
  // The second run finds the managed values in place and reports no change, whichever flag it is
  // given.
  auto again = enable_lightweight_extended_profile_settings(context, false).value();
  EXPECT_FALSE(again.changed);
  EXPECT_FALSE(enable_lightweight_extended_profile_settings(context, true).value().changed);

  // With `true` the call reports that a change is due. The removal itself is checked after the
  // call with `false`.
  EXPECT_TRUE(disable_lightweight_extended_profile_settings(context, true).value().changed);
  auto disabled = disable_lightweight_extended_profile_settings(context, false);
  ASSERT_TRUE(disabled) << disabled.error().text();
  for (const auto& path : files()) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(context.extended_provenance_path));
  // Without a provenance file there is nothing to restore, so a repeated disable succeeds and
  // reports no change.
  EXPECT_FALSE(disable_lightweight_extended_profile_settings(context, false).value().changed);
}

// Three of the four files exist with user content and the advanced file does not. After the cycle
// the three must match byte for byte and the fourth must be gone again.
TEST_F(LightweightIdeExtendedSettings, UserFilesAndTheProjectWindowComeBackByteForByte) {
  write_file_creating_parents(
      context.editor_settings_path,
      "<application>\n  <component name=\"EditorSettings\">\n    <option name=\"SHOW_BREADCRUMBS\" value=\"true\" />\n"
      "  </component>\n</application>\n");
  write_file_creating_parents(
      context.ide_general_path,
      "<application>\n  <component name=\"Registry\">\n    <entry key=\"other\" value=\"1\" />\n"
      "  </component>\n</application>\n");
  // The id links the project to `workspace/2abc.xml` in the profile, which is how the tool window
  // layout is found.
  write_file_creating_parents(context.project_root / ".idea/workspace.xml",
                              "<project><component name=\"ProjectId\" id=\"2abc\" /></project>\n");
  write_file_creating_parents(
      context.profile_config_dir / "workspace/2abc.xml",
      "<project>\n  <component name=\"ToolWindowManager\">\n    <layoutV2>\n      <window_info "
      "active=\"true\" id=\"Project\" visible=\"true\" />\n    </layoutV2>\n  </component>\n</project>\n");
  // Has to be taken before enabling, as it is the reference for the final comparison. The advanced
  // file appears in it as an absent entry.
  const auto before = snapshot();
  ASSERT_TRUE(enable_lightweight_extended_profile_settings(context, false));
  // Both attributes change to `false` in place, and the rest of the element keeps its attribute
  // order.
  EXPECT_NE(content(files()[3])->find("<window_info active=\"false\" id=\"Project\" visible=\"false\" />"),
            std::string::npos);
  EXPECT_EQ(inspect_lightweight_extended_profile_settings(context).value().state,
            ExtendedSettingsStatus::State::active);

  // The user turns the README back on: neither its original (absent) nor the managed form.
  const std::string off = "ide.open.readme.md.on.startup\" value=\"false\"";
  const std::string on = "ide.open.readme.md.on.startup\" value=\"true\"";
  auto advanced = *content(context.advanced_settings_path);
  advanced.replace(advanced.find(off), off.size(), on);
  write_file_creating_parents(context.advanced_settings_path, advanced);
  EXPECT_EQ(error_of(enable_lightweight_extended_profile_settings(context, false)),
            "Lightweight IDE found drift in Advanced Setting `ide.open.readme.md.on.startup`");
  EXPECT_EQ(error_of(disable_lightweight_extended_profile_settings(context, false)),
            "Lightweight IDE found drift in Advanced Setting `ide.open.readme.md.on.startup`");
  // Inspection describes the same drift as a partial state instead of failing, and names just the
  // README because the rest is still managed.
  auto partial = inspect_lightweight_extended_profile_settings(context).value();
  EXPECT_EQ(partial.detail,
            "Lightweight IDE optimization is partially active: automatic README opening is not disabled");

  // Returns the entry to its managed form, which disabling accepts again. The refused calls must
  // have left the provenance file in place for this to work.
  advanced.replace(advanced.find(on), on.size(), off);
  write_file_creating_parents(context.advanced_settings_path, advanced);
  auto disabled = disable_lightweight_extended_profile_settings(context, false);
  ASSERT_TRUE(disabled) << disabled.error().text();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(context.extended_provenance_path));
}

// Ownership is bound to the workspace file that was recorded when enabling. If the project id
// later leads elsewhere, neither direction goes on.
TEST_F(LightweightIdeExtendedSettings, AMovedWorkspaceMappingStopsBothDirections) {
  write_file_creating_parents(context.project_root / ".idea/workspace.xml",
                              "<project><component name=\"ProjectId\" id=\"2abc\" /></project>\n");
  write_file_creating_parents(context.profile_config_dir / "workspace/2abc.xml",
                              "<project><component name=\"ToolWindowManager\"><layoutV2><window_info id=\"Project\" "
                              "active=\"true\" /></layoutV2></component></project>");
  ASSERT_TRUE(enable_lightweight_extended_profile_settings(context, false));
  // Only the id in the project changes. The owned file in the profile stays where it is, so the
  // error comes from the mapping and not from a missing file.
  write_file_creating_parents(context.project_root / ".idea/workspace.xml",
                              "<project><component name=\"ProjectId\" id=\"other\" /></project>\n");
  const auto moved =
      "Lightweight IDE exact Project workspace ownership changed: current project mapping no longer resolves owned "
      "workspace `workspace/2abc.xml`";
  EXPECT_EQ(error_of(enable_lightweight_extended_profile_settings(context, false)), moved);
  EXPECT_EQ(error_of(disable_lightweight_extended_profile_settings(context, false)), moved);
}

}  // namespace
}  // namespace velmora::lightweight_ide
