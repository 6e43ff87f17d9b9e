#include "config/toml_nesting.hpp"

#include <string>

#include "config/app_config.hpp"
#include "config/notification_secrets.hpp"

namespace velmora::config {
namespace {

using detail::kMaxTomlNesting;
using detail::toml_nesting_exceeds;

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// "a.a…a" with n parts.
std::string dotted(std::size_t n) { return "a" + repeat(".a", n - 1); }

// `a = {a = {… = 1}}` whose innermost value lies n levels deep.
std::string inline_tables(std::size_t n) { return repeat("a = {", n - 1) + "a = 1" + repeat("}", n - 1) + "\n"; }

// `a = [[…[1]…]]` whose innermost value lies n levels deep.
std::string arrays(std::size_t n) { return "a = " + repeat("[", n - 1) + "1" + repeat("]", n - 1) + "\n"; }

TEST(TomlNesting, EveryFormIsBoundedAtExactlyTheLimit) {
  const std::size_t n = kMaxTomlNesting;
  struct Case {
    std::string deepest;   // n levels: accepted
    std::string too_deep;  // n + 1 levels (n + 2 for pairs of levels): refused
  };
  const Case cases[] = {
      {dotted(n) + " = 1\n", dotted(n + 1) + " = 1\n"},
      {"[" + dotted(n) + "]\n", "[" + dotted(n + 1) + "]\n"},
      {"[[" + dotted(n - 1) + "]]\n", "[[" + dotted(n) + "]]\n"},
      // A header's parts and its keys' parts add up.
      {"[" + dotted(n / 2) + "]\n" + dotted(n / 2) + " = 1\n",
       "[" + dotted(n / 2) + "]\n" + dotted(n / 2 + 1) + " = 1\n"},
      {inline_tables(n), inline_tables(n + 1)},
      {arrays(n), arrays(n + 1)},
      // Arrays of inline tables, over several lines with comments.
      {"a = [ # x\n" + repeat("{a = [", n / 2 - 1) + "1" + repeat("]}", n / 2 - 1) + ",\n 2]\n",
       "a = [ # x\n 2, " + repeat("{a = [", n / 2) + "1" + repeat("]}", n / 2) + "]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(toml_nesting_exceeds(c.deepest)) << c.deepest.substr(0, 80);
    EXPECT_TRUE(toml_nesting_exceeds(c.too_deep)) << c.too_deep.substr(0, 80);
  }
}

TEST(TomlNesting, StringsAndCommentsAreNotStructure) {
  const std::string dots = repeat(".a[{", 200);
  const std::string shallow[] = {
      "\"" + dots + "\" = 1\n",
      "'" + dots + "' = 1\n",
      "a = \"\\\"" + dots + "\"\n",
      "a = '" + dots + "'\n",
      "a = \"\"\"\n" + dots + "\n\"\"\"\"\"\nb = 1\n",
      "a = '''\n" + dots + "\n'''\n",
      "# " + dots + "\n[b] # " + dots + "\nc = [1, # " + dots + "\n 2]\n",
      "a = 1.5\nb = 1979-05-27T07:32:00.999Z\n",
  };
  for (const std::string& text : shallow) EXPECT_FALSE(toml_nesting_exceeds(text)) << text.substr(0, 80);
  // A closed string gives the levels after it back to the scan.
  EXPECT_TRUE(toml_nesting_exceeds("a = \"]]]}\"\n" + arrays(kMaxTomlNesting + 1)));
}

TEST(TomlNesting, LoadersRefuseWithTheirOwnMessage) {
  // Deep enough to exhaust the stack inside the TOML reader.
  const std::string key = dotted(31'000);
  for (const std::string& text : {key + " = 1\n", "[" + key + "]\n", "[[" + key + "]]\n"}) {
    const auto config = AppConfig::from_toml(text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "app config is invalid");
    const auto secrets = parse_notification_secrets(text);
    ASSERT_FALSE(secrets);
    EXPECT_EQ(secrets.error().text(), "notification secrets file is invalid");
  }
  // What the scan lets through, the reader reads (and the record rules judge).
  EXPECT_EQ(AppConfig::from_toml(dotted(kMaxTomlNesting) + " = 1\n").error().text(), "app config is invalid");
}

}  // namespace
}  // namespace velmora::config
