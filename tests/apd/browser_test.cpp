#include "apd/browser.hpp"

#include <atomic>
#include <chrono>

#include "process_scan/scan_lookups.hpp"
#include "support/apd_project.hpp"
#include "support/driver_sources.hpp"
#include "support/scoped_env.hpp"

namespace velmora::apd::browser {
namespace {

using namespace std::chrono_literals;

// The real resolver, or after `honest_calls` resolutions a server of another process instance.
class SwitchingResolver : public ApdLiveServerResolver {
 public:
  explicit SwitchingResolver(int honest_calls) : honest_(honest_calls) {}
  Result<std::optional<process_scan::ConfiguredServerReadinessBinding>> resolve(
      const std::filesystem::path& root, std::string_view application) const override {
    auto binding = TRY(ProcessScanApdLiveServerResolver().resolve(root, application));
    if (calls_++ >= honest_ && binding) binding->process_instance_id = std::string(64, 'f');
    return binding;
  }

 private:
  int honest_;
  mutable std::atomic<int> calls_{0};
};

class TokenInsertion : public ::testing::Test {
 protected:
  testing::ApdProject project;
  testing::TempDir cache;
  testing::ScopedEnv no_chrome{"CHROME_BINARY", nullptr};
  testing::ScopedEnv no_user{"ZEDORIZID_SERVER_LOGIN_USER", nullptr};
  testing::ScopedEnv no_password{"ZEDORIZID_SERVER_LOGIN_PASSWORD", nullptr};

  void SetUp() override {
    if (!testing::real_browser_available()) GTEST_SKIP() << "no distribution ChromeDriver pinned by this build";
  }

  ApdBrowserRefreshRequest request() {
    auto binding = process_scan::configured_server_readiness_binding(project.root(), "Server", std::nullopt);
    EXPECT_TRUE(binding && *binding) << (binding ? "no server" : binding.error().text());
    ApdBrowserRefreshRequest r;
    r.project_root = project.root().string();
    if (binding && *binding) r.server = **binding;
    r.targets = ApdScreenAutomationTargets::defaults();
    r.token = "tok-0123456789";
    r.chromedriver_directory = cache.path() / "chromedriver";
    r.headless = true;
    r.browser = selenium::BrowserKind::Chrome;
    return r;
  }

  Result<ApdBrowserRefreshResult> insert(ApdBrowserRefreshRequest r, int honest_resolutions = 1000) {
    SeleniumApdTokenInserter inserter(std::make_shared<SwitchingResolver>(honest_resolutions));
    return inserter.insert_token(std::move(r));
  }
};

TEST_F(TokenInsertion, TheTokenIsTypedCommittedAndConfirmedRealBrowser) {
  struct Case {
    std::string switches;
    std::size_t entries;
  };
  for (const auto& c : std::vector<Case>{{"", 1}, {"entry-only", 2}}) {
    project.start_server(c.switches);
    auto inserted = insert(request());
    ASSERT_TRUE(inserted) << c.switches << ": " << inserted.error().text();
    EXPECT_EQ(*inserted, (ApdBrowserRefreshResult{project.server_url(), R"(textarea[id$="tokenTextArea_Input"])",
                                                  c.entries, true}))
        << c.switches;
  }
  EXPECT_EQ(project.record(), "login\ntoken tok-0123456789\nlogin\ntoken tok-0123456789\n");
}

TEST_F(TokenInsertion, RefusalsBeforeTheTokenIsTypedRealBrowser) {
  struct Case {
    std::string switches;
    int honest_resolutions;
    std::function<void(ApdBrowserRefreshRequest&)> change;
    std::string error;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"get-form", 1000, nullptr, "APD browser requires a same-origin POST login form", ""},
      {"cross-port-form", 1000, nullptr, "APD browser requires a same-origin POST login form", ""},
      {"redirect-port", 1000, nullptr, "APD browser left the selected local server origin", "login\n"},
      // Resolutions: before the login page, before its submission, before typing, before the commit.
      {"", 2, nullptr, "selected server identity changed before browser credential submission", "login\n"},
      {"", 1000, [](auto& r) { r.server.server_url = "http://localhost:" + std::to_string(r.server.port) + "/pc/"; },
       "selected server URL is not an exact local server origin", ""},
      {"", 1000, [](auto& r) { r.targets.token_popup_id = "bad id"; }, "APD screen selector id is not supported",
       "login\n"},
  };
  for (const auto& c : cases) {
    project.start_server(c.switches);
    auto r = request();
    if (c.change) c.change(r);
    const auto before = project.record();
    auto inserted = insert(r, c.honest_resolutions);
    ASSERT_FALSE(inserted) << c.switches;
    EXPECT_EQ(inserted.error().text(), c.error) << c.switches;
    EXPECT_EQ(project.record().substr(before.size()), c.record) << c.switches << " " << c.error;
  }
}

TEST_F(TokenInsertion, APopupThatClosesLateIsConfirmedRealBrowser) {
  project.start_server("close-after=5000");
  const auto began = std::chrono::steady_clock::now();
  auto inserted = insert(request());
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(TokenInsertion, APopupThatStaysIsNotConfirmedRealBrowser) {
  project.start_server("never-close");
  EXPECT_EQ(insert(request()).error().text(), "APD token commit was not confirmed in the browser session");
  EXPECT_EQ(project.record(), "login\ntoken tok-0123456789\n");
}

TEST_F(TokenInsertion, AButtonWithoutItsFieldEndsTheSearchRealBrowser) {
  project.start_server("no-field");
  EXPECT_EQ(insert(request()).error().text(), "APD token field was not found");
  EXPECT_EQ(project.record(), "login\n");
}

TEST(ApdLogin, SettingsFromTheEnvironment) {
  {
    testing::ScopedEnv user("ZEDORIZID_SERVER_LOGIN_USER", "   ");
    testing::ScopedEnv password("ZEDORIZID_SERVER_LOGIN_PASSWORD", "  ");
    const auto login = zedorizid_login_settings();
    EXPECT_EQ(login.user, "su");
    EXPECT_EQ(login.password, "  ");
  }
  testing::ScopedEnv user("ZEDORIZID_SERVER_LOGIN_USER", " admin ");
  testing::ScopedEnv password("ZEDORIZID_SERVER_LOGIN_PASSWORD", nullptr);
  const auto login = zedorizid_login_settings();
  EXPECT_EQ(login.user, " admin ");
  EXPECT_EQ(login.password, "qj");
}

}  // namespace
}  // namespace velmora::apd::browser
