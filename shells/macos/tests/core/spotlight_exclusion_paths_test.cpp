// The privacy list's path rules: normalisation with the home folder's tilde and symbolic links,
// the refused broad targets (the root, the home folder, a volume's root), the two exact system
// volume paths, and a list read back checked whole.

#include <gtest/gtest.h>

#include <filesystem>

#include "spotlight/spotlight_exclusion_paths.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace X = SpotlightExclusionPaths;
using Error = SpotlightProjectExclusionError;

struct Tree {
  Tree() {
    home = dir.path() / "home";
    fs::create_directories(home / "Projects/alpha");
    fs::create_directory_symlink(home / "Projects", home / "link");
    testing::writeFile(home / "file.txt", "x");
  }
  testing::TempDir dir;
  fs::path home;
};

TEST(SpotlightExclusionPaths, NormalisedPathsAndRefusals) {
  Tree t;
  const auto h = t.home.string();
  const auto real = [](const fs::path& p) { return fs::canonical(p).string(); };
  // A tilde and a link in the path: the expanded, resolved absolute path.
  EXPECT_EQ(X::normalizedPath("~/link/./alpha/", true, true, h), real(t.home / "Projects/alpha"));
  EXPECT_EQ(X::normalizedPath(h + "/Projects/../Projects/alpha", true, true, h), real(t.home / "Projects/alpha"));
  // Taking a deleted folder off the list needs no folder; putting one on does.
  EXPECT_EQ(X::normalizedPath(h + "/gone//away/", false, true, h), h + "/gone/away");
  const struct {
    std::string path;
    bool requireDirectory;
  } refused[] = {
      {"", false},
      {std::string("/a\0b", 4), false},
      {"relative/path", false},
      {"/" + std::string(1023, 'a'), false},
      {h + "/gone", true},
      {h + "/file.txt", true},
      {"/", false},
      {h, false},
      {"~", false},
      {"/proc", false},  // the root of its own volume
  };
  for (const auto& row : refused)
    EXPECT_EQ(X::normalizedPath(row.path, row.requireDirectory, true, h), std::unexpected(Error::invalidProjectRoot))
        << row.path.substr(0, 40);
  // Below a broad target is fine, and a list entry is never refused for being broad.
  EXPECT_TRUE(X::normalizedPath("/proc/sys", true, true, h));
  EXPECT_EQ(X::normalizedPath("/", false, false, h), "/");
  EXPECT_EQ(X::normalizedPath("/" + std::string(1022, 'a'), false, true, h), "/" + std::string(1022, 'a'));
}

TEST(SpotlightExclusionPaths, SystemVolumesAndTheListReadBack) {
  Tree t;
  const auto h = t.home.string();
  // Only the two exact texts, and only when they resolve to themselves (never here).
  for (const auto* path : {"/System/Volumes/Data", "/System/Volumes/Data/", "/tmp"})
    EXPECT_EQ(X::normalizedSystemVolumeMutationPath(path, h), std::unexpected(Error::invalidProjectRoot)) << path;

  EXPECT_EQ(X::readList(std::nullopt, h), std::unexpected(Error::unavailable));
  using List = std::vector<std::optional<std::string>>;
  EXPECT_EQ(X::readList(List{h + "/link/alpha", "/gone/x/", "/"}, h),
            (SpotlightPaths{fs::canonical(t.home / "Projects/alpha").string(), "/gone/x", "/"}));
  EXPECT_EQ(X::readList(List{"/a", std::nullopt}, h), std::unexpected(Error::verificationFailed));
  EXPECT_EQ(X::readList(List{"/a", "relative"}, h), std::unexpected(Error::invalidProjectRoot));
  EXPECT_TRUE(X::readList(List(X::maximumListEntries, std::string("/a")), h));
  EXPECT_EQ(X::readList(List(X::maximumListEntries + 1, std::string("/a")), h),
            std::unexpected(Error::verificationFailed));
}

TEST(SpotlightExclusionPaths, TheUnavailableExecutorRefusesABroadTargetFirst) {
  Tree t;
  testing::ScopedEnv home("HOME", t.home.string());
  UnavailableSpotlightProjectExclusionExecutor executor;
  std::optional<SpotlightResult<void>> answer;
  const auto set = [&](bool excluded, const std::string& path) {
    executor.setExcluded(excluded, path, [&](SpotlightResult<void> result) { answer = result; });
    return answer.value();
  };
  EXPECT_EQ(set(true, "~"), std::unexpected(SpotlightError{Error::invalidProjectRoot}));
  EXPECT_EQ(set(true, (t.home / "Projects/alpha").string()), std::unexpected(SpotlightError{Error::unavailable}));
}

}  // namespace
}  // namespace velmora::mac
