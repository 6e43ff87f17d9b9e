// The quarantine remover on real trees: a deep tree (no recursion), links removed as entries, the
// marker stopping the clean-up and the entry count.

#include <fcntl.h>
#include <sys/stat.h>

#include "commands/project_delete.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

platform::UniqueFd open_dir(int parent, const char* name) {
  return platform::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

TEST(ProjectDeleteRemover, RemovesADeepTreeAndCountsEveryEntryButLeavesLinkTargets) {
  testing::TempDir dir;
  const fs::path top = dir / "q";
  // Deeper than any path can name: built level by level through descriptors.
  constexpr int kDepth = 3000;
  fs::create_directory(top);
  {
    platform::UniqueFd level(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(level.get(), "d", 0700), 0);
      level = open_dir(level.get(), "d");
    }
    platform::UniqueFd leaf(::openat(level.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(leaf);
  }
  fs::create_directory(dir / "outside");
  testing::write_file(dir / "outside/keep", "keep");
  fs::create_directory_symlink(dir / "outside", top / "link");
  platform::UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ProjectDeleteCleanupControl control(std::nullopt, 0, false);
  const auto removed = remove_project_delete_directory_entry_unix_with_control(
      parent.get(), "q", open_dir(parent.get(), "q"), control, "q");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(control.removed_entries(), static_cast<std::uint64_t>(kDepth + 3));  // top, levels, leaf, link
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(testing::read_file(dir / "outside/keep"), "keep");
}

TEST(ProjectDeleteRemover, AMarkerStopsTheCleanupAndAChangedEntryIsRefused) {
  testing::TempDir dir;
  fs::create_directories(dir / "q/a");
  testing::write_file(dir / "q/a/f", "x");
  testing::write_file(dir / "cancel", "");
  platform::UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ProjectDeleteCleanupControl stopped(dir / "cancel", 4, false);
  const auto result = remove_project_delete_directory_entry_unix_with_control(
      parent.get(), "q", open_dir(parent.get(), "q"), stopped, "q");
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_TRUE(fs::exists(dir / "q/a/f"));

  // The name now holds another directory than the one opened.
  platform::UniqueFd opened = open_dir(parent.get(), "q");
  fs::rename(dir / "q", dir / "moved");
  fs::create_directory(dir / "q");
  ProjectDeleteCleanupControl control(std::nullopt, 0, false);
  const auto refused =
      remove_project_delete_directory_entry_unix_with_control(parent.get(), "q", std::move(opened), control, "label");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "label: directory name no longer identifies the opened inode");
  EXPECT_TRUE(fs::exists(dir / "moved/a/f"));
}

}  // namespace
}  // namespace velmora::commands
