/*
 * Builds a project with its own settings, plugin and system directories, resolves the launch
 * layout from idea.properties, and then creates the runtime directories that the layout names.
 * Resolution reads the live file system, so each refusal is produced by changing the properties or
 * the directories and resolving again. The name of the data directory is tested apart from that,
 * against fixed results. Planned directories are checked separately too, since they may not exist
 * yet when they are validated.
 */
#include "jps_launch/project_launch_layout.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/build_process_metadata.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// A project with its isolated Studio profile.
class HeadlessJpsProjectLaunchLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is a subdirectory, which gives it the fixed name `claims` and leaves room for a
    // sibling path that lies outside it. The temporary directory is made canonical first because
    // the project directory is not there yet.
    root_ = fs::canonical(dir_.path()) / "claims";
    fs::create_directories(root_ / ".idea/settings/config/options");
    fs::create_directories(root_ / ".idea/settings/system");
    fs::create_directories(root_ / "studio/plugins");
    properties(root_ / ".idea/settings/config", root_ / "studio/plugins", root_ / ".idea/settings/system");
  }
  // An empty path leaves its line out, which is how a test produces a missing property.
  void properties(const fs::path& config, const fs::path& plugins, const fs::path& system) {
    std::string text;
    if (!config.empty()) text += "idea.config.path=" + config.string() + "\n";
    if (!plugins.empty()) text += "idea.plugins.path=" + plugins.string() + "\n";
    if (!system.empty()) text += "idea.system.path=" + system.string() + "\n";
    testing::write_file(root_ / ".idea/settings/idea.properties", text);
  }
  // Resolves afresh on each call, so it reflects the files as they are at that moment.
  std::string error() {
    const auto layout = project_launch_layout::resolve(live_, root_);
    return layout ? std::string("resolved") : layout.error().text();
  }
  testing::TempDir dir_;
  fs::path root_;
  build_process_metadata::LiveInputs live_;
};

TEST_F(HeadlessJpsProjectLaunchLayout, ResolvesTheIsolatedProfile) {
  // The line break at the end of the file is not part of the project name.
  testing::write_file(root_ / ".idea/.name", "Claims.App\n");
  const auto layout = project_launch_layout::resolve(live_, root_);
  ASSERT_TRUE(layout) << layout.error().text();
  const fs::path system = root_ / ".idea/settings/system";
  const std::string name = *jps_data_directory_name(root_, "Claims.App");
  // The name is lowered and its dot becomes an underscore; a suffix derived from the project path
  // follows.
  EXPECT_TRUE(name.starts_with("claims_app_"));
  EXPECT_EQ(*layout, (ProjectLaunchLayout{root_ / ".idea/settings/config", root_ / "studio/plugins", system,
                                          root_ / ".idea/settings/config/options", system / "compile-server",
                                          system / "compile-server" / name, system / "compile-server" / name / "_temp_",
                                          system / "log/build-log"}));
  // Without the name file, the last component of the project path is used, here `claims`.
  fs::remove(root_ / ".idea/.name");
  EXPECT_EQ(project_launch_layout::resolve(live_, root_)->data_root.filename(),
            *jps_data_directory_name(root_, "claims"));
}

TEST_F(HeadlessJpsProjectLaunchLayout, DataDirectoryNames) {
  // Fixed expected values hold the mapping in place: if it changed, the same project would be sent
  // to a different data directory.
  EXPECT_EQ(*jps_data_directory_name("/Users/dev/work/claims", "Claims.App"), "claims_app_a965501b");
  EXPECT_EQ(*jps_data_directory_name("/a", "a"), "a_7080ede8");
  EXPECT_TRUE(jps_data_directory_name("/a", std::string(128, 'n')));
  // A name of 128 characters is accepted and 129 is not; a blank or an empty name is refused as
  // well.
  for (const std::string& name : {std::string(129, 'n'), std::string("Claims App"), std::string()}) {
    EXPECT_EQ(jps_data_directory_name("/a", name).error().text(),
              "IDEA project name is outside the standalone JPS capability manifest");
  }
  EXPECT_EQ(jps_data_directory_name("/a\xff", "a").error().text(), "IDEA project path is not UTF-8");
  // A character outside the Basic Multilingual Plane hashes as its two surrogate units.
  EXPECT_EQ(*jps_data_directory_name("/\xF0\x9F\x98\x80", "x"), "x_f163d5a8");

  // The same refusal has to come out of the full resolution, not just out of the naming function.
  testing::write_file(root_ / ".idea/.name", "Claims App\n");
  EXPECT_EQ(error(), "IDEA project name is outside the standalone JPS capability manifest");
}

