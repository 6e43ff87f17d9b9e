#include "text/debug_quote.hpp"

#include <string>

namespace velmora::text {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain é", "\"plain é\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"\xff", "\"\xff\""},  // other bytes are kept as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
}

}  // namespace
}  // namespace velmora::text
