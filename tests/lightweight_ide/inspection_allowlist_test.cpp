/*
 * Checks the fixed list of approved inspections, both the lookup by id and the XML template stored
 * with each entry. The templates are parsed to show that id and content belong together.
 */
#include "lightweight_ide/inspection_allowlist.hpp"

#include <gtest/gtest.h>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::lightweight_ide {
namespace {

TEST(LightweightIdeInspectionAllowlist, OnlyTheExactIdsAreApproved) {
  for (std::string_view id : {"Finalize", "FinalMethod", "Eslint", "AbstractMethodOverridesAbstractMethod",
                              "ProblematicVarargsMethodOverride"}) {
    EXPECT_TRUE(lightweight_inspection_is_allowlisted(id)) << id;
  }
  // Near misses in case, length and trailing space, along with the empty string, must fail: the
  // lookup compares whole ids and does not normalize them.
  for (std::string_view id : {"finalize", "FINALMETHOD", "Final", "Eslin", "", "Finalize ", "ZZZ"}) {
    EXPECT_FALSE(lightweight_inspection_is_allowlisted(id)) << id;
  }
}

TEST(LightweightIdeInspectionAllowlist, EveryTemplateIsOneInspectionToolOfItsId) {
  ASSERT_EQ(lightweight_inspection_allowlist().size(), 13u);
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    auto parsed = xml_metadata::parse(inspection.inspection_template);
    ASSERT_TRUE(parsed) << inspection.id;
    auto tool = parsed->root_element();
    EXPECT_EQ(tool.tag_name(), "inspection_tool");
    EXPECT_EQ(tool.attribute("class"), inspection.id);
    // The root element has to end where the template ends, so no trailing newline or other text
    // may follow it.
    EXPECT_EQ(tool.range().end, inspection.inspection_template.size()) << inspection.id;
  }
  // The positions are fixed here, so adding or reordering entries means adjusting these indexes
  // and the count above.
  EXPECT_EQ(lightweight_inspection_allowlist()[5].inspection_template,
            "<inspection_tool class=\"Finalize\" enabled=\"true\" level=\"WARNING\" enabled_by_default=\"true\">\n"
            "  <option name=\"ignoreTrivialFinalizers\" value=\"true\" />\n"
            "</inspection_tool>");
  EXPECT_NE(lightweight_inspection_allowlist()[2].inspection_template.find(
                "\n  <option name=\"excludeClassNames\" value=\"\" />\n"),
            std::string_view::npos);
}

}  // namespace
}  // namespace velmora::lightweight_ide
