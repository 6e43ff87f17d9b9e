#include "idea_gclasses_sync/sync.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::idea_gclasses_sync {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

fs::path gosu(const fs::path& root) { return root / "modules/configuration/plugins/Gosu"; }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(IdeaGclassesSync, PublishesProvesAlignmentAndReplacesAtomically) {
  TempDir root;
  write_file(gosu(root.path()) / "gclasses/a/A.class", "one");
  write_file(gosu(root.path()) / "gclasses/B.class", "");
  ASSERT_TRUE(validate_plan(root.path()));

  const auto first = sync(root.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->files, 2u);
  EXPECT_EQ(first->directories, 2u);
  EXPECT_EQ(first->bytes, 3u);
  EXPECT_FALSE(first->replaced_existing);
  EXPECT_FALSE(first->already_aligned);
  EXPECT_EQ(read_file(gosu(root.path()) / "idea-gclasses/a/A.class"), "one");

  const auto again = sync(root.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_aligned);
  EXPECT_EQ(again->digest, first->digest);

  write_file(gosu(root.path()) / "gclasses/a/A.class", "two");
  fs::permissions(gosu(root.path()) / "gclasses/B.class", fs::perms::owner_read);
  const auto replaced = sync(root.path());
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(replaced->replaced_existing);
  EXPECT_NE(replaced->digest, first->digest);
  EXPECT_EQ(read_file(gosu(root.path()) / "idea-gclasses/a/A.class"), "two");
  EXPECT_EQ(fs::status(gosu(root.path()) / "idea-gclasses/B.class").permissions() & fs::perms::all,
            fs::perms::owner_read);
  EXPECT_EQ(entries(gosu(root.path())), 2u) << "no staging name left behind";
}

TEST(IdeaGclassesSync, RefusesLinksEmptySourcesAndAMissingSource) {
  TempDir root;
  fs::create_directories(gosu(root.path()));
  EXPECT_EQ(sync(root.path()).error().text(), "idea-gclasses alignment source `gclasses` does not exist");

  fs::create_directories(gosu(root.path()) / "gclasses/empty");
  EXPECT_EQ(sync(root.path()).error().text(), "refusing to publish an empty gclasses source tree");
  EXPECT_EQ(entries(gosu(root.path())), 1u) << "the failed staging directory is removed";

  write_file(gosu(root.path()) / "gclasses/A.class", "x");
  fs::create_symlink("/etc/hostname", gosu(root.path()) / "gclasses/link");
  EXPECT_EQ(sync(root.path()).error().text(), "gclasses contains a symlink or unsupported special entry");
  EXPECT_FALSE(fs::exists(gosu(root.path()) / "idea-gclasses"));

  fs::remove(gosu(root.path()) / "gclasses/link");
  fs::create_directory_symlink(gosu(root.path()) / "gclasses", gosu(root.path()) / "idea-gclasses");
  const auto linked = sync(root.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text().starts_with("target idea-gclasses is unsafe or not a directory: "));
}

}  // namespace
}  // namespace velmora::idea_gclasses_sync
