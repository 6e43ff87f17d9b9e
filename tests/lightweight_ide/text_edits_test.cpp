/*
 * Checks the edits made directly on XML text: adding a child element, removing an element, small
 * splices and the emptiness test. Most element positions come from parsing the input, and the
 * edits then work on the raw string at those byte offsets. Results are compared as whole strings,
 * so indentation and line endings count as much as markup.
 */
#include "lightweight_ide/text_edits.hpp"

#include <gtest/gtest.h>

#include "lightweight_ide/profile_xml.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {
namespace {

// The byte range of the first element with this local name.
xml_metadata::SourceRange range_of(const std::string& text, std::string_view name) {
  auto document = xml_metadata::parse(text);
  EXPECT_TRUE(document) << document.error().text();
  for (auto node : document->root().descendants()) {
    if (node.has_local_name(name)) return node.range();
  }
  // ADD_FAILURE does not stop the test, so the caller goes on with the empty range returned below.
  ADD_FAILURE() << "no " << name;
  return {};
}

TEST(LightweightIdeTextEdits, InsertChildKeepsTheLayout) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string child = R"(<option name="EDITOR_TAB_LIMIT" value="0" />)";
  // The child sits two spaces deeper than the component, and the closing tag ends up on its own
  // line at the component's indent. In the last case the CRLF and tab before the closing tag stay,
  // and two spaces, the child, a plain LF and a tab go in after them.
  const std::vector<Case> cases = {
      {"self-closing, indented by two", "<application>\n  <component name=\"UISettings\"  />\n</application>\n",
       "<application>\n  <component name=\"UISettings\">\n    " + child + "\n  </component>\n</application>\n"},
      {"one line with a child",
       "<application>\n  <component name=\"UISettings\"><option name=\"A\" /></component>\n</application>\n",
       "<application>\n  <component name=\"UISettings\"><option name=\"A\" />\n    " + child +
           "\n  </component>\n</application>\n"},
      {"closing tag on its own line",
       "<application>\n\t<component name=\"UISettings\">\r\n\t  <option name=\"A\" "
       "/>\r\n\t</component>\n</application>",
       "<application>\n\t<component name=\"UISettings\">\r\n\t  <option name=\"A\" />\r\n\t  " + child +
           "\n\t</component>\n</application>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = range_of(c.before, "component");
    auto out = insert_child_element(c.before, range.start, range.end, "component", child);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.after);
  }
  // This text is not well-formed, so the range is given by hand. The end tag merely starts with
  // the right name and must not be accepted as the closing tag.
  std::string unclosed = "<component name=\"UISettings\"></componentx>";
  EXPECT_EQ(insert_child_element(unclosed, 0, unclosed.size(), "component", child).error().text(),
            "Lightweight IDE XML has no closing </component> tag");
}

TEST(LightweightIdeTextEdits, RemovalTakesTheLineOnlyWhenTheElementIsAlone) {
  const std::string alone = "<a>\n  <b x=\"1\" />\n  <!-- c -->\n</a>\n";
  auto range = range_of(alone, "b");
  EXPECT_EQ(remove_element_preserving_layout(alone, range.start, range.end), "<a>\n  <!-- c -->\n</a>\n");
  // Here d shares the line, so only the bytes of b go, and the indent and line break stay for d.
  const std::string shared = "<a>\n  <b x=\"1\" /><d />\n</a>";
  range = range_of(shared, "b");
  EXPECT_EQ(remove_element_preserving_layout(shared, range.start, range.end), "<a>\n  <d />\n</a>");
  const std::string last = "<a><b /></a>";
  range = range_of(last, "a");
  EXPECT_EQ(remove_element_preserving_layout(last, range.start, range.end), "");
}

TEST(LightweightIdeTextEdits, SmallSplices) {
  EXPECT_EQ(line_indent("x\n \t <a/>", 5), " \t ");
  // The indent is taken only up to the offset, so offset 0 gives nothing although the line starts
  // with spaces.
  EXPECT_EQ(line_indent("  <a/>", 0), "");
  // The end offset is exclusive: 1 to 3 covers "bc".
  EXPECT_EQ(replace_range("abcdef", 1, 3, "XY"), "aXYdef");
  EXPECT_EQ(insert_at("abc", 0, "<"), "<abc");
  EXPECT_EQ(insert_at("abc", 3, ">"), "abc>");
}

TEST(LightweightIdeTextEdits, SemanticEmptiness) {
  auto empty = xml_metadata::parse("<c>\n  \t</c>");
  // Whitespace alone counts as empty, but a comment is content.
  auto marker = xml_metadata::parse("<c><!-- velmora:lightweight-ide:00 --></c>");
  ASSERT_TRUE(empty && marker);
  EXPECT_TRUE(node_is_semantically_empty(empty->root_element()));
  EXPECT_FALSE(node_is_semantically_empty(marker->root_element()));
}

}  // namespace
}  // namespace velmora::lightweight_ide
