// The relay calls' own guards: the refusal text a remote body may put on a terminal, and the
// minute below 1 KiB/s after which a stalled relay is given up.

#include <gtest/gtest.h>

#include <chrono>

#include "http/server.hpp"
#include "transfer_relay/relay_client.hpp"

namespace velmora::transfer {
namespace {

TEST(RelayClient, RefusalBodiesAreCutAtACharacterAndLoseTheirControls) {
  struct Case {
    std::string body;
    std::string shown;
  };
  const std::string long_x(4'095, 'x');
  const std::string long_y(5'000, 'y');
  std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"esc\x1b[2Jtab\tnl\n", "esc\xEF\xBF\xBD[2Jtab\xEF\xBF\xBDnl\xEF\xBF\xBD"},
      {"c1 \xC2\x9B here", "c1 \xEF\xBF\xBD here"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  // A character that would pass the bound is left out whole.
  cases.push_back({long_x + "\xC3\xA9", long_x});
  cases.push_back({long_y, long_y.substr(0, 4'096)});
  for (const Case& c : cases) EXPECT_EQ(relay_error_body(c.body), c.shown) << c.body.substr(0, 20);
}

TEST(RelayClient, AStalledRelayIsGivenUpAfterAMinuteBelowOneKibPerSecond) {
  // A listener whose backlog takes the connection and that never answers.
  const auto silent = http::Listener::bind({"127.0.0.1", 0});
  ASSERT_TRUE(silent);
  const auto started = std::chrono::steady_clock::now();
  const auto pending = fetch_pending_transfers("http://127.0.0.1:" + std::to_string(silent->port()), "token");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is<VelmoraError::Http>()) << pending.error().text();
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_LT(waited, std::chrono::seconds(90));
}

}  // namespace
}  // namespace velmora::transfer
