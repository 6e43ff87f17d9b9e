// customer.scss recognition: the managed block's exact forms, the pending marker, the append
// prefix, unowned copies of the theme CSS and the residue that refuses edited copies.

#include "theme/minimal_stylesheet.hpp"

#include <gtest/gtest.h>

namespace velmora::theme::minimal {
namespace {

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must hold bare LF only: a CR LF
// already there would come out as CR CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
// Returns "(ok)" when the text parses, so a case that should be refused but is accepted shows up
// as a plain text mismatch, with no read of an error that is not there.
std::string parse_error(std::string text) {
  auto parsed = parse_stylesheet_snapshot(std::move(text));
  return parsed ? std::string("(ok)") : parsed.error().text();
}
// Drops the payload's last character so that each caller can supply the line end after the copy
// itself and count it in the expected range.
std::string payload_body() {
  std::string body(theme_payload());
  body.pop_back();
  return body;
}

// Ends with a line end so that whatever a test appends starts on a line of its own. It is 39 bytes
// long with LF and 41 with CR LF, which fixes where the ranges below begin.
const std::string kUser = "$brand: #123;\n.mine { color: $brand; }\n";
const std::string kResidue =
    "Minimal UI Theme found partial, edited, commented, reordered, or duplicate unowned Compact UI CSS; refusing to "
    "rewrite customer.scss until the legacy block is restored to one exact active or fully commented payload, or "
    "removed";

// The offsets pinned here are used again by the reordered copy in UnownedCopiesAndResidue, so a
// changed payload means changing both tests. The rest pins the text helpers on inputs small enough
// to check by hand.
TEST(MinimalStylesheet, PayloadAndTextTools) {
  const std::string_view payload = theme_payload();
  // Stops the test on a wrong size, because substr(1490) on a shorter payload would throw.
  ASSERT_EQ(payload.size(), 25910u);
  EXPECT_EQ(payload.find('\n'), 1488u);
  EXPECT_EQ(payload.substr(1488, 2), "\n\n");
  EXPECT_TRUE(payload.substr(1490).starts_with("#gw-ZedorizidLogoWidget,#gw-center-top-section"));
  // Empty text still counts as one line, with an empty range. Ranges are half open and include the
  // line end, so "a\nb" splits into 0 to 2 and 2 to 3.
  EXPECT_EQ(line_ranges(""), (std::vector<TextRange>{{0, 0}}));
  EXPECT_EQ(line_ranges("a\nb"), (std::vector<TextRange>{{0, 2}, {2, 3}}));
  // One CR LF is enough here to choose CR LF, although a bare LF comes first.
  EXPECT_EQ(newline_for("a\nb\r\nc"), "\r\n");
  // Only the CR LF pair is folded; a lone CR stays.
  EXPECT_EQ(normalize_newlines("a\r\nb\rc"), "a\nb\rc");
  // The arguments are offset 2 and length 2, "ab". The result grows over the CR LF to end at 6,
  // while in "xab" the match starts in the middle of a line and gives no range.
  EXPECT_EQ(exact_line_bounded_range("x\nab\r\ny", 2, 2), (TextRange{2, 6}));
  EXPECT_EQ(exact_line_bounded_range("xab", 1, 2), std::nullopt);
  // Masked characters become spaces but line ends stay, so the text keeps its 6 bytes and offsets
  // found in the masked copy still fit the source.
  EXPECT_EQ(mask_ranges_preserving_offsets("ab\r\ncd", {1, 5}), "a \r\n d");
  // With the last argument true, the blank line gets "//" without the trailing space.
  EXPECT_EQ(line_comment_payload("a\n\nb", "\n", "// ", true), "// a\n//\n// b");
  // This form drops the comment signs but keeps the comment's words, so "e" and "f" survive; the
  // next one drops the words too. Spaces inside quotes are kept.
  EXPECT_EQ(normalize_css_structure("a { b : 'c  d' }\n// e /* f */"), "a{b:'c  d'}ef");
  EXPECT_EQ(normalize_css_without_comments("a { b }\n// e\n/* f */g"), "a{b}g");
  // Offset 3 is top level only when the braces before it balance. An open brace, an unclosed
  // comment and a stray closing brace each make the answer false.
  EXPECT_TRUE(is_top_level_css_offset("a{}b", 3));
  EXPECT_FALSE(is_top_level_css_offset("a{b", 3));
  EXPECT_FALSE(is_top_level_css_offset("/* x", 4));
  EXPECT_FALSE(is_top_level_css_offset("a}b", 3));
  // The limit is inclusive: 4 * 1024 * 1024 = 4194304 bytes pass and one more is refused.
  EXPECT_TRUE(ensure_rendered_source_within_limit("stylesheet", "/p/customer.scss", 4194304));
  EXPECT_EQ(ensure_rendered_source_within_limit("stylesheet", "/p/customer.scss", 4194305).error().text(),
            "Minimal UI Theme stylesheet for `/p/customer.scss` exceeds the 4194304 byte safety limit");
}

TEST(MinimalStylesheet, ManagedBlockForms) {
  const auto clean = parse_stylesheet_snapshot(kUser);
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_FALSE(clean->managed_present);
  EXPECT_FALSE(clean->enabled);

  // Runs with both line ends, converting the user's text as well, so that the expected offsets are
  // measured in a file of one style.
  for (const std::string nl : {"\n", "\r\n"}) {
    const std::string user = nl == "\n" ? kUser : crlf(kUser);
    const std::string block = canonical_managed_block(nl);
    const auto active = parse_stylesheet_snapshot(user + block + user);
    ASSERT_TRUE(active) << active.error().text();
    EXPECT_TRUE(active->enabled);
    // The range covers the block and its final line end but none of the user's text on either
    // side. With LF it starts at 39.
    EXPECT_EQ(active->managed_range, (TextRange{user.size(), user.size() + block.size()}));

    // Cuts the final line end, one or two bytes, because the loop below adds its own after the
    // commented text.
    const std::string trimmed = block.substr(0, block.size() - nl.size());
    // The forms are "// " on every line, "//" without a space, "// " with blank lines trimmed, and
    // one block comment with its signs on separate lines. Each must be found as present but off.
    for (const std::string& commented :
         {line_comment_payload(trimmed, nl, "// ", false), line_comment_payload(trimmed, nl, "//", false),
          line_comment_payload(trimmed, nl, "// ", true), "/*" + nl + trimmed + nl + "*/"}) {
      const auto parsed = parse_stylesheet_snapshot(user + commented + nl + user);
      ASSERT_TRUE(parsed) << parsed.error().text() << commented.substr(0, 80);
      EXPECT_TRUE(parsed->managed_present);
      EXPECT_FALSE(parsed->enabled);
    }
    // The user's text loses its final line end here, so the managed range must start right where
    // that text stops: 38 with LF. The append prefix therefore belongs to the range and goes away
    // with the block.
    const std::string appended = user.substr(0, user.size() - nl.size()) + canonical_appended_managed_block(nl);
    const auto owned = parse_stylesheet_snapshot(appended);
    ASSERT_TRUE(owned) << owned.error().text();
    EXPECT_TRUE(owned->appended);
    EXPECT_EQ(owned->managed_range->start, user.size() - nl.size());
  }
  // Mixed line ends inside the block are still the exact block.
  std::string mixed = canonical_managed_block("\n");
  // Changes the first line end only; the others stay LF.
  mixed.replace(mixed.find('\n'), 1, "\r\n");
  EXPECT_TRUE(parse_stylesheet_snapshot(kUser + mixed)->enabled);
  // Markers with nothing but blank lines between them are still recognized, but the theme counts
  // as off.
  const auto empty = parse_stylesheet_snapshot(std::string(kBeginMarker) + "\n\n  \n" + std::string(kEndMarker) + "\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->managed_present);
  EXPECT_FALSE(empty->enabled);
}

TEST(MinimalStylesheet, MarkerRefusals) {
  const std::string begin = std::string(kBeginMarker) + "\n";
  const std::string end = std::string(kEndMarker) + "\n";
  const std::string block = canonical_managed_block("\n");
  const std::string malformed =
      "Minimal UI Theme found malformed or duplicate managed-block markers; refusing to overwrite customer.scss";
  const std::string pending = std::string(kPendingMarker);
  const std::string bad_pending =
      "Minimal UI Theme found a commented, duplicate, or ambiguous Web Resources pending marker; refusing to rewrite "
      "customer.scss";
  struct Case {
    std::string text;
    std::string message;
  };
  // In order: a doubled begin marker, a missing end, swapped markers, a block inside a wider
  // comment, and a user rule between the markers. Then the pending marker indented, commented out,
  // inside a rule and doubled, and last the append prefix set apart from its block or left without
  // one.
  const std::vector<Case> cases = {
      {begin + begin + end, malformed},
      {kUser + begin, malformed},
      {end + begin, "Minimal UI Theme managed-block markers are out of order"},
      {"/* note\n\n" + block + "*/\n",
       "Minimal UI Theme managed markers are inside a broader SCSS block comment; refusing to rewrite unrelated comment "
       "content"},
      {begin + ".mine{}\n" + end,
       "Minimal UI Theme managed markers contain unrecognized or user-owned SCSS; refusing to replace or remove that "
       "content"},
      {"  " + pending + "\n", bad_pending},
      {"// " + pending + "\n", bad_pending},
      {".a {\n" + pending + "\n}\n", bad_pending},
      {pending + "\n" + pending + "\n", bad_pending},
      {kUser + std::string(kOwnedAppendPrefix) + "\n" + block,
       "Minimal UI Theme found a duplicate, displaced, or ambiguous managed append prefix; refusing to rewrite "
       "customer.scss"},
      {kUser + std::string(kOwnedAppendPrefix) + "\n\n",
       "Minimal UI Theme found a duplicate, displaced, or ambiguous managed append prefix; refusing to rewrite "
       "customer.scss"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text.substr(0, 120);
  const auto marked = parse_stylesheet_snapshot(kUser + pending + "\r\n" + kUser);
  ASSERT_TRUE(marked) << marked.error().text();
  // The marker's range takes in both bytes of its CR LF, hence the 2, even though the rest of the
  // file uses LF.
  EXPECT_EQ(marked->pending_marker_range, (TextRange{kUser.size(), kUser.size() + pending.size() + 2}));
}

TEST(MinimalStylesheet, UnownedCopiesAndResidue) {
  const std::string body = payload_body();
  const auto active = parse_stylesheet_snapshot(kUser + body + "\n" + kUser);
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_TRUE(active->enabled);
  // An exact copy without markers counts as enabled, and its range includes the line end added
  // after the body.
  EXPECT_EQ(active->legacy_active_range, (TextRange{kUser.size(), kUser.size() + body.size() + 1}));
  const auto commented = parse_stylesheet_snapshot(kUser + line_comment_payload(body, "\n", "//", false) + "\n");
  ASSERT_TRUE(commented) << commented.error().text();
  EXPECT_FALSE(commented->enabled);
  EXPECT_TRUE(commented->legacy_commented_range.has_value());

  std::string edited = body;
  // Points just past the first closing brace at or after offset 2000; the erase then runs through
  // the next one. With braces at 2010 and 2080, it would remove 2011 to 2080, which is 70
  // characters.
  const std::size_t rule = edited.find('}', 2000) + 1;
  edited.erase(rule, edited.find('}', rule) + 1 - rule);  // one rule removed
  // Swaps the two parts around the blank line at 1488, so the same CSS is present in another
  // order.
  std::string reordered = body.substr(1490) + "\n\n" + body.substr(0, 1488);
  // Near copies are refused as well as whole ones: a second copy, a missing rule, swapped parts, a
  // theme selector with an empty body, and a 200 byte slice from the middle.
  const std::vector<std::string> refused = {
      kUser + body + "\n" + body + "\n",
      kUser + edited + "\n",
      kUser + reordered + "\n",
      kUser + ".x { } #gw-ZedorizidLogoWidget,#gw-center-top-section { }\n",
      kUser + body.substr(3000, 200) + "\n",
  };
  for (const auto& text : refused) EXPECT_EQ(parse_error(text), kResidue) << text.substr(0, 80);
  // A copy beside a managed block has its own message, since either one alone would be accepted.
  EXPECT_EQ(parse_error(kUser + body + "\n" + canonical_managed_block("\n")),
            "Minimal UI Theme found managed and unowned Compact UI CSS together; refusing to rewrite customer.scss");
  // Short ordinary CSS shares no window with the theme.
  EXPECT_TRUE(parse_stylesheet_snapshot(kUser + ".gw-ButtonWidget { border-radius: 4px; }\n"));
}

}  // namespace
}  // namespace velmora::theme::minimal
