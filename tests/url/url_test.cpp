/*
 * Drives parse_url with tables of input and expected text, first for absolute URLs and then for
 * references resolved against a base, and compares what href() writes back. Because the comparison
 * is made on the serialized form, a row checks parsing and normalization together. Between the two
 * tables, single parses look at the components themselves, where an absent part and an empty one
 * are different results.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace velmora::url {
namespace {

struct Case {
  const char* input;
  const char* href;  // null: the parse fails
};

TEST(Url, ParsesAbsoluteUrlsAsTheWhatwgStandardDoes) {
  const Case cases[] = {
      {"https://GitHub.COM/a/b.tar.gz", "https://github.com/a/b.tar.gz"},
      {"HTTPS://github.com", "https://github.com/"},
      {"  https://github.com/x \n", "https://github.com/x"},
      {"https://git\thub.com/x", "https://github.com/x"},            // tabs removed anywhere
      {"https:github.com/x", "https://github.com/x"},                 // special: slashes optional
      {"https:\\\\github.com\\a\\b", "https://github.com/a/b"},      // backslash is a slash
      {"https://github.com:443/x", "https://github.com/x"},           // default port dropped
      {"https://github.com:8443/x", "https://github.com:8443/x"},
      {"https://github.com/a/./b/../c", "https://github.com/a/c"},
      {"https://github.com/a/%2e%2E/c", "https://github.com/c"},
      {"https://github.com/?", "https://github.com/?"},
      {"https://github.com/#", "https://github.com/#"},
      {"https://u:p@github.com/", "https://u:p@github.com/"},
      {"https://github.com/a b", "https://github.com/a%20b"},
      {"github.com/x", nullptr},
      {"https://", nullptr},
      {"https://github.com:99999/", nullptr},
      {"https://git hub.com/", nullptr},
      {"https://[::1/", nullptr},
  };
  // A null href ends the round after the failure check, so parsed->href() is reached only once
  // ASSERT_TRUE has shown that there is a value.
  for (const Case& c : cases) {
    auto parsed = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(parsed) << c.input;
      continue;
    }
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().text();
    EXPECT_EQ(parsed->href(), c.href) << c.input;
  }
}

TEST(Url, ReportsCredentialsQueryAndFragmentPresence) {
  auto bare = parse_url("https://host/x?");
  ASSERT_TRUE(bare);
  // The trailing ? gives a query that is present but empty, while the missing # leaves the
  // fragment unset. href() needs that difference to write a lone ? back.
  EXPECT_EQ(bare->query, "");
  EXPECT_FALSE(bare->fragment);
  auto user = parse_url("https://me@host/");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "me");
  EXPECT_FALSE(user->password);
  auto password = parse_url("https://:secret@host/");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->password, "secret");
  EXPECT_EQ(parse_url("github.com").error().text(), "relative URL without a base");
}

TEST(Url, ResolvesReferencesAgainstABase) {
  const auto base = parse_url("https://github.com/a/b/c.tar.gz?x=1#f");
  ASSERT_TRUE(base);
  // The base path is /a/b/c.tar.gz: d.tar.gz replaces its last segment, ../d also drops b, and the
  // empty reference keeps path and query but loses #f.
  const Case cases[] = {
      {"d.tar.gz", "https://github.com/a/b/d.tar.gz"},
      {"../d", "https://github.com/a/d"},
      {"/root", "https://github.com/root"},
      {"\\root", "https://github.com/root"},
      {"//objects.githubusercontent.com/o", "https://objects.githubusercontent.com/o"},
      {"?y=2", "https://github.com/a/b/c.tar.gz?y=2"},
      {"#g", "https://github.com/a/b/c.tar.gz?x=1#g"},
      {"", "https://github.com/a/b/c.tar.gz?x=1"},
      {"https:d", "https://github.com/a/b/d"},  // the base's own scheme: relative (RFC 3986: absolute)
      {"http://other/x", "http://other/x"},
      {"https://release-assets.githubusercontent.com/r?sig=1", "https://release-assets.githubusercontent.com/r?sig=1"},
  };
  for (const Case& c : cases) {
    auto resolved = parse_url(c.input, *base);
    ASSERT_TRUE(resolved) << c.input << ": " << resolved.error().text();
    EXPECT_EQ(resolved->href(), c.href) << c.input;
  }
  // A base does not rescue an input that is invalid in itself: here the host is empty and the port
  // is above 65535.
  EXPECT_FALSE(parse_url("https://:99999999/", *base));
}

}  // namespace
}  // namespace velmora::url
