#include "ide_runtime/xml_child_value.hpp"

#include <gtest/gtest.h>

namespace velmora::ide_runtime {
namespace {

TEST(ChildValue, TakesTheFirstChildOfThatNameOnly) {
  const auto doc = xml_metadata::parse(
      R"(<jdk><name value=" corretto-17 "/><homePath value="  "/><homePath value="/jdk"/><other/></jdk>)");
  ASSERT_TRUE(doc);
  const auto root = doc->root_element();
  EXPECT_EQ(child_value(root, "name"), "corretto-17");
  EXPECT_EQ(child_value(root, "homePath"), std::nullopt);
  EXPECT_EQ(child_value(root, "other"), std::nullopt);
  EXPECT_EQ(child_value(root, "Name"), std::nullopt);
}

}  // namespace
}  // namespace velmora::ide_runtime
