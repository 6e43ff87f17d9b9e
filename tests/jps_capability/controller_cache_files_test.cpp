/*
 * Checks which files and directories the controller cache helpers accept, and with what error they
 * refuse the rest. Each refusal is set up by changing one property of an entry, such as its size
 * bound, mode, link count or being a link, so the expected text belongs to that property alone.
 */
#include "jps_capability/controller_cache_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsControllerCacheFiles, PrivateFilesAreReadWithinTheirBound) {
  testing::TempDir dir;
  const fs::path file = dir / "manifest.json";
  testing::write_file(file, "0123456789", 0600);
  // The bound is inclusive: ten bytes pass with a bound of 10 and are refused with 9.
  EXPECT_EQ(read_private_controller_cache_file(file, "controller cache manifest", 10).value_or(""), "0123456789");
  const auto over = read_private_controller_cache_file(file, "controller cache manifest", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), fmt::format("controller cache manifest `{}` exceeds its safety bound", file.string()));

  // A symbolic link already fails at opening, hence a different message from the identity check
  // below.
  fs::create_symlink(file, dir / "link.json");
  const auto linked = read_private_controller_cache_file(dir / "link.json", "cached controller class", 100);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text().starts_with(
      fmt::format("cannot open cached controller class `{}`: ", (dir / "link.json").string())));

  const std::string refused = fmt::format(
      "cached controller class `{}` must be one owner-only mode 600 regular non-symlink file with stable "
      "identity",
      file.string());
  ::chmod(file.c_str(), 0644);
  auto loose = read_private_controller_cache_file(file, "cached controller class", 100);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().text(), refused);
  ::chmod(file.c_str(), 0600);
  // The mode is back at 600 here, so the second name for the same file is what causes the refusal.
  fs::create_hard_link(file, dir / "second");
  auto linked_twice = read_private_controller_cache_file(file, "cached controller class", 100);
  ASSERT_FALSE(linked_twice);
  EXPECT_EQ(linked_twice.error().text(), refused);
}

TEST(HeadlessJpsControllerCacheFiles, CacheDirectoriesMustBeOwnerOnlyRealDirectories) {
  testing::TempDir dir;
  fs::create_directory(dir / "cache");
  ::chmod((dir / "cache").c_str(), 0700);
  EXPECT_TRUE(validate_controller_cache_directory(dir / "cache"));
  fs::create_directory_symlink(dir / "cache", dir / "link");
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  // "link" points at a directory that has just passed, so it is refused for being a link; "open"
  // is a real directory with too wide a mode.
  for (const char* name : {"link", "open"}) {
    const auto refused = validate_controller_cache_directory(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(),
              fmt::format("controller cache `{}` must be an owner-only mode 700 non-symlink directory",
                          (dir / name).string()));
  }
  EXPECT_TRUE(validate_controller_cache_directory(dir / "absent")
                  .error()
                  .text()
                  .starts_with(fmt::format("cannot inspect controller cache `{}`: ", (dir / "absent").string())));
}

}  // namespace
}  // namespace velmora::headless_jps
