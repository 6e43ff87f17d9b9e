#include "apd/local_server.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "support/driver_sources.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::apd::local_server {
namespace {

TEST(ApdLocalServer, OriginPinning) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"http://127.0.0.1:8180/pc/PolicyCenter.do", ""},
      {"http://localhost:8180/pc/PolicyCenter.do", "selected server URL is not an exact local server origin"},
      {"http://127.0.0.1/pc/PolicyCenter.do", "selected server URL is not an exact local server origin"},
      {"http://127.0.0.1:8181/pc/PolicyCenter.do", "selected server URL is not an exact local server origin"},
      {"https://127.0.0.1:8180/pc/PolicyCenter.do", "selected server URL is not an exact local server origin"},
      {"http://127.0.0.1:8180/pc/PolicyCenter.do?x=1", "selected server URL is not an exact local server origin"},
      {"http://u@127.0.0.1:8180/pc/", "selected server URL is not an exact local server origin"},
      {"::not a url", "selected server URL could not be parsed"},
  };
  for (const auto& [target, error] : targets) {
    auto pinned = PinnedZedorizidOrigin::from_target(target, 8180);
    EXPECT_EQ(pinned ? "" : pinned.error().text(), error) << target;
  }
  const auto pinned = PinnedZedorizidOrigin::from_target("http://127.0.0.1:8180/pc/PolicyCenter.do", 8180).value();
  EXPECT_TRUE(pinned.require(url::parse_url("http://127.0.0.1:8180/pc/x?a=1#f").value()));
  for (const auto* address : {"http://u@127.0.0.1:8180/pc/", "http://127.0.0.1:8181/pc/", "https://127.0.0.1:8180/",
                              "http://localhost:8180/"}) {
    EXPECT_EQ(pinned.require(url::parse_url(address).value()).error().text(),
              "APD browser left the selected local server origin")
        << address;
  }
}

TEST(ApdLocalServer, LoginAndEntryAddresses) {
  const std::vector<std::pair<std::string, std::string>> logins = {
      {"http://127.0.0.1:8180/pc/PolicyCenter.do", "http://127.0.0.1:8180/pc/Login.do"},
      {"http://127.0.0.1:8180/pc/", "http://127.0.0.1:8180/pc/Login.do"},
      {"http://127.0.0.1:8180/pc/PolicyCenter.do/", "http://127.0.0.1:8180/pc/Login.do"},
      {"http://127.0.0.1:8180", "http://127.0.0.1:8180/Login.do"},
      {"http://127.0.0.1:8180/?q=1#f", "http://127.0.0.1:8180/Login.do"},
  };
  for (const auto& [server, login] : logins) EXPECT_EQ(zedorizid_login_url(server).value().href(), login) << server;
  EXPECT_EQ(zedorizid_login_url("http://u:p@127.0.0.1:8180/pc/").error().text(),
            "selected server URL must not contain credentials");

  const auto targets = ApdScreenAutomationTargets::defaults();
  EXPECT_EQ(apd_entry_candidate_urls("http://127.0.0.1:8180/pc/PolicyCenter.do", targets),
            (std::vector<std::string>{"http://127.0.0.1:8180/pc/PolicyCenter.do",
                                      "http://127.0.0.1:8180/pc/PolicyCenter.do?entryPoint=ProductManagement",
                                      "http://127.0.0.1:8180/pc/PolicyCenter.do?location=APDProductManagementPage",
                                      "http://127.0.0.1:8180/pc/PolicyCenter.do?page=APDProductManagementPage"}));
  EXPECT_EQ(apd_entry_candidate_urls("http://127.0.0.1:8180/pc/?a=b", targets)[1],
            "http://127.0.0.1:8180/pc/?a=b&entryPoint=ProductManagement");
  EXPECT_EQ(apd_entry_candidate_urls("::", targets), std::vector<std::string>{"::"});
}

TEST(ApdLocalServer, SelectorsAndBrowserNames) {
  EXPECT_EQ(id_suffix_selector("AuthTokenButton").value(), R"([id$="AuthTokenButton"])");
  EXPECT_EQ(id_suffix_selector("a-b_9").value(), R"([id$="a-b_9"])");
  for (const auto* bad : {"", "a b", "a.b", "a\"b"}) {
    EXPECT_EQ(id_suffix_selector(bad).error().text(), "APD screen selector id is not supported") << bad;
  }
  using selenium::BrowserKind;
  const std::vector<std::pair<std::optional<std::string>, BrowserKind>> names = {
      {std::nullopt, BrowserKind::Auto}, {" ", BrowserKind::Auto},
      {"AUTO", BrowserKind::Auto},       {"  Google Chrome ", BrowserKind::Chrome},
      {"chromium", BrowserKind::Chrome}, {"Safari", BrowserKind::Safari},
      {"firefox", BrowserKind::Firefox}, {"MICROSOFT EDGE", BrowserKind::Edge},
      {"Brave", BrowserKind::Other},
  };
  for (const auto& [name, kind] : names) EXPECT_EQ(browser_kind_from_config(name), kind) << name.value_or("none");
}

// Serves the pages of the script cases by path.
class Pages : public http::Handler {
 public:
  explicit Pages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  http::ServerResponse on_request(http::ServerRequest request) override {
    const auto it = pages_.find(std::string(request.head.path()));
    if (it == pages_.end()) return {404, {}, ""};
    return {200, {{"Content-Type", "text/html"}}, it->second};
  }

