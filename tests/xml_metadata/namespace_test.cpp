#include <gtest/gtest.h>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::xml_metadata {
namespace {

// Namespace declarations are not attributes, but they decide the namespace an element or a
// prefixed attribute is in: the nearest declaration of its prefix, the default for none.
TEST(XmlNamespaces, NamesResolveToTheNearestDeclaration) {
  auto document = parse(
                      "<a xmlns=\"urn:default\" xmlns:p=\"urn:p\"><p:b p:x=\"1\" y=\"2\"><c xmlns=\"\"/><p:d "
                      "xmlns:p=\"urn:inner\" xml:lang=\"en\"/></p:b><e/></a>")
                      .value();
  auto a = document.root_element();
  EXPECT_EQ(a.namespace_uri(), "urn:default");
  EXPECT_TRUE(a.attributes().empty());
  auto b = *a.first_child_element("b");
  EXPECT_EQ(b.namespace_uri(), "urn:p");
  ASSERT_EQ(b.attributes().size(), 2u);
  EXPECT_EQ(b.attribute_namespace_uri(b.attributes()[0]), "urn:p");
  EXPECT_EQ(b.attribute_namespace_uri(b.attributes()[1]), "");
  EXPECT_EQ(b.first_child_element("c")->namespace_uri(), "");
  auto d = *b.first_child_element("d");
  EXPECT_EQ(d.namespace_uri(), "urn:inner");
  EXPECT_EQ(d.attribute_namespace_uri(d.attributes()[0]), "http://www.w3.org/XML/1998/namespace");
  EXPECT_EQ(a.first_child_element("e")->namespace_uri(), "urn:default");
  EXPECT_EQ(parse("<plain/>").value().root_element().namespace_uri(), "");
}

}  // namespace
}  // namespace velmora::xml_metadata
