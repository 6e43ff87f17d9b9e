/*
 * Checks how the Project tool window is hidden in workspace XML and later put back. Text is
 * inspected into observed workspaces, their original attributes are captured, and both are passed
 * to the enable and restore renderers. The captured originals are what lets a later call tell
 * managed text from drift. The last test covers the step before this, finding which workspace file
 * belongs to a project.
 */
#include "lightweight_ide/workspace_windows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lightweight_ide/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::TempDir;
using velmora::testing::write_file_creating_parents;

// The layouts text must bring its own indentation and final newline, because the closing component
// tag follows it directly.
std::string workspace(const std::string& layouts) {
  return "<project version=\"4\">\n  <component name=\"ToolWindowManager\">\n" + layouts +
         "  </component>\n</project>\n";
}

// A failed inspection is recorded as a test failure and gives an empty list, so the error is never
// dereferenced as a value.
std::vector<ObservedWorkspace> observe(const std::string& text) {
  auto observed = inspect_project_workspace_xml(text, "workspace/2abc.xml", "w");
  EXPECT_TRUE(observed) << observed.error().text();
  return observed ? *observed : std::vector<ObservedWorkspace>{};
}

std::vector<StoredWorkspaceOriginal> capture(const std::vector<ObservedWorkspace>& observed) {
  std::vector<StoredWorkspaceOriginal> out;
  for (const auto& workspace : observed) out.push_back(capture_workspace_original(workspace));
  return out;
}

