#pragma once
// APD token insertion: a browser signs in to the running local server, finds its APD token
// popup, types the token, commits it and watches the popup close. The run is pinned to the
// server's exact loopback origin; the server's identity (through the live-server resolver) and
// the WebDriver endpoint are proven again before each step that hands over a secret; the password
// travels only as a script argument and the token only as keystrokes; every failure is a fixed
// message with no browser, driver or page text. Blocking: at most 20 s for the login, 20 s per
// entry address for the token button, 20 s for the field and 20 s for the confirmation, polled
// every 250 ms.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apd/inspection.hpp"
#include "apd/live_server.hpp"
#include "apd/strategy.hpp"
#include "error/result.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "selenium/browser_session.hpp"

namespace velmora::apd::browser {

struct ApdBrowserRefreshRequest {
  std::string project_root;
  process_scan::ConfiguredServerReadinessBinding server;
  ApdScreenAutomationTargets targets;
  std::string token;  // a secret
  std::optional<std::filesystem::path> chromedriver_directory;
  bool headless = false;
  selenium::BrowserKind browser = selenium::BrowserKind::Auto;
};

class ApdTokenInserter {
 public:
  virtual ~ApdTokenInserter() = default;
  virtual Result<ApdBrowserRefreshResult> insert_token(ApdBrowserRefreshRequest request) = 0;
};

// The browser inserter. Without a display (neither DISPLAY nor WAYLAND_DISPLAY) its browser runs
// headless whatever the request says.
class SeleniumApdTokenInserter final : public ApdTokenInserter {
 public:
  explicit SeleniumApdTokenInserter(std::shared_ptr<const ApdLiveServerResolver> resolver,
                                    webdriver::ChromeDriverSources sources = {})
      : resolver_(std::move(resolver)), sources_(std::move(sources)) {}
  Result<ApdBrowserRefreshResult> insert_token(ApdBrowserRefreshRequest request) override;

 private:
  std::shared_ptr<const ApdLiveServerResolver> resolver_;
  webdriver::ChromeDriverSources sources_;
};

// The refresh proper in an open session.
Result<ApdBrowserRefreshResult> run_apd_refresh_in_session(selenium::BrowserSession& session,
                                                           const ApdBrowserRefreshRequest& request,
                                                           const ApdLiveServerResolver& resolver);

// The login of the local server: ZEDORIZID_SERVER_LOGIN_USER when set and not blank (untrimmed),
// else "su"; ZEDORIZID_SERVER_LOGIN_PASSWORD when set and not empty, else the default password.
struct ZedorizidLogin {
  std::string user;
  std::string password;
};
ZedorizidLogin zedorizid_login_settings();

}  // namespace velmora::apd::browser
