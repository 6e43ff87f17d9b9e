/*
 * Pins down how a Gradle script is lexed into tokens with brace depths, how the managed block is
 * recognised in it, and how that block is rendered, appended and replaced. Lexing comes first: the
 * recogniser takes both the text and its lexed form, and the start and end it returns are the
 * range handed to the replacement. The last test covers exclusions configured outside the block
 * and the rules for rating directory names and paths.
 */
#include "fast_server_mode_project/gradle_block.hpp"

#include <gtest/gtest.h>

namespace velmora::fast_server_mode_project {
namespace gradle_block_test {

const std::vector<std::string> kDirs = {"config/content/CP7RateBooks", "config/content/ZE7RateBooks"};

// A lexer error fails the running test but still returns an empty inspection, so the caller
// carries on instead of throwing on the wrong variant alternative.
GradleInspection lexed(std::string_view text) {
  auto result = lex_gradle_for_fast_server_mode(text);
  if (auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
  return std::get_if<GradleInspection>(&result) ? std::get<GradleInspection>(result) : GradleInspection{};
}

std::string lex_error(std::string_view text) {
  auto result = lex_gradle_for_fast_server_mode(text);
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "ok";
}

std::optional<ManagedGradleBlock> exact(std::string_view text) {
  // The text passed here must be the one that was lexed, because the inspection holds offsets into
  // it.
  return exact_managed_build_gradle_block_info(text, lexed(text));
}

TEST(FastServerModeGradle, TheLexerSkipsStringsCommentsAndDivisions) {
  const auto in = lexed(
      "a = b / c\nx = 'it\\'s' + \"\"\n'''a'b'''\n/* // VELMORA FAST SERVER MODE BEGIN: IDEA RATING "
      "EXCLUSIONS v4 */ $/ raw /$ def f() { return /re{gex/ }\n");
  std::vector<std::string> texts;
  for (const auto& token : in.tokens) texts.push_back(token.text);
  // Ordinary quoted strings become tokens with their escapes resolved, even the empty one, while
  // triple-quoted, slashy and dollar-slashy strings and the division sign leave none. The `{`
  // inside `/re{gex/` must not count, or the braces would no longer balance.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "=", "b", "c", "x", "=", "it's", "+", "", "def", "f", "(", ")", "{",
                                             "return", "}"}));
  // The begin marker in the input sits inside a block comment, which does not make it a marker.
  EXPECT_TRUE(in.begin_marker_offsets.empty());
  EXPECT_EQ(in.token_depths[13], 0U);  // `{` carries the depth before it opens
  EXPECT_EQ(in.token_depths[14], 1U);
  EXPECT_EQ(in.token_depths[15], 0U);  // `}` the depth after it closes
  // Whether `/` divides or opens a string depends on what precedes it: after `(` or at the start
  // of the text it opens one, after the name `b` above it divides.
  EXPECT_EQ(lex_error("x = (/re/)"), "ok");
  EXPECT_EQ(lex_error("/start/"), "ok");
  EXPECT_EQ(lex_error("a { ]"), "unbalanced or mismatched `]` delimiter");
  EXPECT_EQ(lex_error("a {"), "unbalanced opening delimiter");
  EXPECT_EQ(lex_error("'abc"), "unterminated quoted string");
  EXPECT_EQ(lex_error("'abc\\"), "unterminated string escape");
  EXPECT_EQ(lex_error("'''abc''"), "unterminated triple-quoted string");
  EXPECT_EQ(lex_error("/* x"), "unterminated block comment");
  EXPECT_EQ(lex_error("$/ x"), "unterminated dollar-slashy string");
  EXPECT_EQ(lex_error("x = ( / y"), "unterminated slashy string or division expression");
}

TEST(FastServerModeGradle, TheBlockIsRecognisedExactlyOrNotAtAll) {
  const std::string block = render_managed_build_gradle_block(kDirs).value();
  const std::string file = append_managed_build_gradle_block("apply plugin: 'java'\n", kDirs).value();
  EXPECT_EQ(file, "apply plugin: 'java'\n\n" + block);
  const auto found = exact(file);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->directories, kDirs);
  // start lies after the blank line that appending inserts, so the block's range does not include
  // that separator.
  EXPECT_EQ(found->start, std::string("apply plugin: 'java'\n\n").size());
  EXPECT_EQ(found->end, file.size());
  EXPECT_TRUE(found->is_v4);
  // Text before `//` on the marker line, trailing blanks and CR LF still count.
  std::string crlf;
  for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(exact("x = 1 " + crlf));
  std::string spaced = file;
  spaced.insert(spaced.find("v4\n") + 2, "  ");
  EXPECT_EQ(lexed(spaced).begin_marker_offsets.size(), 1U);  // still a marker, but the block is not exact
  EXPECT_FALSE(exact(spaced));

  std::string unsorted = block;
  // ZZ7RateBooks now stands before ZE7RateBooks, so the directories are out of order.
  unsorted.replace(unsorted.find("CP7"), 3, "ZZ7");
  std::string extra_line = block;
  extra_line.insert(extra_line.find("    }\n"), "\n");
  std::string nested = "outer {\n" + block + "}\n";
  std::vector<std::string> many;
  // Counting from 1000 keeps every number at four digits, so the 257 paths are distinct and
  // already sorted, and their count is what gets them refused.
  for (int i = 0; i < 257; ++i) many.push_back("config/content/R" + std::to_string(1000 + i) + "/RateBooks");
  for (const std::string& text : {unsorted, extra_line, nested, block + block}) EXPECT_FALSE(exact(text)) << text;
  EXPECT_FALSE(render_managed_build_gradle_block(many));
  EXPECT_FALSE(render_managed_build_gradle_block({"config/content/A/RateBooks", "config/content/A/RateBooks"}));

  // The legacy block is recognised too, with is_v4 telling the two forms apart.
  const auto legacy = exact("x\n\n" + legacy_build_gradle_block());
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->is_v4);
  EXPECT_EQ(legacy->directories.front(), "config/content/ZE7RateBooks");
}

