#include "jps_state/path_root_index.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps::path_root_index {
namespace {

TEST(HeadlessJpsPathRootIndex, ComponentOrderAndPrefix) {
  // By components, not bytes: "/a/b/z" sorts before "/a/b-c" though "/" is a larger byte than "-".
  EXPECT_TRUE(component_less("/a/b", "/a/b/c"));
  EXPECT_TRUE(component_less("/a/b/c", "/a/c"));
  EXPECT_TRUE(component_less("/a/b/z", "/a/b-c"));
  EXPECT_FALSE(component_less("/a/b", "/a/b"));
  EXPECT_FALSE(component_less("/a//b/./", "/a/b"));
  EXPECT_FALSE(component_less("/a/b", "/a//b/./"));
  EXPECT_TRUE(component_less("a", "/a") != component_less("/a", "a"));  // the root is a component

  EXPECT_TRUE(lies_under_or_equals("/p/a/b", "/p/a"));
  EXPECT_TRUE(lies_under_or_equals("/p/a", "/p/a/"));
  EXPECT_TRUE(lies_under_or_equals("/p/./a/x", "/p//a"));
  EXPECT_FALSE(lies_under_or_equals("/p/ab", "/p/a"));
  EXPECT_FALSE(lies_under_or_equals("/p", "/p/a"));
  EXPECT_FALSE(lies_under_or_equals("p/a", "/p"));
  EXPECT_TRUE(lies_under_or_equals("/anything", "/"));

  const auto index = PathRootIndex::from({"/p/a/b", "/p/a", "/q", "/p/ab"});
  EXPECT_EQ(index.roots(), (std::vector<std::filesystem::path>{"/p/a", "/p/ab", "/q"}));
  EXPECT_TRUE(index.intersects("/p"));
  EXPECT_TRUE(index.intersects("/p/a/x"));
  EXPECT_FALSE(index.intersects("/p/b"));
}

TEST(HeadlessJpsPathRootIndex, PlainPathsCompareAsTheirComponents) {
  // Plain absolute paths take a byte-wise shortcut; a trailing "/." sends the same path through
  // the component walk, and both must agree on every pair.
  const std::vector<std::string> paths = {"/a",     "/ab",    "/a/b",  "/a/b/c",   "/a/bc",     "/a/b-",
                                          "/a/b c", "/a/b/-", "/a/b!", "/a/b\xff", "/a/b/\x01", "/b"};
  for (const std::string& x : paths) {
    for (const std::string& y : paths) {
      EXPECT_EQ(component_less(x, y), component_less(x + "/.", y)) << x << " < " << y;
      EXPECT_EQ(component_less(x, y), component_less(x, y + "/.")) << x << " < " << y;
      EXPECT_EQ(lies_under_or_equals(x, y), lies_under_or_equals(x + "/.", y)) << x << " under " << y;
      EXPECT_EQ(lies_under_or_equals(x, y), lies_under_or_equals(x, y + "/.")) << x << " under " << y;
    }
  }
}

}  // namespace
}  // namespace velmora::headless_jps::path_root_index