// Hiding the Project window and restoring it gives every layout its exact attribute texts back.
TEST(LightweightIdeWorkspaceWindows, HideAndRestoreKeepTheExactAttributes) {
  struct Case {
    const char* name;
    std::string original;
    std::optional<std::string> managed;  // nothing: no change needed
  };
  // The first case mixes quote styles and has a different attribute missing in each layout.
  // Enabling adds the missing one as false, so restoring must remove it again and also bring back
  // active='true' with its single quotes. In the second case neither attribute is present, which
  // already counts as hidden.
  const std::vector<Case> cases = {
      {"active true, no visible, two layouts",
       workspace(
           "    <layoutV2>\n      <window_info active='true' content_ui=\"combo\" id=\"Project\" />\n    </layoutV2>\n"
           "    <layout>\n      <window_info id=\"Project\" visible=\"true\" weight=\"0.2\" />\n    </layout>\n"),
       workspace("    <layoutV2>\n      <window_info visible=\"false\" active=\"false\" content_ui=\"combo\" "
                 "id=\"Project\" />\n    </layoutV2>\n"
                 "    <layout>\n      <window_info active=\"false\" id=\"Project\" visible=\"false\" weight=\"0.2\" "
                 "/>\n    </layout>\n")},
      {"neither attribute", workspace("    <layoutV2>\n      <window_info id=\"Project\" />\n    </layoutV2>\n"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto observed = observe(c.original);
    auto windows = capture(observed);
    // Whatever capture produces, including an absent attribute, must pass the check applied to
    // stored attributes.
    for (const auto& window : windows) {
      EXPECT_TRUE(validate_stored_attribute("active", window.active));
      EXPECT_TRUE(validate_stored_attribute("visible", window.visible));
    }
    auto managed = render_enabled_workspaces(observed, windows);
    ASSERT_TRUE(managed) << managed.error().text();
    EXPECT_EQ(*managed, c.managed);
    // When nothing had to change, the text on disk is still the original, so the later steps start
    // from that.
    auto current = c.managed ? observe(*c.managed) : observed;
    // Enabling again over managed text asks for no further change, even though it no longer
    // matches the captured originals.
    EXPECT_EQ(render_enabled_workspaces(current, windows).value(), std::nullopt);
    // Restoring yields the full text even in the case where enabling changed nothing.
    auto restored = render_restored_workspaces(current, windows);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(*restored, c.original);
  }
}

TEST(LightweightIdeWorkspaceWindows, DriftAndAmbiguousLayoutsAreRefused) {
  auto original = workspace("    <layoutV2>\n      <window_info active=\"true\" id=\"Project\" />\n    </layoutV2>\n");
  auto windows = capture(observe(original));
  // TRUE means the same as true but is neither the captured text nor the managed one. The
  // comparison is on exact text, so both directions refuse to touch it.
  auto reopened = workspace("    <layoutV2>\n      <window_info active=\"TRUE\" id=\"Project\" />\n    </layoutV2>\n");
  EXPECT_EQ(error_of(render_enabled_workspaces(observe(reopened), windows)),
            "Lightweight IDE found drift in the exact Project tool-window workspace state");
  EXPECT_EQ(error_of(render_restored_workspaces(observe(reopened), windows)),
            "Lightweight IDE found drift in the exact Project tool-window workspace state");
  // One Project entry in each of two differently named layouts is fine, as shown above; two
  // entries under the same layout name are not.
  auto two = workspace(
      "    <layoutV2><window_info id=\"Project\" /></layoutV2>\n    <layoutV2><window_info id=\"Project\" "
      "/></layoutV2>\n");
  EXPECT_EQ(error_of(inspect_project_workspace_xml(two, "workspace/a.xml", "w")),
            "Lightweight IDE project workspace `w` contains ambiguous Project tool-window entries in `layoutV2`");
  // A workspace without a Project entry is not an error; it just yields nothing to manage.
  EXPECT_TRUE(observe(workspace("    <layoutV2><window_info id=\"Other\" /></layoutV2>\n")).empty());
  EXPECT_EQ(error_of(workspace_path_from_relative("/p", "workspace/../x.xml")),
            "Lightweight IDE stored workspace path is unsafe");
  EXPECT_EQ(workspace_path_from_relative("/p", "workspace/a.xml").value(), fs::path("/p/workspace/a.xml"));
  // The raw text holds a second attribute after the expected one. Stored text goes back into the
  // file on restore, so it may contain just the one named attribute.
  EXPECT_EQ(error_of(validate_stored_attribute("active", {true, "true", "active=\"true\" x=\"1\""})),
            "invalid stored workspace attribute");
}

TEST(LightweightIdeWorkspaceWindows, AbsentAttributesComeBackInNameOrder) {
  const std::string entry =
      "<project><component name=\"ToolWindowManager\"><layoutV2><window_info anchor=\"left\" id=\"Project\" "
      "sideWeight=\"0.5\" /></layoutV2></component></project>";
  auto start = entry.find("<window_info");
  // The range must take in the closing "/>", hence the 2 added to its position.
  auto end = entry.find("/>", start) + 2;
  // "active" sorts before "anchor", so it becomes the first attribute. The 37 characters compared
  // reach just into the anchor value.
  EXPECT_EQ(insert_workspace_attribute(entry, start, end, "active", "active=\"true\"").value().substr(start, 37),
            "<window_info active=\"true\" anchor=\"le");
  // "visible" sorts after "sideWeight", so it goes last, ahead of the space before the slash.
  EXPECT_NE(insert_workspace_attribute(entry, start, end, "visible", "visible=\"true\"")
                .value()
                .find("sideWeight=\"0.5\" visible=\"true\" />"),
            std::string::npos);
}

TEST(LightweightIdeWorkspaceWindows, TheWorkspaceOfTheExactProjectIsResolved) {
  TempDir dir;
  auto root = testing::make_project(dir.path());
  auto context = resolve_context(root).value();
  RecentProjectResolution unavailable;
  unavailable.reason = "no metadata";
  EXPECT_EQ(resolve_project_workspaces(context, unavailable).value().kind,
            WorkspaceResolution::Kind::no_persisted_override);

  // The project file now exists but holds no ProjectId, so the workspace cannot be identified and
  // the reason from the recent-project lookup is passed on.
  write_file_creating_parents(context.project_root / ".idea/workspace.xml",
                              "<project><component name=\"Other\" /></project>");
  auto without_id = resolve_project_workspaces(context, unavailable).value();
  EXPECT_EQ(without_id.kind, WorkspaceResolution::Kind::unverified);
  EXPECT_EQ(without_id.reason, "no metadata");

  write_file_creating_parents(context.project_root / ".idea/workspace.xml",
                              "<project><component name=\"ProjectId\" id=\"2abc\" /></project>");
  // This differs from the unavailable lookup only in its reason text, yet the result is
  // unverified, while the unavailable one gives no_persisted_override below with the same files.
  // The wording of the reason therefore affects the outcome.
  RecentProjectResolution multiple;
  multiple.reason = "Studio has multiple recent-project entries for exact project `x`; its workspace was not guessed";
  EXPECT_EQ(resolve_project_workspaces(context, multiple).value().kind, WorkspaceResolution::Kind::unverified);
  // An exact lookup with another id is not allowed to override the project's own id; the
  // disagreement is reported instead.
  RecentProjectResolution conflicting;
  conflicting.exact = true;
  conflicting.project_workspace_id = "other";
  EXPECT_EQ(resolve_project_workspaces(context, conflicting).value().reason,
            "Studio recent-project workspace id `other` conflicts with exact project-local ProjectId `2abc`");

  // The local id is enough by itself here, but no workspace file exists for it yet.
  EXPECT_EQ(resolve_project_workspaces(context, unavailable).value().kind,
            WorkspaceResolution::Kind::no_persisted_override);
  // The file name is the ProjectId plus .xml, in the workspace directory of the profile.
  write_file_creating_parents(context.profile_config_dir / "workspace/2abc.xml",
                              workspace("    <layoutV2><window_info id=\"Project\" active=\"true\" /></layoutV2>\n"));
  auto resolved = resolve_project_workspaces(context, unavailable).value();
  ASSERT_EQ(resolved.kind, WorkspaceResolution::Kind::resolved);
  ASSERT_EQ(resolved.workspaces.size(), 1u);
  EXPECT_EQ(resolved.workspaces[0].workspace_relative_path, "workspace/2abc.xml");
  // The captured originals carry the relative path, so the same file can be found again without
  // resolving the project.
  auto owned = read_stored_project_workspaces(context, capture(resolved.workspaces));
  ASSERT_TRUE(owned) << owned.error().text();
  EXPECT_EQ(owned->size(), 1u);
}

}  // namespace
}  // namespace velmora::lightweight_ide