TEST(FastServerModeGradle, AppendingAndReplacingKeepTheFilesLineEnds) {
  const std::string block = render_managed_build_gradle_block(kDirs).value();
  // Appending tops up the end of the file to one blank line: "a" gains two line feeds, "a\n" one,
  // "a\n\n" none, and an empty file gets no separator at all.
  EXPECT_EQ(append_rendered_build_gradle_block("a", block), "a\n\n" + block);
  EXPECT_EQ(append_rendered_build_gradle_block("a\n", block), "a\n\n" + block);
  EXPECT_EQ(append_rendered_build_gradle_block("a\n\n", block), "a\n\n" + block);
  EXPECT_EQ(append_rendered_build_gradle_block("", block), block);
  const std::string crlf = append_rendered_build_gradle_block("a\r\nb", block);
  EXPECT_TRUE(crlf.starts_with("a\r\nb\r\n\r\n// VELMORA")) << crlf;
  // The first line feed after the marker sits one past the start of a CR LF pair, which shows that
  // the block's own LF endings were converted as well.
  EXPECT_EQ(crlf.find("\n", crlf.find("v4")), crlf.find("\r\n", crlf.find("v4")) + 1);

  std::string file = "x\n\n" + block;
  file.pop_back();  // the block was the last text, without a final line feed
  const auto found = exact(file).value();
  const auto replaced =
      replace_managed_build_gradle_block(file, found.start, found.end, {"config/import/RateBooks"}).value();
  // The replacement follows the old block in having no final line feed, so the file still ends on
  // the end marker.
  EXPECT_TRUE(replaced.ends_with("EXCLUSIONS v4"));
  EXPECT_NE(replaced.find("file('config/import/RateBooks')"), std::string::npos);
  // An end one byte past the file is refused instead of being clamped.
  EXPECT_EQ(replace_managed_build_gradle_block(file, 5, file.size() + 1, kDirs).error().text(),
            "Fast Server Mode managed Gradle range escaped the analyzed file; bytes were preserved.");
}

TEST(FastServerModeGradle, ConfiguredExclusionsAndRatingNames) {
  const std::string text =
      "afterEvaluate { idea { module { excludeDirs += file(\"config/import/RateBooks\") } } }\n"
      "afterEvaluate { idea { module { excludeDirs += file('config/content/x/RateBooks'); other() } } }\n";
  // The first statement contributes its directory; the second also calls other() and is left out.
  // The directories passed in are merged with the finding, and the result is sorted.
  const auto found = configured_rating_directories(lexed(text), std::vector<std::string>{"config/content/A/RateBooks"});
  EXPECT_EQ(found, (std::vector<std::string>{"config/content/A/RateBooks", "config/import/RateBooks"}));

  // Extra text around the name passes where a capital, digit or separator marks the boundary:
  // ZE7RateBooks and ratebooks2 are accepted, ze7ratebooks and ratebooksx are not.
  for (const char* yes : {"RateBooks", "rate_books", "Rate-Book", "ZE7RateBooks", "ratebooks2", "RateBooksArchive"}) {
    EXPECT_TRUE(rating_directory_basename(yes)) << yes;
  }
  for (const char* no : {"ze7ratebooks", "myratebook", "ratebooksx", "Rate$Books"}) {
    EXPECT_FALSE(rating_directory_basename(no)) << no;
  }
  EXPECT_TRUE(valid_rating_directory_relative_path("config/content/Rates//./ZE7RateBooks"));
  // Doubled slashes and `.` are tolerated above, but a quote, an absolute path, `..`, another
  // root, the bare root and a last component that is no rating name are each refused.
  for (const char* bad : {"config/content/it's-ratebooks", "/config/content/RateBooks", "config/content/../RateBooks",
                          "config/other/RateBooks", "config/content", "config/content/Rates"}) {
    EXPECT_FALSE(valid_rating_directory_relative_path(bad)) << bad;
  }
}

}  // namespace gradle_block_test
}  // namespace velmora::fast_server_mode_project
