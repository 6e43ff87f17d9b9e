// The west panel patch: lexical points, recognition of unpatched, managed and earlier-CR sources,
// and enable/disable renders that give every byte back.

#include "theme/minimal_west_panel.hpp"

#include "theme/west_panel_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::theme::minimal_west_panel {
namespace {

using testing::replace_all;
using testing::source;


// Takes any result type with an error text, and gives "(ok)" when a source that should be refused
// is accepted.
std::string error_of(const auto& result) { return result ? std::string("(ok)") : result.error().text(); }

// The sample hides braces in a block comment, a quoted string, a template literal and a line
// comment. None of them may change the depth: only the brace after "a" and the one on the second
// line count, which gives 2 at the end.
TEST(WestPanel, LexicalPoints) {
  const std::string text = "a { b /* { */ 'c{' `d{` // {\n { } é";
  EXPECT_EQ(lexical_point_at(text, 0), (LexicalPoint{0, LexicalState::code}));
  EXPECT_EQ(lexical_point_at(text, text.find("b")), (LexicalPoint{1, LexicalState::code}));
  EXPECT_EQ(lexical_point_at(text, text.find("/*") + 3), (LexicalPoint{1, LexicalState::block_comment}));
  EXPECT_EQ(lexical_point_at(text, text.find("c{")), (LexicalPoint{1, LexicalState::single_quoted}));
  EXPECT_EQ(lexical_point_at(text, text.find("d{")), (LexicalPoint{1, LexicalState::template_literal}));
  EXPECT_EQ(lexical_point_at(text, text.find("// {") + 3), (LexicalPoint{1, LexicalState::line_comment}));
  EXPECT_EQ(lexical_point_at(text, text.find(" }")), (LexicalPoint{2, LexicalState::code}));
  // The last character takes two bytes in UTF-8, so size minus 1 falls between them and is not a
  // valid position.
  EXPECT_EQ(lexical_point_at(text, text.size() - 1).state, LexicalState::invalid);  // inside "é"
  EXPECT_EQ(lexical_point_at(text, text.size() + 1).state, LexicalState::invalid);
  // A closing brace with nothing open makes later positions invalid, so the depth never goes below
  // zero.
  EXPECT_EQ(lexical_point_at("} x", 2).state, LexicalState::invalid);
}

// Covers sources with and without live drag, each with LF and CR LF. Every round goes from clean
// to patched, parses the patched text again, and must come back to the original bytes.
TEST(WestPanel, EnableAndDisableGiveEveryByteBack) {
  for (const bool plain : {false, true}) {
    for (const bool crlf : {false, true}) {
      std::string original = source(plain);
      // A CR LF source gets every inserted block with CR LF.
      if (crlf) original = replace_all(original, "\n", "\r\n");
      const auto clean = parse_west_panel_snapshot(original, std::nullopt);
      ASSERT_TRUE(clean) << clean.error().text();
      EXPECT_FALSE(clean->has_managed_patch);
      EXPECT_EQ(clean->needs_live_drag, plain);
      // The second member of the result tells whether the text changed; disabling a clean source
      // must report no change.
      EXPECT_EQ(render_west_panel_source(*clean, false)->second, false);

      const auto enabled = render_west_panel_source(*clean, true);
      ASSERT_TRUE(enabled) << enabled.error().text();
      EXPECT_TRUE(enabled->second);
      const std::string& patched = enabled->first;
      // The live drag block is added only to the source that lacks live drag; the other one gets
      // the remaining blocks alone.
      EXPECT_EQ(patched.find("VELMORA: BEGIN MINIMAL UI THEME WEST PANEL LIVE DRAG") != std::string::npos, plain);
      if (crlf) {
        EXPECT_NE(patched.find("WEST PANEL SYNC\r\n    syncVelmora"), std::string::npos);
      }
      const auto reparsed = parse_west_panel_snapshot(patched, std::nullopt);
      ASSERT_TRUE(reparsed) << reparsed.error().text();
      EXPECT_TRUE(reparsed->has_managed_patch);
      EXPECT_TRUE(reparsed->patch_current);
      // The clean text is recovered from the patched source itself, since no copy of the original
      // is passed in.
      EXPECT_EQ(reparsed->clean_source, original);
      // Enabling twice must change nothing, or each run would report new work.
      EXPECT_EQ(render_west_panel_source(*reparsed, true)->second, false);
      const auto disabled = render_west_panel_source(*reparsed, false);
      EXPECT_EQ(disabled->first, original);
      EXPECT_TRUE(disabled->second);
    }
  }
}

TEST(WestPanel, EarlierLiveDragFormIsRewritten) {
  const std::string patched = render_west_panel_source(*parse_west_panel_snapshot(source(true), std::nullopt), true)->first;
  // Builds the earlier form by taking the resetDragBar call out of the current patch.
  const std::string earlier = replace_all(patched, "    this.resetDragBar();\n", "");
  const auto snapshot = parse_west_panel_snapshot(earlier, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_TRUE(snapshot->has_managed_patch);
  // Recognized as managed but not current: enabling replaces it with the current form, and
  // disabling still gives back the clean source.
  EXPECT_FALSE(snapshot->patch_current);
  EXPECT_EQ(render_west_panel_source(*snapshot, true)->first, patched);
  EXPECT_EQ(render_west_panel_source(*snapshot, false)->first, source(true));
}

// The cases edit either the clean source or the patched one by replacing text. If the fixture
// drifts and a replacement finds nothing, the source parses and the case fails with "(ok)".
TEST(WestPanel, Refusals) {
  const std::string plain = source(true);
  const std::string patched = render_west_panel_source(*parse_west_panel_snapshot(plain, std::nullopt), true)->first;
  // Must match the fixture to the byte, including indentation and line end, because the first case
  // searches for it.
  const std::string anchor =
      "    gwUtil.conditionalAddRemoveClass(isMin, \".gw-MenuActionsWidget\", \".gw-makeWestPanel--min\");\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The first two cases leave the searched text in place but inactive or at the wrong brace depth,
  // so a plain text search would be fooled. The next three damage the markers or the code between
  // them. The last three are a changed drag method, a managed name found outside any block, and
  // the earlier import without its helper file.
  const std::vector<Case> cases = {
      {replace_all(plain, anchor, "/*" + anchor + "*/"),
       "Minimal UI Theme requires exactly one active Zedorizid west-panel sizing anchor at TypeScript brace depth 2; "
       "the source was preserved"},
      {replace_all(plain, "  getWestPanelEl", "  }\n  }\n  getWestPanelEl"),
       "Minimal UI Theme requires exactly one active Zedorizid west-panel element method at TypeScript brace depth 1; "
       "the source was preserved"},
      {patched + "// VELMORA: BEGIN MINIMAL UI THEME WEST PANEL SYNC\n",
       "Minimal UI Theme found malformed or duplicate west-panel ownership markers"},
      {replace_all(patched, "updateOffset(centerPanel);", "updateOffset(other);"),
       "Minimal UI Theme west-panel ownership markers contain edited or foreign TypeScript"},
      {replace_all(patched, "    this.setWestPanelSizingOnEvent();\n    // VELMORA: END", "    x();\n    // VELMORA: END"),
       "Minimal UI Theme west-panel ownership markers contain edited, mixed, or foreign TypeScript"},
      {replace_all(plain, "    this.moveDragBarToMouse();\n  }", "    this.moveDragBarToMouse();\n    more();\n  }"),
       "Minimal UI Theme does not recognize this gwWestPanel.ts drag implementation; the source was preserved"},
      {plain + "// syncVelmoraMinimalUIThemeWestPanelOffsets\n",
       "Minimal UI Theme found unrecognized west-panel managed content"},
      {plain + "// gwWestPanelLayout\n", "Minimal UI Theme found the earlier CR west-panel import without its exact helper file"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_west_panel_snapshot(c.text, std::nullopt)), c.message) << c.text;
  // The sync block alone is an incomplete patch.
  const std::string helper = helper_block("\n");
  EXPECT_EQ(error_of(parse_west_panel_snapshot(replace_all(patched, helper, ""), std::nullopt)),
            "Minimal UI Theme found an incomplete managed west-panel patch; refusing to rewrite gwWestPanel.ts");
}

TEST(WestPanel, EarlierChangeRequestPatch) {
  // Starts from the source that already has live drag, then adds the two edits of the earlier
  // patch: an import with a blank line after it, and one call behind the sizing anchor.
  const std::string clean = source(false);
  std::string earlier = replace_all(clean, "/**\n * Zedorizid",
                                    "import {syncAbsoluteWestPanelOffsets} from \"./gwWestPanelLayout\";\n\n/**\n * Zedorizid");
  earlier = replace_all(earlier, "min\");\n    if (recalculateCenterPanel)",
                        "min\");\n    syncAbsoluteWestPanelOffsets(wp);\n    if (recalculateCenterPanel)");
  // The second argument is the text of the separate helper file. Each accepted text must lead to
  // the same result.
  for (const auto& helper : accepted_earlier_helper_texts()) {
    const auto snapshot = parse_west_panel_snapshot(earlier, helper);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_TRUE(snapshot->has_earlier_patch);
    // This patch counts as current, so enabling leaves it alone and does not convert it to the
    // managed blocks.
    EXPECT_TRUE(snapshot->patch_current);
    EXPECT_EQ(render_west_panel_source(*snapshot, true)->second, false);
    // The blank line after the import stays.
    EXPECT_EQ(render_west_panel_source(*snapshot, false)->first,
              replace_all(clean, "/**\n * Zedorizid", "\n/**\n * Zedorizid"));
  }
  // One extra space at the end of the helper is enough to refuse it, because the text must match
  // exactly.
  EXPECT_EQ(error_of(parse_west_panel_snapshot(earlier, accepted_earlier_helper_texts()[0] + " ")),
            "Minimal UI Theme found an edited earlier CR west-panel helper; refusing to claim it");
  // Removes the call that updates the panel during a drag, so the earlier patch now sits on a
  // source without live drag and is refused.
  const std::string plain_earlier = replace_all(earlier, "    this.setWestPanelSizingOnEvent();\n  }\n}", "  }\n}");
  EXPECT_EQ(error_of(parse_west_panel_snapshot(plain_earlier, accepted_earlier_helper_texts()[1])),
            "Minimal UI Theme earlier CR west-panel patch does not match the supported live-drag source");
  // The bare module name is enough for a match; no import statement is needed.
  EXPECT_TRUE(contains_legacy_test_tokens("x gwWestPanelLayout"));
}

}  // namespace
}  // namespace velmora::theme::minimal_west_panel
