// The quarantine remover on real trees: a deep tree (no recursion), links removed as entries, the
// marker stopping the clean-up and the entry count.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/project/project_delete.hpp"
#include "confined_fs/stage_hook.hpp"
#include "paths/display.hpp"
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

fs::path minimal_project(const fs::path& root) {
  fs::create_directories(root / "modules/configuration");
  testing::write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  return root;
}

// The hook for one test's duration.
struct Stages {
  explicit Stages(confined_fs::StageHook hook) { confined_fs::set_stage_hook(std::move(hook)); }
  ~Stages() { confined_fs::set_stage_hook({}); }
};

TEST(ProjectDeleteQuarantine, ATakenNameIsDrawnAgainAndAlwaysTakenGivesUp) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  {
    const fs::path root = minimal_project(base / "once");
    std::vector<std::string> drawn;
    const Stages stages([&](std::string_view stage, std::string_view name) {
      if (stage != "before the quarantine rename") return;
      drawn.emplace_back(name);
      if (drawn.size() == 1) fs::create_directory(base / name);  // EEXIST for the first name
    });
    const auto quarantine = quarantine_project_for_delete(root);
    ASSERT_TRUE(quarantine) << quarantine.error().text();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_TRUE(drawn[1].starts_with(".velmora-delete-") && drawn[1].size() == 16 + 32) << drawn[1];
    EXPECT_EQ(quarantine->quarantine_name, drawn[1]);
    EXPECT_TRUE(fs::is_regular_file(quarantine->quarantine_path / "modules/configuration/product.properties"));
    EXPECT_TRUE(fs::is_empty(base / drawn[0]));
    EXPECT_FALSE(fs::exists(root));
  }
  {
    const fs::path root = minimal_project(base / "always");
    int attempts = 0;
    const Stages stages([&](std::string_view stage, std::string_view name) {
      if (stage != "before the quarantine rename") return;
      ++attempts;
      fs::create_directory(base / name);
    });
    const auto refused = quarantine_project_for_delete(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "could not reserve a unique project deletion quarantine");
    EXPECT_EQ(attempts, 64);
    EXPECT_TRUE(fs::exists(root / "modules/configuration/product.properties"));
  }
}

TEST(ProjectDeleteQuarantine, ADirectorySwappedBeforeOrDuringTheCommitIsNeverRemoved) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  {
    const fs::path root = minimal_project(base / "before");
    const Stages stages([&](std::string_view stage, std::string_view) {
      if (stage != "before the pre-commit check") return;
      fs::rename(root, base / "moved-before");
      minimal_project(root);
    });
    const auto refused = quarantine_project_for_delete(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "project deletion target changed before commit");
    EXPECT_TRUE(fs::exists(root / "modules"));
    EXPECT_TRUE(fs::exists(base / "moved-before/modules"));
  }
  {
    const fs::path root = minimal_project(base / "during");
    std::string name;
    const Stages stages([&](std::string_view stage, std::string_view quarantine) {
      if (stage != "after the quarantine rename") return;
      name = quarantine;
      fs::rename(base / quarantine, base / "moved-during");
      fs::create_directory(base / quarantine);
    });
    const auto refused = quarantine_project_for_delete(root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "project deletion source changed during commit; unverified quarantine was preserved at " +
                  (base / name).string() +
                  ": project deletion quarantine changed after commit: directory name no longer identifies the "
                  "opened inode");
    EXPECT_TRUE(fs::exists(base / "moved-during/modules/configuration/product.properties"));
  }
}

// A directory on the memory file system when there is one, so a large tree costs seconds.
struct MemoryDir {
  fs::path path;
  MemoryDir() {
    const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
    std::string pattern = ((shm ? fs::path("/dev/shm") : fs::temp_directory_path()) / "velmora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = fs::canonical(pattern);
  }
  ~MemoryDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

TEST(ProjectDelete, AHundredThousandEntriesAreCountedThenRemovedWithNothingLeft) {
  const MemoryDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = minimal_project(dir.path / "big");
  constexpr int kDirectories = 1000;
  constexpr int kFilesEach = 100;
  {
    platform::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int d = 0; d < kDirectories; ++d) {
      const std::string name = "d" + std::to_string(d);
      ASSERT_EQ(::mkdirat(top.get(), name.c_str(), 0700), 0);
      platform::UniqueFd level = open_dir(top.get(), name.c_str());
      for (int f = 0; f < kFilesEach; ++f) {
        const std::string file = "f" + std::to_string(f);
        platform::UniqueFd created(::openat(level.get(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(created);
      }
    }
  }
  // A link to a directory counts as one entry; what it points at is neither counted nor removed.
  fs::create_directory(dir.path / "outside");
  testing::write_file(dir.path / "outside/keep", "keep");
  fs::create_directory_symlink(dir.path / "outside", root / "link");
  // The root, modules, configuration, product.properties, the link, the directories and their files.
  constexpr std::uint64_t kEntries = 5 + kDirectories + kDirectories * kFilesEach;
  const auto counted = count_project_delete_entries(root, std::nullopt, false);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(*counted, std::pair(true, kEntries));

  // A marker stops the count; the cancellation's record leaves the project.
  testing::write_file(dir.path / "cancel", "");
  const auto stopped = count_project_delete_entries(root, dir.path / "cancel", false);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(stopped->first);
  const auto cancelled =
      complete_cancelled_project_delete(CommandContext::create(root), false, paths::display(root), true);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(project_delete_result_json(*cancelled),
            R"({"schema_version":"project_delete_result.v1","dry_run":false,"cancelled":true,)"
            R"("project_removed":false,"cleanup_complete":true,"server_stop_attempted":true,"project_root":")" +
                root.string() + R"(","message":"Project deletion cancelled; the project was not removed"})");
  fs::remove(dir.path / "cancel");

  auto quarantine = quarantine_project_for_delete(root);
  ASSERT_TRUE(quarantine) << quarantine.error().text();
  const ProjectDeleteResult result = complete_committed_project_delete(std::nullopt, false, root, paths::display(root),
                                                                       false, std::move(*quarantine), counted->second);
  EXPECT_EQ(project_delete_result_json(result),
            R"({"schema_version":"project_delete_result.v1","dry_run":false,"cancelled":false,)"
            R"("project_removed":true,"cleanup_complete":true,"server_stop_attempted":false,"project_root":")" +
                root.string() + R"(","message":"Deleted project )" + root.string() + R"("})");
  EXPECT_EQ(testing::read_file(dir.path / "outside/keep"), "keep");
  fs::remove_all(dir.path / "outside");
  // Neither the project nor its quarantine is left.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

}  // namespace
}  // namespace velmora::commands
