#include "text/hex.hpp"

#include <string_view>

namespace velmora::text {
namespace {

TEST(IsUuid, GroupsOfHexDigitsInEitherCase) {
  EXPECT_TRUE(is_uuid("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));
  EXPECT_TRUE(is_uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  for (const std::string_view bad : {
           "",
           "3f2504e0-4f89-11d3-9a0c-0305e82c330",    // short last group
           "3f2504e0-4f89-11d3-9a0c-0305e82c33011",  // long last group
           "3f2504e04f89-11d3-9a0c-0305e82c3301-",   // hyphen moved
           "3f2504e0-4f89-11d3-9a0c-0305e82c330g",
           "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
           " 3f2504e0-4f89-11d3-9a0c-0305e82c3301",
       }) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::text
