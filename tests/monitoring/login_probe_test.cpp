#include "monitoring/login_probe.hpp"

#include <gtest/gtest.h>

#include "monitoring/fake_login_server.hpp"
#include "support/scoped_env.hpp"

namespace velmora::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeLoginServer;
using testing::ScopedEnv;

constexpr std::string_view kScreen = "<html><body><div class=\"gw-screenwidget\">Desktop</div></body></html>";
constexpr std::string_view kLoginPage =
    "<form><input name=\"loginName\"><input name=\"loginPassword\" type=password></form>";

ProbeUrl url(std::string_view text) {
  auto parsed = parse_probe_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : ProbeUrl{};
}

TEST(LoginProbeUrls, ProductAndLoginUrls) {
  auto user = credential_free_url("http://su:qj@127.0.0.1:8180/pc/PolicyCenter.do");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "local Zedorizid UI URL must not contain credentials");
  auto broken = zedorizid_login_url("not a url");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("failed to parse local Zedorizid UI URL: ")) << broken.error().text();
  EXPECT_GT(broken.error().text().size(), std::string_view("failed to parse local Zedorizid UI URL: ").size());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8180/pc/PolicyCenter.do?x=1#top", "http://127.0.0.1:8180/pc/Login.do"},
      {"http://127.0.0.1:8180/pc", "http://127.0.0.1:8180/Login.do"},
      {"http://127.0.0.1:8180/pc/", "http://127.0.0.1:8180/Login.do"},
      {"http://127.0.0.1:8180/", "http://127.0.0.1:8180/Login.do"},
  };
  for (const auto& [ui, login] : cases) {
    auto result = zedorizid_login_url(ui);
    ASSERT_TRUE(result) << ui;
    EXPECT_EQ(result->text, login) << ui;
    EXPECT_EQ(result->query, std::nullopt);
  }
  auto product = credential_free_url("http://127.0.0.1:8180/pc/PolicyCenter.do?x=1#top");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->text, "http://127.0.0.1:8180/pc/PolicyCenter.do");
}

TEST(LoginProbeUrls, SameOriginAndProductRules) {
  const auto product = url("http://127.0.0.1:8180/pc/PolicyCenter.do");
  const std::vector<std::pair<std::string, bool>> origin = {
      {"http://127.0.0.1:8180/pc/Other.do?tab=1", true},
      {"http://127.0.0.1:8181/pc/PolicyCenter.do", false},
      {"http://localhost:8180/pc/PolicyCenter.do", false},
      {"https://127.0.0.1:8180/pc/PolicyCenter.do", false},
      {"http://u@127.0.0.1:8180/pc/PolicyCenter.do", false},
      {"http://127.0.0.1:8180/pc/PolicyCenter.do?LoginName=su", false},
      {"http://127.0.0.1:8180/pc/PolicyCenter.do?a=1&pass%77ord=x", false},
      {"http://127.0.0.1:8180/pc/PolicyCenter.do?user+name=x", true},
  };
  for (const auto& [candidate, same] : origin) {
    EXPECT_EQ(url_has_same_origin_and_no_credentials(url(candidate), product), same) << candidate;
  }
  EXPECT_TRUE(url_has_same_origin_and_no_credentials(url("http://127.0.0.1/x"), url("http://127.0.0.1:80/y")));

  EXPECT_TRUE(final_url_is_credential_free_product_url(url("http://127.0.0.1:8180/pc/PolicyCenter.do/"), product));
  EXPECT_FALSE(final_url_is_credential_free_product_url(url("http://127.0.0.1:8180/pc/Other.do"), product));
  const auto login_product = url("http://127.0.0.1:8180/pc/LOGIN.do");
  EXPECT_FALSE(final_url_is_credential_free_product_url(login_product, login_product));
}

TEST(LoginProbeBody, LoadedScreenJudgement) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kScreen), true},
      {"<DIV CLASS='x GW-ScreenWidget y'>ok</DIV>", true},
      {"<script>var s = '<div class=\"gw-screenwidget\">';</script>", false},
      {"<script type=x><div class=\"gw-screenwidget\"></script><div class=\"gw-screenwidget\">", true},
      {"<style>.a{}</style><div class=\"gw-screenwidget\" style=\"display: none\">", false},
      {"<div class=\"gw-screenwidget\" hidden>", false},
      {"<div class=\"gw-screenwidget\" aria-hidden=\"true\">", false},
      {"<div class=\"gw-screenwidget\" hidden><div class=\"gw-screenwidget\">", true},
      {"<div class=\"gw-screenwidget-x\">", false},
      {std::string(kScreen) + std::string(kLoginPage), false},
      {"<div class=\"gw-screenwidget\"> <form name=\"username\"> name=\"password\"", false},
      {"<div class=\"gw-screenwidget\" id=loginPanel>", false},
      {"<div class=\"gw-screenwidget\"", false},
      {"no tags", false},
  };
  for (const auto& [body, loaded] : cases) EXPECT_EQ(zedorizid_body_indicates_loaded_screen(body), loaded) << body;
}

