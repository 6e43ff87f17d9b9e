#include "process_scan/path_key.hpp"

#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

TEST(NormalizedPathKey, DropsTrailingSeparatorsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"//", "/"},
      {"\\", "\\"},
      {"/Users/me/proj/", "/Users/me/proj"},
      {"/Users/me/proj\\", "/Users/me/proj"},
      {"/a/b/\\/", "/a/b"},
      {"/a//b/./../c", "/a//b/./../c"},
      {"/Proj", "/Proj"},
      {"/p/\xff/", "/p/\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(normalized_path_key(path), key) << path;
}

TEST(CanonicalPathKey, ResolvesLinksAndKeepsUnresolvablePaths) {
  testing::TempDir dir;
  const auto real = std::filesystem::canonical(dir.path()) / "root";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, dir / "link");

  EXPECT_EQ(canonical_path_key(dir / "link"), real.string());
  EXPECT_EQ(canonical_path_key(dir / "link" / "sub" / ".." / ""), real.string());
  EXPECT_EQ(canonical_path_key(real), canonical_path_key(dir / "link/"));
  // Letter case is kept: another spelling is another key unless the file system maps it.
  EXPECT_NE(canonical_path_key(dir / "ROOT"), canonical_path_key(real));
  // A path that does not exist is used as given.
  EXPECT_EQ(canonical_path_key(dir / "missing" / ".." / "x/"), (dir / "missing" / ".." / "x").string());
}

}  // namespace
}  // namespace velmora::process_scan
