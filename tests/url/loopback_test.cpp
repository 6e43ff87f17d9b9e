/*
 * Asks is_loopback_host about each host in a table twice, first with the name localhost not
 * accepted, then with it accepted.
 */
#include "url/loopback.hpp"

#include <gtest/gtest.h>

namespace velmora::url {
namespace {

TEST(LoopbackHost, LiteralFormsAlwaysAndTheNameOnlyWhereAllowed) {
  const struct {
    std::string_view host;
    // The columns differ just for localhost, in any letter case. A trailing dot, the short form
    // 127.1 and an IPv4-mapped address are refused both times.
    bool literal_only, with_name;
  } cases[] = {
      {"127.0.0.1", true, true},     {"127.255.1.9", true, true},  {"[::1]", true, true},
      {"::1", true, true},           {"localhost", false, true},   {"LocalHost", false, true},
      {"localhost.", false, false},  {"0.0.0.0", false, false},    {"[::]", false, false},
      {"[::ffff:127.0.0.1]", false, false}, {"128.0.0.1", false, false}, {"127.1", false, false},
      {"example.com", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host, false), c.literal_only) << c.host;
    EXPECT_EQ(is_loopback_host(c.host, true), c.with_name) << c.host;
  }
}

}  // namespace
}  // namespace velmora::url
