// The logo render cache on real files: the cached name from the logo's resolved path, size and
// modification time, the 5 MiB bounds, and a cached file that leads out of the cache folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/mac_test_support.hpp"
#include "workspace_client/logo_render_cache.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

void setModified(const fs::path& path, long seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LogoRenderCache, NamesFollowTheFileAndOnlyASafeRenderingInsideTheCacheIsUsed) {
  testing::TempDir dir;
  const auto base = fs::canonical(dir.path());
  const auto logo = base / "logos/a.svg";
  testing::writeFile(logo, "<svg/>");
  setModified(logo, 1700000000, 5);
  const auto name = LogoRenderCache::expectedNormalizedLogoFileName(logo.string());
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("logo-v2-[0-9a-f]{16}\\.png"))) << *name;
  EXPECT_EQ(LogoRenderCache::expectedNormalizedLogoFileName((base / "logos/../logos/a.svg").string()), name);
  setModified(logo, 1700000000, 6);
  const auto edited = LogoRenderCache::expectedNormalizedLogoFileName(logo.string());
  EXPECT_NE(edited, name);
  EXPECT_FALSE(LogoRenderCache::expectedNormalizedLogoFileName((base / "logos").string()));
  EXPECT_FALSE(LogoRenderCache::expectedNormalizedLogoFileName((base / "missing.svg").string()));
  testing::writeFile(base / "big.png", std::string(LogoRenderCache::maximumBytes, 'x'));
  EXPECT_TRUE(LogoRenderCache::expectedNormalizedLogoFileName((base / "big.png").string()));
  testing::writeFile(base / "bigger.png", std::string(LogoRenderCache::maximumBytes + 1, 'x'));
  EXPECT_FALSE(LogoRenderCache::expectedNormalizedLogoFileName((base / "bigger.png").string()));

  const auto cache = base / "Caches/LogoRenderCache";
  fs::create_directories(cache);
  EXPECT_FALSE(LogoRenderCache::cachedNormalizedLogoPath(logo.string(), cache.string()));
  testing::writeFile(cache / *edited, "");  // an empty rendering is accepted
  EXPECT_EQ(LogoRenderCache::cachedNormalizedLogoPath(logo.string(), cache.string()), (cache / *edited).string());
  // Through a link to the cache folder it is still found.
  fs::create_directory_symlink(cache, base / "cache-link");
  EXPECT_EQ(LogoRenderCache::cachedNormalizedLogoPath(logo.string(), (base / "cache-link").string()),
            (cache / *edited).string());
  // A cached entry that is a link out of the folder is not used.
  fs::remove(cache / *edited);
  testing::writeFile(base / "outside.png", "");
  fs::create_symlink(base / "outside.png", cache / *edited);
  EXPECT_FALSE(LogoRenderCache::cachedNormalizedLogoPath(logo.string(), cache.string()));
  // Nor one past 5 MiB.
  fs::remove(cache / *edited);
  testing::writeFile(cache / *edited, std::string(LogoRenderCache::maximumBytes + 1, 'x'));
  EXPECT_FALSE(LogoRenderCache::cachedNormalizedLogoPath(logo.string(), cache.string()));
}

}  // namespace
}  // namespace velmora::mac
