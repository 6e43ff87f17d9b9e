// The hidden login browser's address rule, its navigation bookkeeping, the login post and the
// reading of the page snapshot.

#include <gtest/gtest.h>

#include "server_ops/authenticated_server_navigation.hpp"

namespace velmora::mac {
namespace {

// Reports a bad address without stopping the test, because a function that returns a value cannot
// use the fatal assertions; an empty address then stands in.
Url url(std::string_view text) {
  std::optional<Url> parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Url{});
}

TEST(AuthenticatedServerNavigationGuard, AllowsOnlyTheOriginWithoutCredentials) {
  // Mixed case on purpose: scheme and host are compared in lower case, and the path is no part of
  // the origin.
  const AuthenticatedServerNavigationGuard guard(url("HTTP://LocalHost:8080/pc/PolicyCenter.do"));
  EXPECT_EQ(guard.originScheme(), "http");
  EXPECT_EQ(guard.originHost(), "localhost");
  EXPECT_EQ(guard.originPort(), 8080);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:8080/pc/Other.do", true},
      {"http://LOCALHOST:8080/", true},
      {"http://localhost:8080/pc?page=2&x", true},
      {"http://localhost:8080/pc?loginpasswordx=1", true},
      {"http://localhost:8081/pc", false},
      {"http://localhost/pc", false},
      {"https://localhost:8080/pc", false},
      {"http://127.0.0.1:8080/pc", false},
      {"http://user@localhost:8080/pc", false},
      {"http://user:pw@localhost:8080/pc", false},
      {"http://localhost:8080/pc#top", false},
      {"http://localhost:8080/pc?a=1&Password=x", false},
      {"http://localhost:8080/pc?LOGINNAME", false},
      {"http://localhost:8080/pc?userName=a", false},
      {"http://localhost:8080/pc?loginPassword=", false},
      {"http://localhost:8080/pc?pass%77ord=x", false},
      {"mailto:someone@localhost", false},
  };
  for (const auto& [text, allowed] : cases) EXPECT_EQ(guard.isAllowedNavigationURL(url(text)), allowed) << text;

  // An origin without a port allows only addresses without one.
  const AuthenticatedServerNavigationGuard portless(url("http://localhost/pc"));
  EXPECT_TRUE(portless.isAllowedNavigationURL(url("http://localhost/x")));
  // Port 80 is the default for http, yet it is refused: the port is compared as written, with no
  // default filled in.
  EXPECT_FALSE(portless.isAllowedNavigationURL(url("http://localhost:80/x")));
}

TEST(AuthenticatedServerNavigationGuard, CountsRefusedMainFrameNavigationsAndTracksTheProofNavigation) {
  AuthenticatedServerNavigationGuard guard(url("http://127.0.0.1:8080/pc"));
  EXPECT_TRUE(guard.decideNavigationPolicy(url("http://127.0.0.1:8080/pc/a"), true));
  // Refused, but not counted: the frame flag must be exactly true for the generation to move, so
  // false and unknown leave it at 0.
  EXPECT_FALSE(guard.decideNavigationPolicy(url("http://127.0.0.1:9090/pc"), false));
  EXPECT_FALSE(guard.decideNavigationPolicy(url("http://127.0.0.1:9090/pc"), std::nullopt));
  EXPECT_FALSE(guard.decideNavigationPolicy(std::nullopt, false));
  EXPECT_EQ(guard.generation(), 0u);
  EXPECT_FALSE(guard.decideNavigationPolicy(url("http://evil.example:8080/pc"), true));
  // A missing address in the main frame is refused and counted like a foreign one, which brings
  // the generation to 2.
  EXPECT_FALSE(guard.decideNavigationPolicy(std::nullopt, true));
  EXPECT_EQ(guard.generation(), 2u);

  // A cancelled navigation is not taken as a failure; the other code below sets the flag, which
  // then stays until it is cleared.
  guard.navigationFailed(cancelledNavigationErrorCode);
  EXPECT_FALSE(guard.hasNavigationFailed());
  guard.navigationFailed(-1004);
  EXPECT_TRUE(guard.hasNavigationFailed());
  guard.clearNavigationFailed();
  EXPECT_FALSE(guard.hasNavigationFailed());

  guard.beginProofNavigation(7);
  // The finish of navigation 6 arrives while 7 is awaited and is ignored, so a late event from an
  // older load cannot complete the current proof.
  guard.navigationFinished(6);
  EXPECT_FALSE(guard.isProofNavigationFinished());
  guard.navigationFinished(7);
  EXPECT_TRUE(guard.isProofNavigationFinished());
  // Starting a new proof navigation drops the finished state of the previous one; otherwise the
  // old page would pass for the new one.
  guard.beginProofNavigation(8);
  EXPECT_EQ(guard.proofNavigationID(), 8u);
  EXPECT_FALSE(guard.isProofNavigationFinished());

  // A new window never opens; an allowed address loads in the session's own page.
  EXPECT_EQ(guard.newWindowRequested(url("http://127.0.0.1:8080/pc/b"), false), url("http://127.0.0.1:8080/pc/b"));
  // With true as the second argument, even an allowed address is not handed back for loading.
  EXPECT_EQ(guard.newWindowRequested(url("http://127.0.0.1:8080/pc/b"), true), std::nullopt);
  EXPECT_EQ(guard.newWindowRequested(url("http://other:8080/pc/b"), false), std::nullopt);
  EXPECT_EQ(guard.newWindowRequested(std::nullopt, false), std::nullopt);
  // Still 2: refused window requests do not count as refused main-frame navigations.
  EXPECT_EQ(guard.generation(), 2u);
}

