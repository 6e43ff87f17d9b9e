#include <filesystem>

#include <gtest/gtest.h>

#include "ide_runtime/case_insensitive_path.hpp"

namespace velmora::ide_runtime {
namespace {

TEST(CaseInsensitivePath, LowerCasesTheDisplayFormOnly) {
  EXPECT_EQ(path_key("/Users/ME/Ünïcode/../X/"), "/users/me/ünïcode/../x/");
  EXPECT_EQ(path_key(std::string("/a/\xff") + "B"),
            "/a/\xef\xbf\xbd"
            "b");
  EXPECT_TRUE(same_path("/A/B", "/a/b"));
  EXPECT_FALSE(same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path("/apps/ide.app", "/apps/./ide.app"));
}

TEST(CaseInsensitivePath, NormalizesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"},  {"/..", "/"},         {"../x", "x"},     {"", ""},
      {"a/./b//c/", "a/b/c"}, {"./a/../../b", "b"}, {"/a/b/..", "/a"}, {"//a", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_lexically(in).native(), out) << in;
}

TEST(CaseInsensitivePath, ContainmentIsLexicalAndCaseInsensitive) {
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

}  // namespace
}  // namespace velmora::ide_runtime
