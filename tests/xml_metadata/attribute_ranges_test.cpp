#include <gtest/gtest.h>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::xml_metadata {
namespace {

// Attribute ranges are raw byte offsets of the input: references and line ends are not normalised.
TEST(XmlAttributeRanges, CoverTheRawAttributeAndItsValue) {
  const std::string text = "<a\r\n  x = '1&amp;\r\n2'\ty=\"\"/>";
  auto document = parse(text);
  ASSERT_TRUE(document) << document.error().text();
  auto attributes = document->root_element().attributes();
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(text.substr(attributes[0].range.start, attributes[0].range.size()), "x = '1&amp;\r\n2'");
  EXPECT_EQ(text.substr(attributes[0].value_range.start, attributes[0].value_range.size()), "1&amp;\r\n2");
  EXPECT_EQ(attributes[0].value, "1& 2");
  EXPECT_EQ(text.substr(attributes[1].range.start, attributes[1].range.size()), "y=\"\"");
  EXPECT_EQ(attributes[1].value_range.size(), 0u);
}

}  // namespace
}  // namespace velmora::xml_metadata