TEST(AuthenticatedServerLoginSubmission, LoginURLSitsBesideTheHomePage) {
  // The last path component is replaced, so `/pc/PolicyCenter.do` gives `/pc/Login.do`. A trailing
  // slash does not protect the component before it: `/pc/` gives `/Login.do`. An empty path gives
  // the same. A query, fragment, user information, foreign host or other scheme yields no login
  // address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://localhost:8080/pc/PolicyCenter.do", "http://localhost:8080/pc/Login.do"},
      {"https://127.0.0.1:8443/pc/", "https://127.0.0.1:8443/Login.do"},
      {"http://localhost:8080", "http://localhost:8080/Login.do"},
      {"http://localhost:8080/", "http://localhost:8080/Login.do"},
      {"http://[::1]:8080/a/b/c.do", "http://[::1]:8080/a/b/Login.do"},
      {"http://localhost/pc/x", "http://localhost/pc/Login.do"},
      {"http://localhost:8080/pc/PolicyCenter.do?x=1", std::nullopt},
      {"http://localhost:8080/pc#f", std::nullopt},
      {"http://u:p@localhost:8080/pc", std::nullopt},
      {"http://example.com:8080/pc", std::nullopt},
      {"ftp://localhost/pc", std::nullopt},
  };
  for (const auto& [home, expected] : cases) {
    const std::optional<Url> login = AuthenticatedServerLoginSubmission::loginURL(url(home));
    EXPECT_EQ(login ? std::optional(login->absoluteString) : std::nullopt, expected) << home;
  }
}

TEST(AuthenticatedServerLoginSubmission, PostsExactlyTheTwoFormEncodedFields) {
  EXPECT_EQ(AuthenticatedServerLoginSubmission::formBody("su", "gw"), "loginName=su&loginPassword=gw");
  // A space becomes `%20` and a plus `%2B`, so a form decoder cannot mistake one for the other.
  // Escaping `&` and `=` keeps a value from starting another field. The characters `~`, `-`, `.`
  // and `_` stay as they are.
  EXPECT_EQ(AuthenticatedServerLoginSubmission::formBody("a b+c", "p&q=r~-._%/"),
            "loginName=a%20b%2Bc&loginPassword=p%26q%3Dr~-._%25%2F");
  // The accented letter is two bytes in UTF-8 and each is escaped separately. An empty password
  // still sends its field name.
  EXPECT_EQ(AuthenticatedServerLoginSubmission::formBody("\xC3\xA9", ""), "loginName=%C3%A9&loginPassword=");

  const Url login = url("http://localhost:8080/pc/Login.do");
  const AuthenticatedServerLoginRequest request = AuthenticatedServerLoginSubmission::request(login, "su", "g+w", 30);
  EXPECT_EQ(request.url, login);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "loginName=su&loginPassword=g%2Bw");
  EXPECT_EQ(request.timeoutInterval, 30);
  // The length counts the encoded body: 12 for `loginName=su`, 1 for `&`, 14 for `loginPassword=`
  // and 5 for `g%2Bw`, 32 in total.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Content-Length", "32"}};
  EXPECT_EQ(request.headers, headers);
  // The timeout is held between 5 and 120 seconds: 1 is raised, 600 is lowered, and the 30 above
  // passes unchanged.
  EXPECT_EQ(AuthenticatedServerLoginSubmission::request(login, "", "", 1).timeoutInterval, 5);
  EXPECT_EQ(AuthenticatedServerLoginSubmission::request(login, "", "", 600).timeoutInterval, 120);
}

TEST(AuthenticatedServerDOMSnapshotScript, DecodesTheScriptResult) {
  using Snapshot = AuthenticatedServerDOMSnapshot;
  const auto decode = AuthenticatedServerDOMSnapshotScript::decode;
  EXPECT_EQ(decode(R"({"readyState":"complete","loginDOMVisible":false,"screenRootVisible":true,)"
                   R"("screenIdentifier":"gw-ScreenWidget"})"),
            (Snapshot{"complete", false, true, "gw-ScreenWidget"}));
  // Missing or mistyped members fall back; anything but an object is no snapshot.
  EXPECT_EQ(decode(R"({"readyState":3,"loginDOMVisible":"true","screenIdentifier":null})"), Snapshot{});
  EXPECT_EQ(decode("{}"), Snapshot{});
  // An empty object still decodes to a default snapshot, so callers must tell that apart from no
  // snapshot at all, which is what these inputs give.
  for (const std::string_view bad : {"", "null", "[]", "\"complete\"", "true", "{"})
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  // The script has to name the member that `decode` reads; a renamed key would silently fall back
  // to the default.
  EXPECT_NE(AuthenticatedServerDOMSnapshotScript::source().find("screenIdentifier"), std::string_view::npos);
}

}  // namespace
}  // namespace velmora::mac
