/*
 * Checks how split_shell_words divides a command line into words, joins adjacent quoted pieces and
 * reports an unclosed quote as nullopt rather than as a partial list.
 */
#include "text/shell_words.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

TEST(SplitShellWords, QuotesEscapesAndBlanks) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string in;
    std::optional<Words> words;
  };
  // Empty quotes still make a word, unlike blanks. A backslash is literal inside single quotes and
  // at the very end of the input, but before a closing double quote it leaves the quote open.
  const Case cases[] = {
      {"", Words{}},
      {" \t\r\n\f\v", Words{}},
      {"java  -cp\tx\nMain", Words{"java", "-cp", "x", "Main"}},
      {"'-Da=b c' \"x y\"", Words{"-Da=b c", "x y"}},
      {"a'b'\"c\"d", Words{"abcd"}},
      {"'' \"\"", Words{"", ""}},
      {R"('a\b' "a\"b\\c")", Words{R"(a\b)", R"(a"b\c)"}},
      {R"(a\ b \' c\)", Words{"a b", "'", R"(c\)"}},
      {"\xC2\xA0x", Words{"\xC2\xA0x"}},  // no-break space is not a blank
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {R"("open\")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_shell_words(c.in), c.words) << c.in;
}

}  // namespace
}  // namespace velmora::text
