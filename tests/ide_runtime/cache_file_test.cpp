// The cache writer against what a hostile neighbour can put in the cache's directory: links
// at the temporary names a writer could pick, and links, directories, FIFOs and devices at the
// cache path itself.

#include "ide_runtime/cache_file.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// Expects the write to `target` to be refused and `target` to stay the entry it was.
void expect_refused(const fs::path& target) {
  struct stat before {};
  ASSERT_EQ(::lstat(target.c_str(), &before), 0);
  const auto written = replace_cache_file(target, "{}");
  ASSERT_FALSE(written) << target;
  EXPECT_EQ(written.error().text(),
            fmt::format("refusing to replace cache file `{}`: it is not a regular file", target.string()));
  struct stat after {};
  ASSERT_EQ(::lstat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << target;
  EXPECT_EQ(after.st_mode, before.st_mode) << target;
  EXPECT_EQ(after.st_rdev, before.st_rdev) << target;
}

TEST(CacheFile, LinksAtTheTemporaryNamesAreNeverFollowed) {
  TempDir dir;
  write_file(dir / "victim", "victim bytes");
  fs::create_directory(dir / "elsewhere");
  // The one name a writer of this process could pick if the name were predictable: as a link
  // to a file for one cache, and as a dangling link for the other.
  const std::string pid = std::to_string(::getpid());
  const std::string to_victim = fmt::format(".cache.json.{}.tmp", pid);
  const std::string dangling = fmt::format(".other.json.{}.tmp", pid);
  fs::create_symlink(dir / "victim", dir / to_victim);
  fs::create_symlink(dir / "elsewhere" / "created", dir / dangling);

  for (const std::string_view text : {"first", "second"}) {
    for (const char* name : {"cache.json", "other.json"}) {
      const auto written = replace_cache_file(dir / name, text);
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(read_file(dir / name), text);
      EXPECT_FALSE(fs::is_symlink(dir / name));
    }
  }
  EXPECT_EQ(read_file(dir / "victim"), "victim bytes");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"cache.json", "other.json", "elsewhere", "victim", to_victim, dangling}));
}

TEST(CacheFile, OnlyARegularFileIsReplaced) {
  TempDir dir;
  write_file(dir / "victim", "victim bytes");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "absent", dir / "dangling-link");
  for (const char* name : {"fifo", "directory", "link", "dangling-link"}) expect_refused(dir / name);
  EXPECT_EQ(read_file(dir / "victim"), "victim bytes");
  // No temporary entry stays, and nothing was created through the dangling link.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"victim", "fifo", "directory", "link", "dangling-link"}));
}

TEST(CacheFile, ADeviceNodeIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempDir dir;
  // The device of /dev/null, made in the temporary directory.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  expect_refused(dir / "null");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"null"});
}

}  // namespace
}  // namespace velmora::ide_runtime
