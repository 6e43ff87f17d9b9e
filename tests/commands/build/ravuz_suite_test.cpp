/*
 * Runs one table of candidate names through validate_ravuz_suite_name, where an empty second
 * column means the name is accepted and any other text is the exact refusal expected.
 */
#include "commands/build/ravuz_suite.hpp"

#include <gtest/gtest.h>

namespace velmora::commands {
namespace {

TEST(RavuzSuiteName, AcceptsQualifiedAsciiNamesOnly) {
  const std::string identifiers =
      "RAvuz suite name must contain at least two dot-separated identifiers matching [A-Za-z_][A-Za-z0-9_]*";
  // Length counts the whole name: "a." plus 510 letters is 512 bytes and passes, one letter more
  // is refused. A single space gets the identifier message and not the blank one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b", ""},
      {"_x._9", ""},
      {"com.acme.Suite_2", ""},
      {"a." + std::string(510, 'b'), ""},
      {"a." + std::string(511, 'b'), "RAvuz suite name exceeds the 512-byte limit"},
      {"", "RAvuz suite name must not be blank"},
      {" ", identifiers},
      {"a", identifiers},
      {"a..b", identifiers},
      {".a.b", identifiers},
      {"a.b.", identifiers},
      {"1a.b", identifiers},
      {"a.b c", identifiers},
      {"a.\xc3\xa9t\xc3\xa9", "RAvuz suite name must be an ASCII qualified type name"},
  };
  for (const auto& [name, refusal] : cases) {
    SCOPED_TRACE(name);
    const Status checked = validate_ravuz_suite_name(name);
    if (refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), refusal);
    }
  }
}

}  // namespace
}  // namespace velmora::commands
