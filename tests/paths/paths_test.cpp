/*
 * Pins down the path rules on plain strings: a path is split into components, and rendering,
 * parent, file name and prefix tests follow that split. Repeated and trailing slashes and inner
 * single dots vanish in it, while a leading single dot and double dots stay. Only resolving takes
 * double dots away.
 */
#include "paths/paths.hpp"
#include "paths/display.hpp"

namespace velmora::paths {
namespace {

TEST(Paths, RendersComponentsUnderTheNormalisation) {
  struct Case {
    std::string in, rendered;
  };
  const std::vector<Case> cases = {
      {"", ""},         {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"./a/.", "./a"}, {"a/../b", "a/../b"}, {"/..", "/.."},      {"a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(components(c.in)), c.rendered) << c.in;
  EXPECT_EQ(components("./x").front().kind, ComponentKind::current);
  EXPECT_EQ(components("/a/..").back().kind, ComponentKind::parent);
}

TEST(Paths, ResolvingDotsNeverClimbsAboveTheStart) {
  struct Case {
    std::string in, resolved;
  };
  // A double dot with nothing left to remove is dropped: "/a/../../b/.." goes from a to the root,
  // stays there, enters b and ends at "/".
  const std::vector<Case> cases = {
      {"/a/./b/../c/", "/a/c"}, {"/../a", "/a"}, {"/a/b/../..", "/"}, {"../a/./b", "a/b"},
      {"./a/..", ""},           {"", ""},        {"//a//b", "/a/b"},  {"/a/../../b/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_dots(c.in), c.resolved) << c.in;
}

TEST(Paths, ParentFollowsComponentsAndTheRootHasNone) {
  EXPECT_EQ(parent("/a/b/"), "/a");
  EXPECT_EQ(parent("/a/b/."), "/a");
  EXPECT_EQ(parent("/a"), "/");
  EXPECT_EQ(parent("a"), "");
  // The last component is the double dot itself, so it is cut off rather than followed, which
  // leaves "/a".
  EXPECT_EQ(parent("/a/.."), "/a");
  EXPECT_EQ(parent("/"), std::nullopt);
  EXPECT_EQ(parent("//"), std::nullopt);
  EXPECT_EQ(parent(""), std::nullopt);
}

TEST(Paths, FileNameIsAnOrdinaryLastComponent) {
  EXPECT_EQ(file_name("/a/b/"), "b");
  EXPECT_EQ(file_name("/a/b/."), "b");
  EXPECT_EQ(file_name("/a/.."), std::nullopt);
  EXPECT_EQ(file_name("/"), std::nullopt);
  EXPECT_EQ(file_name("."), std::nullopt);
}

TEST(Paths, NormalisedAbsolutePaths) {
  for (const char* good : {"/", "/a", "//a//b/", "/a/./b/"}) EXPECT_TRUE(is_normalized_absolute(good)) << good;
  for (const char* bad : {"", "a/b", "./a", "/a/../b", "/.."}) EXPECT_FALSE(is_normalized_absolute(bad)) << bad;
}

TEST(Paths, StripPrefixIsComponentWise) {
  const auto rest = strip_prefix("/root//sub/./f", "/root/");
  ASSERT_TRUE(rest);
  EXPECT_EQ(render(*rest), "sub/f");
  EXPECT_EQ(strip_prefix("/rootx/f", "/root"), std::nullopt);
  EXPECT_EQ(strip_prefix("root/f", "/root"), std::nullopt);
  // An equal path gives an empty remainder, which differs from the nullopt of a path outside the
  // prefix.
  EXPECT_TRUE(strip_prefix("/root", "/root")->empty());
  EXPECT_EQ(strip_prefix("/root", "/root/x"), std::nullopt);
}

TEST(Paths, DisplayShowsInvalidBytesAsReplacementCharacters) {
  EXPECT_EQ(display("/Users/me/Ünïcode/"), "/Users/me/Ünïcode/");
  // The literals are split because a hex escape would take the following b as another digit.
  EXPECT_EQ(display(std::string("/a/\xff") + "b"),
            "/a/\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace velmora::paths
