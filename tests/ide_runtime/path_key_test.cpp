#include <filesystem>

#include <gtest/gtest.h>

#include "ide_runtime/path_key.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

TEST(PathKey, LowerCasesTheDisplayFormOnly) {
  EXPECT_EQ(path_key("/Users/ME/Ünïcode/../X/"), "/users/me/ünïcode/../x/");
  EXPECT_EQ(path_key(std::string("/a/\xff") + "B"),
            "/a/\xef\xbf\xbd"
            "b");
  EXPECT_TRUE(same_path("/A/B", "/a/b"));
  EXPECT_FALSE(same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path("/apps/ide.app", "/apps/./ide.app"));
}

TEST(PathKey, NormalizesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"},  {"/..", "/"},         {"../x", "x"},     {"", ""},
      {"a/./b//c/", "a/b/c"}, {"./a/../../b", "b"}, {"/a/b/..", "/a"}, {"//a", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_lexically(in).native(), out) << in;
}

TEST(PathKey, ContainmentIsLexicalAndCaseInsensitive) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  const Case cases[] = {
      {"/Users/me/Projects/app/../other", "/users/me/projects", true},
      {"/users/me/projects", "/users/me/projects", false},
      {"/users/me/projects2", "/users/me/projects", false},
      {"/x/y", "/x/y/", false},
      {"/a/bc", "/a/b", false},
      {"/", "/", true},
      {"/anything", "/", true},
      {"/a/b/c", "/a/b/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_under(c.path, c.root), c.under) << c.path << " under " << c.root;
}

TEST(PathKey, ChildValueTakesTheFirstChildOfThatNameOnly) {
  const auto doc = xml_metadata::parse(
      R"(<jdk><name value=" corretto-17 "/><homePath value="  "/><homePath value="/jdk"/><other/></jdk>)");
  ASSERT_TRUE(doc);
  const auto root = doc->root_element();
  EXPECT_EQ(child_value(root, "name"), "corretto-17");
  EXPECT_EQ(child_value(root, "homePath"), std::nullopt);
  EXPECT_EQ(child_value(root, "other"), std::nullopt);
  EXPECT_EQ(child_value(root, "Name"), std::nullopt);
}

TEST(PathKey, AppBundleIsARealDirectoryWithTheAppExtension) {
  testing::TempDir dir;
  fs::create_directories(dir / "Tool.APP");
  fs::create_directories(dir / "Real.app");
  fs::create_directories(dir / ".app");
  fs::create_symlink(dir / "Real.app", dir / "Link.app");
  testing::write_file(dir / "File.app", "");
  EXPECT_TRUE(is_app_bundle(dir / "Tool.APP"));
  EXPECT_TRUE(is_app_bundle(dir / "Real.app/"));
  EXPECT_FALSE(is_app_bundle(dir / "Link.app"));
  EXPECT_FALSE(is_app_bundle(dir / "File.app"));
  EXPECT_FALSE(is_app_bundle(dir / ".app"));
  EXPECT_FALSE(is_app_bundle(dir / "Missing.app"));
}

TEST(PathKey, SmallHelpers) {
  std::vector<std::string> list{"x"};
  push_unique_string(list, "X");
  push_unique_string(list, "x");
  EXPECT_EQ(list, (std::vector<std::string>{"x", "X"}));
  EXPECT_EQ(path_id("ide", "/Applications/A.app"), "ide:/Applications/A.app");
  EXPECT_GT(unix_time_millis(), 1'600'000'000'000u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add(1, 5), 6u);
}

}  // namespace
}  // namespace velmora::ide_runtime
