/*
 * Fixes what a full clean may delete: the one managed directory below the project root, and
 * nothing reached through a link. Each case builds its own project in a temporary directory, calls
 * the removal, and then looks at the disk as well as the message, since a refusal must also leave
 * the files in place.
 */
#include "commands/build/hard_clean.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The members are initialised in the order they are declared, so `dir` must stay before `root` and
// `root` before `target`. The target is worked out before the constructor's body has created the
// root directory.
struct Project {
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "p";
  fs::path target = hard_clean_directory(root);
  Project() { fs::create_directories(root); }
};

TEST(HardClean, RemovesTheManagedDirectoryButNotWhatItsLinksPointAt) {
  Project project;
  fs::create_directories(project.target / "deep/er");
  write_file(project.target / "deep/er/A.class", "x");
  const fs::path outside = project.dir / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "keep");
  // A recursive delete has to remove this link itself. Following it would delete `keep`, which
  // lies outside the project.
  fs::create_directory_symlink(outside, project.target / "link");

  auto removed = remove_project_hard_clean_directory(project.root, project.target);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, "Deleted full clean target `" + project.target.string() + "`\n");
  EXPECT_FALSE(fs::exists(project.target));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(project.target.parent_path()));

  // An absent target is a success with its own message, so cleaning twice does no harm.
  removed = remove_project_hard_clean_directory(project.root, project.target);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, "Full clean target `" + project.target.string() + "` was already absent\n");
}

TEST(HardClean, RefusesAnyOtherTargetAndLinkedComponents) {
  {
    Project project;
    // This is a neighbour of the managed directory, inside the same project, so being below the
    // root is not enough.
    const fs::path other = project.root / "modules/configuration/plugins/Gosu/gclasses";
    fs::create_directories(other);
    auto refused = remove_project_hard_clean_directory(project.root, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "full clean target `" + other.string() + "` is not the managed idea-gclasses directory");
    EXPECT_TRUE(fs::exists(other));
  }
  {
    Project project;
    const fs::path elsewhere = project.dir / "elsewhere";
    fs::create_directories(elsewhere / "Gosu/idea-gclasses");
    fs::create_directories(project.root / "modules/configuration");
    // The target's path still reads as the managed one, but `plugins` now leads out of the
    // project. A target exists behind the link, so a delete through it would show in the last
    // check.
    fs::create_directory_symlink(elsewhere, project.root / "modules/configuration/plugins");
    auto refused = remove_project_hard_clean_directory(project.root, project.target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "full clean path component `" +
                                          (project.root / "modules/configuration/plugins").string() +
                                          "` must not be a symlink");
    EXPECT_TRUE(fs::exists(elsewhere / "Gosu/idea-gclasses"));
  }
  {
    // A root reached through a link: the canonical target leaves the root as given.
    Project project;
    fs::create_directories(project.target);
    const fs::path linked = project.dir / "linked";
    fs::create_directory_symlink(project.root, linked);
    auto refused = remove_project_hard_clean_directory(linked, hard_clean_directory(linked));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "full clean target `" + project.target.string() + "` escapes project root `" + linked.string() + "`");
    EXPECT_TRUE(fs::exists(project.target));
  }
}

}  // namespace
}  // namespace velmora::commands
