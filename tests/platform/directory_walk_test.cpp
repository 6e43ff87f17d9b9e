/*
 * Builds small trees in a temporary directory and checks what a two-level walk of them returns.
 * One test compares the full set of entries, where links are reported but not entered; the other
 * checks how the walk answers for a root that is a link, is missing or is empty. A helper takes
 * the errno out of a failed result so that it can be compared directly.
 */
#include "platform/directory_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryWalk, ListsTwoLevelsWithoutFollowingLinks) {
  const testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a/b");
  fs::create_directories(dir / "outside");
  testing::write_file(root / "top.txt", "x");
  testing::write_file(root / "a/inner.txt", "x");
  testing::write_file(root / "a/b/deep.txt", "x");
  testing::write_file(dir / "outside/hidden.txt", "x");
  fs::create_directory_symlink(dir / "outside", root / "dir-link");
  fs::create_symlink(root / "top.txt", root / "a/file-link");

  const auto walked = walk_two_levels(root);
  ASSERT_TRUE(walked);
  // (path, name, regular, directory)
  using Row = std::tuple<fs::path, std::string, bool, bool>;
  std::vector<Row> rows;
  for (const WalkedEntry& e : *walked) rows.emplace_back(e.path, e.name, e.regular, e.directory);
  // The first level comes first; order within a directory is the listing's own.
  const auto first_level =
      std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return std::get<0>(r).parent_path() == root; });
  ASSERT_EQ(first_level, 3);
  // Needs the walk's own order, so it has to run before the sort below.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<0>(rows[i]).parent_path(), root);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<Row>{
                      {root / "a", "a", false, true},
                      {root / "a/b", "b", false, true},
                      {root / "a/file-link", "file-link", false, false},
                      {root / "a/inner.txt", "inner.txt", true, false},
                      {root / "dir-link", "dir-link", false, false},
                      {root / "top.txt", "top.txt", true, false},
                  }));
}

// Gives nullopt for a successful walk, for an error that is not Io and for an Io error without an
// errno; a comparison with a number then fails in each of these cases.
std::optional<int> error_number(const Result<std::vector<WalkedEntry>>& walked) {
  if (walked) return std::nullopt;
  const auto* io = walked.error().as<VelmoraError::Io>();
  return io ? io->error.os_errno : std::nullopt;
}

TEST(DirectoryWalk, FailsOnALinkOrAMissingRoot) {
  const testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // A link is refused, never followed (with O_DIRECTORY the kernel answers ENOTDIR).
  EXPECT_THAT(error_number(walk_two_levels(dir / "link")), ::testing::Optional(::testing::AnyOf(ENOTDIR, ELOOP)));
  EXPECT_EQ(error_number(walk_two_levels(dir / "missing")), ENOENT);
  EXPECT_TRUE(walk_two_levels(dir / "real").value().empty());
}

}  // namespace
}  // namespace velmora::platform