TEST_F(HeadlessJpsProjectLaunchLayout, RefusedProfiles) {
  const testing::TempDir outside;
  const fs::path elsewhere = fs::canonical(outside.path());
  // This directory exists inside the project, so using it as the system root fails for being the
  // wrong place and not for being absent or outside.
  fs::create_directories(root_ / "other");
  const fs::path config = root_ / ".idea/settings/config";
  const fs::path plugins = root_ / "studio/plugins";
  const fs::path system = root_ / ".idea/settings/system";
  properties(config, plugins, elsewhere);
  EXPECT_EQ(error(), "IDEA system root escapes the selected project");
  properties(config, plugins, root_ / "other");
  EXPECT_EQ(error(), "project IDEA config/system/plugin roots do not match the isolated Studio profile");
  properties(config, {}, system);
  EXPECT_EQ(error(), "JPS metadata is missing `idea.plugins.path`");
  properties(config, plugins, system);
  // The properties are correct again at this point, so the missing plugin directory is the only
  // fault. It is created again before the next case.
  fs::remove(plugins);
  EXPECT_TRUE(error().starts_with("cannot resolve Zedorizid plugin root")) << error();
  fs::create_directories(plugins);
  // The profile directories must exist beforehand, but compile-server may be absent; if something
  // is there, it has to be a real directory.
  testing::write_file(system / "compile-server", "x");
  EXPECT_EQ(error(), fmt::format("compile-server root contains a non-directory or symbolic-link component `{}`",
                                 (system / "compile-server").string()));
  fs::remove(system / "compile-server");
  // The link leads to an existing directory and is refused with the same text as the plain file.
  fs::create_directory_symlink(elsewhere, system / "compile-server");
  EXPECT_EQ(error(), fmt::format("compile-server root contains a non-directory or symbolic-link component `{}`",
                                 (system / "compile-server").string()));
}

TEST_F(HeadlessJpsProjectLaunchLayout, PlannedDirectories) {
  // The project root itself does not count as a child. `a/../b` would still end up inside the
  // project, but a path containing `.` or `..` is refused instead of being normalised.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {root_, "X does not identify a project-owned child directory"},
      {"relative", "X does not identify a project-owned child directory"},
      {root_.parent_path() / "sibling", "X escapes the selected project"},
      {root_ / "a/../b", "X has an unsafe project-relative shape"},
      {root_ / "a/./b", "X has an unsafe project-relative shape"},
  };
  for (const auto& [planned, expected] : refused) {
    const auto checked = validate_planned_project_directory(root_, planned, "X");
    ASSERT_FALSE(checked) << planned;
    EXPECT_EQ(checked.error().text(), expected);
  }
  EXPECT_TRUE(validate_planned_project_directory(root_, root_ / "not/yet/there", "X"));
  // Giving a directory to another user normally needs root, so the ownership case is left out for
  // other users. The planned child `x` does not exist; the check stops at its existing parent.
  if (::geteuid() == 0) {
    fs::create_directories(root_ / "foreign");
    ASSERT_EQ(::chown((root_ / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(validate_planned_project_directory(root_, root_ / "foreign/x", "X").error().text(),
              fmt::format("X component `{}` is not owned by the effective user", (root_ / "foreign").string()));
  }
}

TEST_F(HeadlessJpsProjectLaunchLayout, CreatesTheRuntimeDirectories) {
  const auto layout = project_launch_layout::resolve(live_, root_);
  ASSERT_TRUE(layout) << layout.error().text();
  const fs::path fs_state = layout->data_root / "fs_state.dat";
  // The second pass finds the directories already present and must succeed too, so the call can be
  // repeated before each launch.
  for (int pass = 0; pass < 2; ++pass) {
    const auto created = ensure_build_main_runtime_directories(root_, layout->compile_server_root, fs_state);
    ASSERT_TRUE(created) << created.error().text();
    for (const fs::path& made :
         {layout->compile_server_root, layout->data_root, layout->temporary_directory, layout->log_directory}) {
      // symlink_status does not follow links, so a link to a directory would not pass.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
    }
  }
  // The data root is taken from the parent of the fs_state path, and a bare file name has none.
  EXPECT_EQ(ensure_build_main_runtime_directories(root_, layout->compile_server_root, "fs_state.dat").error().text(),
            "JPS fs_state has no data root");
  // Removing the tree made by the passes above means that the temporary directory found at the end
  // was created by the failing call itself.
  fs::remove_all(layout->compile_server_root);
  fs::remove_all(root_ / ".idea/settings/system/log");
  testing::write_file(root_ / ".idea/settings/system/log", "x");
  const auto blocked = ensure_build_main_runtime_directories(root_, layout->compile_server_root, fs_state);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), fmt::format("JPS log root contains a non-directory or symbolic-link component `{}`",
                                                (root_ / ".idea/settings/system/log").string()));
  // The directories before the failing one stay.
  EXPECT_TRUE(fs::is_directory(layout->temporary_directory));
}

}  // namespace
}  // namespace velmora::headless_jps