 private:
  std::map<std::string, std::string> pages_;
};

// The three page scripts in a real browser: one session, one page per case.
TEST(ApdLocalServer, PageScriptsRealBrowser) {
  if (!testing::real_browser_available()) GTEST_SKIP() << "no distribution ChromeDriver pinned by this build";
  const std::string form_fields = R"(<input name="loginName"><input name="loginPassword" type="password">)";
  const std::string record_click =
      "<script>document.addEventListener('click', e => document.title = "
      "'clicked ' + (e.target.id || e.target.tagName), true);</script>";
  const std::string update_action = R"x(onclick="apdServicePlugin.refreshApdClientWithToken(token)")x";
  std::map<std::string, std::string> pages = {
      {"/login/ok", "<form method=post action=Login.do>" + form_fields +
                        "<button type=submit id=go>Log in</button></form>" + record_click},
      {"/login/get", "<form method=get>" + form_fields + "<button type=submit>Log in</button></form>"},
      {"/login/nomethod", "<form>" + form_fields + "<button type=submit>Log in</button></form>"},
      {"/login/cross", "<form method=post action='http://127.0.0.2:1/Login.do'>" + form_fields +
                           "<button type=submit>x</button></form>"},
      {"/login/param",
       "<form method=post action='Login.do?Password=1'>" + form_fields + "<button type=submit>x</button></form>"},
      {"/login/nosubmit", "<form method=post action=Login.do>" + form_fields + "</form>"},
      {"/commit/action",
       "<div id=APDAuthWithTokenPopup role=dialog><textarea id=P:tokenTextArea_Input></textarea>"
       "<button id=OK>OK</button><span id=plain " +
           update_action + ">Save</span></div>" + record_click},
      {"/commit/disabled",
       "<div id=APDAuthWithTokenPopup><textarea id=P:tokenTextArea_Input></textarea>"
       "<div class=x-item-disabled><button id=Update>Update</button></div>"
       "<button id=hiddenOK style='display:none'>OK</button><button id=Apply>Apply</button></div>" +
           record_click},
      // The popup identifier inside the text area's own id makes the text area its own root.
      {"/commit/own-root",
       "<div id=APDAuthWithTokenPopup><textarea id=APDAuthWithTokenPopup_tokenTextArea_Input></textarea>"
       "<button>Update</button></div>"},
      {"/confirm/visible", "<div id=X_APDAuthWithTokenPopup><textarea id=P:tokenTextArea_Input></textarea></div>"},
      {"/confirm/hidden",
       "<div id=X_APDAuthWithTokenPopup style='display:none'><textarea id=P:tokenTextArea_Input></textarea></div>"},
      {"/confirm/removed", "<div id=X_APDAuthWithTokenPopup></div>"},
  };
  auto server = http::RunningServer::start({"127.0.0.1", 0}, std::make_shared<Pages>(pages)).value();
  testing::TempDir dir;
  testing::ScopedEnv no_chrome("CHROME_BINARY", nullptr);
  auto manager = selenium::BrowserAutomationManager::create(dir.path() / "cache").value();
  auto session = manager.launch({.headless = true, .browser = selenium::BrowserKind::Chrome}).value();
  auto& driver = session.driver();
  const std::string field = R"(textarea[id$="tokenTextArea_Input"])";
  const std::string action = "apdServicePlugin.refreshApdClientWithToken(token)";
  const auto run = [&](const std::string& path, std::string_view script, const nlohmann::json& args) {
    EXPECT_TRUE(session.goto_url(server.origin() + path)) << path;
    auto result = driver.execute_script(script, args);
    EXPECT_TRUE(result) << path << ": " << (result ? "" : result.error().text);
    return result.value_or(nlohmann::json());
  };
  const auto title = [&] { return driver.execute_script("return document.title;", nlohmann::json::array()).value(); };
  const nlohmann::json login = {"su", "qj"};
  EXPECT_EQ(run("/login/ok", kLoginScript, login), true);
  for (const auto* refused : {"/login/get", "/login/nomethod", "/login/cross", "/login/param"}) {
    EXPECT_EQ(run(refused, kLoginScript, login), false) << refused;
  }
  EXPECT_EQ(run("/login/nosubmit", kLoginScript, login), false);
  EXPECT_EQ(
      driver.execute_script("return document.querySelector('input[name=loginName]').value;", nlohmann::json::array())
          .value(),
      "su");

  EXPECT_EQ(run("/commit/action", kCommitScript, {field, "APDAuthWithTokenPopup", action}), true);
  EXPECT_EQ(title(), "clicked plain");
  EXPECT_EQ(run("/commit/disabled", kCommitScript, {field, "APDAuthWithTokenPopup", action}), true);
  EXPECT_EQ(title(), "clicked Apply");
  EXPECT_EQ(run("/commit/own-root", kCommitScript, {field, "APDAuthWithTokenPopup", action}), false);

  EXPECT_EQ(run("/confirm/visible", kConfirmationScript, {field, "APDAuthWithTokenPopup"}), false);
  EXPECT_EQ(run("/confirm/hidden", kConfirmationScript, {field, "APDAuthWithTokenPopup"}), true);
  EXPECT_EQ(run("/confirm/removed", kConfirmationScript, {field, "APDAuthWithTokenPopup"}), true);
  EXPECT_TRUE(std::move(session).quit());
}

}  // namespace
}  // namespace velmora::apd::local_server
