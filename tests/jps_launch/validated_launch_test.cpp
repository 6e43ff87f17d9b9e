/*
 * Checks what a validated launch derives from its own fields: the project-local class directories
 * it may write to, the paths to watch, and the reduced view used for heap planning. The fixture
 * builds a small project on disk, because the write-root check compares candidates with the module
 * files and with real directories. Tests then change the launch or the disk and compare the
 * resulting paths or the refusal text.
 */
#include "jps_launch/validated_launch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// One module with a source root "src" and an output root "out".
class HeadlessJpsValidatedLaunch : public ::testing::Test {
 protected:
  // Also called by hand from a test to restore a deleted modules.xml, so it must stay repeatable:
  // create_directories accepts directories that already exist. The root is made canonical because
  // a class root reached through a symlink is refused, and a temp directory may itself lie behind
  // one.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "m/src");
    fs::create_directories(root_ / "m/out/classes");
    fs::create_directories(root_ / ".idea");
    testing::write_file(root_ / "m/m.iml", R"(<module><component name="NewModuleRootManager">
      <output url="file://$MODULE_DIR$/out"/><content url="file://$MODULE_DIR$">
      <sourceFolder url="file://$MODULE_DIR$/src"/></content></component></module>)");
    testing::write_file(root_ / ".idea/modules.xml",
                        R"(<project><component><modules><module filepath="$PROJECT_DIR$/m/m.iml"/></modules>)"
                        R"(</component></project>)");
    launch_.project_root = root_;
    launch_.compile_server_root = root_ / ".idea/settings/system/compile-server";
    launch_.fs_state_path = launch_.compile_server_root / "p_1/fs_state.dat";
  }
  // Folds both results into one string: the error text on refusal, otherwise the roots relative to
  // the project, joined by commas in the order returned. An empty string therefore means success
  // with no owned roots.
  std::string owned(std::vector<fs::path> directories) {
    launch_.classpath_manifest.directories = std::move(directories);
    const auto roots = launch_.generation_owned_write_roots();
    if (!roots) return roots.error().text();
    std::string out;
    for (const fs::path& root : *roots) out += (out.empty() ? "" : ",") + root.lexically_relative(root_).string();
    return out;
  }
  testing::TempDir dir_;
  fs::path root_;
  ValidatedBuildMainLaunch launch_;
};

TEST_F(HeadlessJpsValidatedLaunch, OwnedWriteRoots) {
  fs::create_directories(root_ / "lib/b");
  fs::create_directories(root_ / "lib/a/nested");
  // Nothing inside the project: the module files are not read (there are none here).
  fs::remove(root_ / ".idea/modules.xml");
  EXPECT_EQ(owned({"/usr/lib/classes"}), "");
  // Writes modules.xml again, which the cases below need because they name directories inside the
  // project.
  SetUp();
  // m/out/classes lies under the module's output root and /usr/lib/classes lies outside the
  // project, so neither is returned. The other two come back sorted, not in input order.
  EXPECT_EQ(owned({root_ / "lib/b", root_ / "m/out/classes", root_ / "lib/a/nested", "/usr/lib/classes"}),
            "lib/a/nested,lib/b");
  // The message names the inner directory of the overlapping pair.
  EXPECT_EQ(owned({root_ / "lib/a", root_ / "lib/a/nested"}),
            fmt::format("project-local JPS binary class roots overlap at `{}`", (root_ / "lib/a/nested").string()));
  // Lying inside the output root was fine above, but `m` contains both the source and the output
  // root, so it is refused.
  EXPECT_EQ(owned({root_ / "m"}),
            fmt::format("project-local JPS binary class root `{}` overlaps source, output, model, compile-system, or "
                        "barrier state",
                        (root_ / "m").string()));
  EXPECT_EQ(owned({root_ / ".idea"}),
            fmt::format("project-local JPS binary class root `{}` overlaps source, output, model, compile-system, or "
                        "barrier state",
                        (root_ / ".idea").string()));
  // The target lib/b was accepted under its own name, so the refusal comes from the symlink alone.
  fs::create_directory_symlink(root_ / "lib/b", root_ / "link");
  const std::string not_real = "project-local JPS binary class root `{}` is not one normalized real directory";
  EXPECT_EQ(owned({root_ / "link"}), fmt::format(fmt::runtime(not_real), (root_ / "link").string()));
  // The project root itself cannot be a class root and gets the same message as a symlink or a
  // plain file.
  EXPECT_EQ(owned({root_}), fmt::format(fmt::runtime(not_real), root_.string()));
  testing::write_file(root_ / "file", "x");
  EXPECT_EQ(owned({root_ / "file"}), fmt::format(fmt::runtime(not_real), (root_ / "file").string()));
  // A missing directory counts as a failed inspection, which has its own message.
  EXPECT_TRUE(owned({root_ / "gone"}).starts_with("cannot inspect project-local JPS binary class root")) << owned({});
}

TEST_F(HeadlessJpsValidatedLaunch, WatchRootsAndHeapView) {
  launch_.classpath_manifest.project_local_roots = {root_ / "lib", root_ / "a"};
  launch_.model_watch_roots = {root_ / ".idea", root_ / "lib"};
  // The two lists are merged and sorted, and lib, present in both, appears once.
  EXPECT_EQ(launch_.generation_watch_roots(), (std::vector<fs::path>{root_ / ".idea", root_ / "a", root_ / "lib"}));

  launch_.builder_arguments = {"-Xmx2048m", "-ea", "-classpath", "/l.jar", "Launcher", "/a.jar", "BuildMain"};
  launch_.build_process_heap_mebibytes = 2048;
  const BuildMainHeapLaunch heap = launch_.heap_launch();
  EXPECT_EQ(heap.project_root, root_);
  // The arguments before -classpath are kept as JVM arguments; the class path, the launcher and
  // what follows are left out.
  EXPECT_EQ(heap.build_main_jvm_arguments, (std::vector<std::string>{"-Xmx2048m", "-ea"}));
  EXPECT_EQ(heap.bound_heap_mebibytes, 2048U);
  EXPECT_FALSE(heap.profile);
}

}  // namespace
}  // namespace velmora::headless_jps
