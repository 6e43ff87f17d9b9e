// The sign-in screens' rules that need no widgets: the six-box code entry, the legal documents'
// Markdown subset and its escaped rich text, and the access gate's phase texts.

#include <gtest/gtest.h>

#include "account/account_access_gate.hpp"
#include "account/legal_markdown.hpp"
#include "account/pending_login_code_entry.hpp"

namespace velmora::mac {
namespace {

// The loop reads indexes 0 to 5, so the picture must have at least six characters. Digits go
// straight into the boxes, so a starting state does not depend on apply.
PendingLoginCodeEntry entryOf(std::string_view six) {
  PendingLoginCodeEntry entry;
  for (std::size_t i = 0; i < 6; ++i)
    if (six[i] != '.') entry.digits[i] = std::string(1, six[i]);
  return entry;
}

// The way back from entryOf. A box holding two digits would make the result longer than six
// characters, so the expected pictures catch that too.
std::string shown(const PendingLoginCodeEntry& entry) {
  std::string out;
  for (const auto& d : entry.digits) out += d.empty() ? "." : d;
  return out;
}

TEST(PendingLoginCodeEntry, TypingPastingAndBackspaceMoveAcrossTheBoxes) {
  struct Case {
    const char* before;
    std::string text;
    int index;
    const char* after;
    // It is nullopt only for an index outside 0 to 5, where the boxes must also stay as they were.
    std::optional<int> next;
  };
  // Digits fill from the given box and the focus lands one past the last one written, capped at
  // box 5: 12 at index 4 fills boxes 4 and 5, and the focus is 5 instead of 6. Six digits are the
  // exception and start at box 0 whatever the index, while five digits at index 3 keep their place
  // and lose the last two.
  const std::vector<Case> typed{
      {"......", "7", 2, "..7...", 3},
      {"......", "7", 5, ".....7", 5},           // the last box keeps the focus
      {"......", "123 456", 4, "123456", 5},     // a whole code fills from the first box
      {"......", "12", 4, "....12", 5},
      {"......", "12345", 3, "...123", 5},       // what does not fit is dropped
      {"1.....", "a", 0, "1.....", 0},           // a letter changes nothing
      {".3....", "37", 1, ".37...", 3},          // a second digit typed beside the first
      {"......", "\xD9\xA3", 0, "......", 0},    // ARABIC-INDIC DIGIT THREE is no ASCII digit
      {"..7...", "", 2, "......", 1},
      {"7.....", "", 0, "......", 0},
      {"......", "1", 6, "......", std::nullopt},
      {"......", "1", -1, "......", std::nullopt},
  };
  for (const auto& c : typed) {
    auto entry = entryOf(c.before);
    EXPECT_EQ(entry.apply(c.text, c.index), c.next) << c.before << " + " << c.text << " @" << c.index;
    EXPECT_EQ(shown(entry), c.after) << c.before << " + " << c.text << " @" << c.index;
  }
  struct Back {
    const char* before;
    int index;
    const char* after;
    std::optional<int> target;
  };
  // One call takes at most one digit. In 123... box 3 is already empty, so the digit in box 2 goes
  // and the focus follows to 2. Index 0 has no box before it and returns 0; nullopt is kept for an
  // index past the boxes.
  const std::vector<Back> backs{
      {"1234..", 3, "123...", 3},  // a filled box empties and keeps the focus
      {"123...", 3, "12....", 2},  // an empty box moves back and empties that one
      {"......", 0, "......", 0},
      {"123456", 6, "123456", std::nullopt},
  };
  for (const auto& c : backs) {
    auto entry = entryOf(c.before);
    EXPECT_EQ(entry.deleteBackward(c.index), c.target) << c.before << " @" << c.index;
    EXPECT_EQ(shown(entry), c.after) << c.before << " @" << c.index;
  }
}

TEST(PendingLoginCodeEntry, FocusLandsOnTheFirstEmptyBoxAndOnlyAWholeCodeCounts) {
  // With no empty box the answer is the last one, 5, since 6 would be no box.
  EXPECT_EQ(pendingLoginCodeFocusIndex(entryOf("12....")), 2);
  EXPECT_EQ(pendingLoginCodeFocusIndex(entryOf("123456")), 5);
  EXPECT_FALSE(entryOf("12345.").isComplete());
  auto twoInOne = entryOf("123456");
  // No box is empty now, but box 2 holds two digits, so looking for gaps alone would wrongly call
  // this code complete.
  twoInOne.digits[2] = "34";
  EXPECT_FALSE(twoInOne.isComplete());
  EXPECT_TRUE(entryOf("123456").isComplete());
  EXPECT_EQ(entryOf("123456").joined(), "123456");
  // The first box has the bare name; a later one adds its index plus one, so index 5 ends in 6.
  // The accessibility label counts from one as well.
  EXPECT_EQ(pendingLoginCodeBoxIdentifier(0), "auth-pending-login-code");
  EXPECT_EQ(pendingLoginCodeBoxIdentifier(5), "auth-pending-login-code-6");
  EXPECT_EQ(pendingLoginCodeBoxAccessibilityLabel(1), "Email confirmation code digit 2 of 6");
}

using Block = AccountLegalMarkdownBlock;

// The runs written out with a marker per style, so a table can show them.
std::string describe(std::string_view markdown) {
  std::string out;
  // Markers wrap from the inside out in a fixed order, code first and link last, so a run that is
  // both strong and emphasised reads as b around i. The text is not escaped, so literal tags in
  // the source look just like markers.
  for (const auto& run : accountLegalInlineRuns(markdown)) {
    std::string piece = run.text;
    if (run.code) piece = "`" + piece + "`";
    if (run.strikethrough) piece = "~" + piece + "~";
    if (run.emphasis) piece = "<i>" + piece + "</i>";
    if (run.strong) piece = "<b>" + piece + "</b>";
    if (run.link) piece = "<a " + *run.link + ">" + piece + "</a>";
    out += piece;
  }
  return out;
}

TEST(AccountLegalMarkdownParser, SplitsHeadingsParagraphsAndFlatLists) {
  struct Case {
    std::string markdown;
    std::vector<Block> blocks;
  };
  // LF, CRLF and a lone CR each end a line, and plain lines join with one space. A blank line ends
  // a list, so the items on either side form two lists. A lone dash yields no item: it leaves a
  // list open but still separates two paragraphs. Headings need one to six hashes, a space and
  // some text.
  const std::vector<Case> cases{
      {"", {}},
      {"\n \n\t\n", {}},
      {"one\ntwo", {Block::paragraph("one two")}},
      {"one\r\ntwo\rthree", {Block::paragraph("one two three")}},
      {"- a\n- b\ntext", {Block::unorderedList({"a", "b"}), Block::paragraph("text")}},
      {"- a\n\n- b", {Block::unorderedList({"a"}), Block::unorderedList({"b"})}},
      {"text\n- a", {Block::paragraph("text"), Block::unorderedList({"a"})}},
      {"- a\n-\n- b", {Block::unorderedList({"a", "b"})}},
      {"one\n-\ntwo", {Block::paragraph("one"), Block::paragraph("two")}},
      {"# Word", {Block::heading(1, "Word")}},
      {"###### Six  ", {Block::heading(6, "Six")}},
      {"####### Seven", {Block::paragraph("####### Seven")}},
      {"#Word", {Block::paragraph("#Word")}},
      {"###", {Block::paragraph("###")}},
      {"#  ", {Block::paragraph("#")}},
      {"- a\n   \t- b", {Block::unorderedList({"a", "b"})}},
      {"- a\n## H\n- b", {Block::unorderedList({"a"}), Block::heading(2, "H"), Block::unorderedList({"b"})}},
      {"\xC2\xA0  ## Spaced\xE2\x80\x83", {Block::heading(2, "Spaced")}},  // no-break and em spaces trim
      {"* star\n1. one", {Block::paragraph("* star 1. one")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AccountLegalMarkdownParser::parse(c.markdown), c.blocks) << ::testing::PrintToString(c.markdown);
}

TEST(AccountLegalMarkdownInline, StylesRunsAndLinksOnlySafeTargets) {
  using Run = AccountLegalInlineRun;
  const auto runs = accountLegalInlineRuns("a **b** *c* `d` ~~e~~ [f](https://x.example/p) _g_");
  // After the text come strong, emphasis, code, strikethrough and link. The spaces between styled
  // words are plain runs of their own.
  const std::vector<Run> expected{
      {"a "},
      {"b", true},
      {" "},
      {"c", false, true},
      {" "},
      {"d", false, false, true},
      {" "},
      {"e", false, false, false, true},
      {" "},
      {"f", false, false, false, false, "https://x.example/p"},
      {" "},
      {"g", false, true},
  };
  EXPECT_EQ(runs, expected);

  struct Case {
    std::string markdown;
    std::string shown;
  };
  // Nested styles add up on one run. Underscores inside a word and stars between spaces are text.
  // The https and mailto targets pass and javascript does not; an https target holding a quote and
  // angle brackets is refused whole. A quoted title after the target is dropped and the link
  // stays.
  const std::vector<Case> cases{
      {"**bold *both***", "<b>bold </b><b><i>both</i></b>"},
      {"snake_case_name", "snake_case_name"},
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"\\*not\\*", "*not*"},
      {"mail [us](mailto:legal@x.example).", "mail <a mailto:legal@x.example>us</a>."},
      {"<https://x.example>", "<a https://x.example>https://x.example</a>"},
      // What the subset refuses stays the text it was written as.
      {"<b onclick=\"x\">hi</b>", "<b onclick=\"x\">hi</b>"},
      {"![i](https://x.example/i.png)", "![i](https://x.example/i.png)"},
      {"[run](javascript:alert(1))", "[run](javascript:alert(1))"},
      {"[x](https://x.example/\"><script>)", "[x](https://x.example/\"><script>)"},
      {"[q](https://x.example/?a=1&b=2 \"title\")", "<a https://x.example/?a=1&b=2>q</a>"},
      {"`<img src=x>`", "`<img src=x>`"},
      {"[unclosed", "[unclosed"},
      {"**unclosed", "**unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.markdown), c.shown) << c.markdown;
  // Markup inside a run is its text, not a style.
  const auto html = accountLegalInlineRuns("<b onclick=\"x\">hi</b>");
  // describe cannot tell a literal tag from a style, so the flags are read directly. The size is
  // asserted first because html[0] needs a run to exist.
  ASSERT_EQ(html.size(), 1u);
  EXPECT_FALSE(html[0].strong || html[0].link);
}

TEST(AccountAccessGateTexts, LegalReviewFollowsWhatIsPending) {
  using S = AccountLegalAcknowledgementScope;
  struct Case {
    bool accepted, acknowledged;
    S scope;
    const char* instruction;
    const char* title;
  };
  // The scope names the document that still lacks consent. With nothing pending, the last row
  // falls back to the wording for both.
  const std::vector<Case> cases{
      {false, false, S::termsAndPrivacy,
       "Review the current Terms of Use and Privacy Policy, then confirm both actions below.",
       "Agree, Acknowledge, and Continue"},
      {false, true, S::termsOnly, "Review the current Terms of Use, then agree below.", "Agree and Continue"},
      {true, false, S::privacyOnly, "Review the current Privacy Policy, then acknowledge below.",
       "Acknowledge and Continue"},
      {true, true, S::termsAndPrivacy,
       "Review the current Terms of Use and Privacy Policy, then confirm both actions below.",
       "Agree, Acknowledge, and Continue"},
  };
  for (const auto& c : cases) {
    AccountLegalReviewStatus review{true, {"t1", c.accepted}, {"p1", c.acknowledged}};
    EXPECT_EQ(AccountAccessGateTexts::scope(review), c.scope);
    EXPECT_EQ(AccountAccessGateTexts::legalInstruction(review), c.instruction);
    EXPECT_EQ(AccountAccessGateTexts::legalContinueTitle(c.scope), c.title);
  }
  // Only the phase differs between the two checks. During the legal review the identity joins the
  // server and both documents' identifiers, so a change in one of the three gives a new identity.
  AccountAccessGate gate;
  gate.profile.serverURL = "https://a.example";
  gate.access.legalReview = {true, {"t1", false}, {"p2", false}};
  gate.phase = AccountAccessGatePhase::activationPending;
  EXPECT_EQ(AccountAccessGateTexts::legalReviewIdentity(gate), "inactive");
  gate.phase = AccountAccessGatePhase::legalReview;
  EXPECT_EQ(AccountAccessGateTexts::legalReviewIdentity(gate), "https://a.example|t1|p2");
}

TEST(AccountAccessGateTexts, StatusAreaAndContinueTakeTheFirstRuleThatHolds) {
  using D = AccountLegalDocumentDisplayState;
  using K = AccountLegalStatusArea::Kind;
  const std::optional<std::string> error = "Account server is unavailable.";
  struct Case {
    bool loading, documents;
    std::optional<std::string> message;
    std::optional<D> state;
    K kind;
    std::string text;
  };
  // Loading wins over an error, and its wording depends on whether documents are already there. An
  // error shows only without documents; after that the document state decides, and current shows
  // nothing.
  const std::vector<Case> cases{
      {true, false, error, std::nullopt, K::loading, "Loading Terms and Privacy..."},
      {true, true, std::nullopt, D::current, K::loading, "Checking Terms and Privacy for updates..."},
      {false, false, error, std::nullopt, K::error, *error},
      {false, true, error, D::current, K::none, ""},  // an error beside loaded documents is not shown
      {false, true, std::nullopt, D::offlineCopy, K::badge, "Online verification required"},
      {false, true, std::nullopt, D::updatedReviewRequired, K::badge, "Updated \u2014 review required"},
      {false, false, std::nullopt, std::nullopt, K::none, ""},
  };
  for (const auto& c : cases) {
    const auto area = accountLegalStatusArea(c.loading, c.documents, c.message, c.state);
    EXPECT_EQ(area.kind, c.kind) << c.text;
    EXPECT_EQ(area.text, c.text);
  }
  EXPECT_TRUE(accountLegalStatusArea(false, true, std::nullopt, D::offlineCopy).showsRetry);
  // Continue needs documents, no load in progress, a state other than the offline copy, and the
  // last flag. Each refusal below breaks one of these.
  EXPECT_TRUE(accountLegalContinueEnabled(false, true, D::updatedReviewRequired, true));
  EXPECT_FALSE(accountLegalContinueEnabled(false, true, D::offlineCopy, true));
  EXPECT_FALSE(accountLegalContinueEnabled(true, true, D::current, true));
  EXPECT_FALSE(accountLegalContinueEnabled(false, true, D::current, false));
  EXPECT_FALSE(accountLegalContinueEnabled(false, false, D::current, true));
}

}  // namespace
}  // namespace velmora::mac
