// The user defaults store: every kind of value survives a reload with its type, and the
// platform's Boolean reading.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/user_defaults.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using V = UserDefaults::Value;

TEST(UserDefaults, KeepsEveryKindWithItsTypeAcrossAReload) {
  testing::TempDir dir;
  const auto file = dir.path() / "Library/Preferences/com.dunmere.velmora.json";
  {
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.set("b", true));
    defaults.set("i", V(std::int64_t{3}));
    defaults.set("d", V(0.5));
    defaults.set("s", "text");
    defaults.set("l", V(std::vector<std::string>{"a", "b"}));
    defaults.set("data", V(UserDefaults::Data{std::string("\x00\xff[]", 4)}));
    defaults.set("dict", V(UserDefaults::Dictionary{{"k", std::string("v")}, {"n", std::int64_t{1}}}));
    defaults.set("gone", true);
    defaults.remove("gone");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const UserDefaults reloaded(file);
  EXPECT_EQ(reloaded.object("b"), V(true));
  EXPECT_EQ(reloaded.object("i"), V(std::int64_t{3}));
  EXPECT_EQ(reloaded.object("d"), V(0.5));
  EXPECT_EQ(reloaded.object("s"), V(std::string("text")));
  EXPECT_EQ(reloaded.object("l"), V(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reloaded.object("data"), V(UserDefaults::Data{std::string("\x00\xff[]", 4)}));
  EXPECT_EQ(reloaded.object("dict"), V(UserDefaults::Dictionary{{"k", std::string("v")}, {"n", std::int64_t{1}}}));
  EXPECT_FALSE(reloaded.object("gone"));

  EXPECT_TRUE(reloaded.boolForKey("b"));
  EXPECT_TRUE(reloaded.boolForKey("i"));
  EXPECT_TRUE(reloaded.boolForKey("s"));  // "text" begins with a "t"
  EXPECT_FALSE(reloaded.boolForKey("l"));
  EXPECT_FALSE(reloaded.boolForKey("missing"));
  UserDefaults texts(dir.path() / "other.json");
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{
           {" YES", true}, {"true", true}, {"7", true}, {"no", false}, {"0", false}, {"", false}}) {
    texts.set("t", V(text));
    EXPECT_EQ(texts.boolForKey("t"), value) << text;
  }
}

}  // namespace
}  // namespace velmora::mac