TEST(LoginProbeCredentialsTest, EnvironmentThenFallbacks) {
  {
    ScopedEnv user("ZEDORIZID_SERVER_LOGIN_USER", "   ");
    ScopedEnv password("ZEDORIZID_SERVER_LOGIN_PASSWORD", "");
    const auto credentials = login_probe_credentials();
    EXPECT_EQ(credentials.user_name, "su");
    EXPECT_EQ(credentials.password, "qj");
  }
  ScopedEnv user("ZEDORIZID_SERVER_LOGIN_USER", " admin ");
  ScopedEnv password("ZEDORIZID_SERVER_LOGIN_PASSWORD", " s3cret ");
  const auto credentials = login_probe_credentials();
  EXPECT_EQ(credentials.user_name, " admin ");
  EXPECT_EQ(credentials.password, " s3cret ");
}

// A server whose login sets a session cookie and redirects to the product page, which shows the
// screen only with that cookie.
FakeHttpResponse session_server(const FakeHttpRequest& request) {
  if (request.method == "POST" && request.target == "/pc/Login.do") {
    if (request.body != "loginName=su+admin&loginPassword=q%26j") return {200, {}, std::string(kLoginPage)};
    return {302, {"Location: /pc/PolicyCenter.do", "Set-Cookie: JSESSIONID=abc; Path=/"}, ""};
  }
  if (request.target == "/pc/PolicyCenter.do" && request.cookie.find("JSESSIONID=abc") != std::string::npos) {
    return {200, {}, std::string(kScreen)};
  }
  return {200, {}, std::string(kLoginPage)};
}

TEST(LoginProbeExchange, LoginRedirectWithSessionShowsTheScreen) {
  FakeLoginServer server(session_server);
  const auto result = probe_zedorizid_login_once(server.url("/pc/PolicyCenter.do?ignored=1"), {"su admin", "q&j"}, 5s);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(*result);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/pc/Login.do");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/pc/PolicyCenter.do");
  EXPECT_EQ(login_probe_decision(result), std::nullopt);

  // Refused credentials: the login page comes back on both requests.
  const auto refused = probe_zedorizid_login_once(server.url("/pc/PolicyCenter.do"), {"su", "wrong"}, 5s);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(login_probe_decision(refused), "the login probe did not return a concrete authenticated Zedorizid Screen");
  EXPECT_EQ(server.requests().size(), 4u);
  // A fresh probe has a fresh cookie store: no cookie on its product request.
  EXPECT_EQ(server.requests()[3].cookie, "");
}

TEST(LoginProbeExchange, ForeignAndEndlessRedirectsAreNotFollowed) {
  FakeLoginServer other([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, std::string(kScreen)}; });
  FakeLoginServer server([&](const FakeHttpRequest& request) {
    if (request.method == "POST") return FakeHttpResponse{302, {"Location: " + other.url("/pc/PolicyCenter.do")}, ""};
    return FakeHttpResponse{302, {"Location: /pc/PolicyCenter.do?loop=1"}, ""};  // same origin, forever
  });
  const auto result = probe_zedorizid_login_once(server.url("/pc/PolicyCenter.do"), {"su", "qj"}, 5s);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(*result);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u + kLoginProbeRequestsPerChain);
}

TEST(LoginProbeExchange, OneRaisedTimeoutAndABoundedBody) {
  FakeLoginServer slow([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, "", 3s}; });
  const auto started = std::chrono::steady_clock::now();
  const auto result = probe_zedorizid_login_once(slow.url("/pc/PolicyCenter.do"), {"su", "qj"}, 100ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2500ms);
  const auto decision = login_probe_decision(result);
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->starts_with("the login readiness probe failed or timed out before confirmation: "))
      << *decision;

  FakeLoginServer huge([](const FakeHttpRequest&) {
    return FakeHttpResponse{200, {}, std::string(kLoginProbeBodyLimit + 1, 'x')};
  });
  const auto refused = probe_zedorizid_login_once(huge.url("/pc/PolicyCenter.do"), {"su", "qj"}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("exceeds"), std::string::npos) << refused.error().text();

  // Nothing listens: a connection failure is an error, not "no screen".
  std::uint16_t closed_port = 0;
  {
    FakeLoginServer gone([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
    closed_port = gone.port();
  }
  const auto refused_connection = probe_zedorizid_login_once(
      "http://127.0.0.1:" + std::to_string(closed_port) + "/pc/PolicyCenter.do", {"su", "qj"}, 2s);
  EXPECT_FALSE(refused_connection);
}

TEST(LoginProbeExchange, StopRequestEndsTheProbe) {
  FakeLoginServer slow([](const FakeHttpRequest&) { return FakeHttpResponse{200, {}, "", 3s}; });
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = probe_zedorizid_login_once(slow.url("/pc/PolicyCenter.do"), {"su", "qj"}, 10s,
                                                 rt::Interrupt{.stop = stop.get_token()});
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace velmora::monitoring
