// APD token insertion in the local server through a browser.

#include "apd/browser.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "apd/local_server.hpp"
#include "text/text.hpp"

namespace velmora::apd::browser {

namespace {

using Clock = std::chrono::steady_clock;
using local_server::sanitized_browser_error;

constexpr auto kStepBound = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(250);
// The login password a fresh local server accepts; a setting of its own.
constexpr std::string_view kDefaultLoginPassword = "qj";

class Refresh {
 public:
  Refresh(selenium::BrowserSession& session, const ApdBrowserRefreshRequest& request,
          const ApdLiveServerResolver& resolver, local_server::PinnedZedorizidOrigin origin)
      : session_(session), request_(request), resolver_(resolver), origin_(origin) {}

  // The current address, once it is known to lie inside the pinned origin.
  Result<url::Url> current_address() {
    auto current = session_.driver().current_url();
    if (!current) return sanitized_browser_error("APD browser origin is unavailable");
    auto parsed = url::parse_url(*current);
    if (!parsed) return sanitized_browser_error("APD browser origin is unavailable");
    TRY(origin_.require(*parsed));
    return parsed;
  }
  Status ensure_current_origin() {
    TRY(current_address());
    return ok();
  }

  Status verify_secret_target() {
    auto fresh = resolver_.resolve(request_.project_root, request_.server.application_name);
    if (!fresh) return sanitized_browser_error("selected server identity could not be revalidated");
    if (!*fresh || **fresh != request_.server) {
      return sanitized_browser_error("selected server identity changed before browser credential submission");
    }
    if (!session_.endpoint().verify()) return sanitized_browser_error("WebDriver endpoint authority changed");
    return ok();
  }

  // The first element matching the selector within the bound, or none.
  std::optional<std::string> wait_for_optional_element(const std::string& selector) {
    const auto deadline = Clock::now() + kStepBound;
    while (true) {
      if (auto element = session_.driver().find_element(selector)) return *element;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kPoll);
    }
  }

  Status submit_zedorizid_login() {
    TRY(ensure_current_origin());
    const auto login = zedorizid_login_settings();
    TRY(ensure_current_origin());
    TRY(verify_secret_target());
    auto submitted = session_.driver().execute_script(local_server::kLoginScript,
                                                      nlohmann::json::array({login.user, login.password}));
    if (!submitted) return sanitized_browser_error("APD browser login form could not be submitted");
    if (!submitted->is_boolean()) return sanitized_browser_error("APD browser login form was not accepted");
    if (!submitted->get<bool>()) return sanitized_browser_error("APD browser requires a same-origin POST login form");
    const auto started = Clock::now();
    while (true) {
      if (Clock::now() - started >= kStepBound) {
        return sanitized_browser_error("APD browser login did not reach an authenticated product page");
      }
      const auto current = TRY(current_address());
      if (text::ascii_lower(current.path).find("login.do") == std::string::npos) return ok();
      std::this_thread::sleep_for(kPoll);
    }
  }

  Status click_commit_button() {
    TRY(ensure_current_origin());
    TRY(verify_secret_target());
    // The identifier goes into the scripts' selectors: it must pass the identifier rule.
    TRY(local_server::id_suffix_selector(request_.targets.token_popup_id));
    auto clicked = session_.driver().execute_script(
        local_server::kCommitScript,
        nlohmann::json::array({request_.targets.token_textarea_selector, request_.targets.token_popup_id,
                               request_.targets.token_commit_action}));
    if (!clicked) return sanitized_browser_error("APD token commit control could not be evaluated");
    if (!clicked->is_boolean() || !clicked->get<bool>()) {
      return sanitized_browser_error("APD token commit control was not found");
    }
    return ok();
  }

  Status wait_for_commit_confirmation() {
    const auto deadline = Clock::now() + kStepBound;
    while (true) {
      TRY(ensure_current_origin());
      auto confirmed = session_.driver().execute_script(
          local_server::kConfirmationScript,
          nlohmann::json::array({request_.targets.token_textarea_selector, request_.targets.token_popup_id}));
      if (!confirmed) return sanitized_browser_error("APD token commit confirmation could not be evaluated");
      if (confirmed->is_boolean() && confirmed->get<bool>()) return ok();
      if (Clock::now() >= deadline) {
        return sanitized_browser_error("APD token commit was not confirmed in the browser session");
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  Result<ApdBrowserRefreshResult> run() {
    TRY(verify_secret_target());
    const auto login_url = TRY(local_server::zedorizid_login_url(request_.server.server_url));
    if (!session_.goto_url(login_url.href())) return sanitized_browser_error("APD browser login navigation failed");
    TRY(submit_zedorizid_login());

    const auto button_selector = TRY(local_server::id_suffix_selector(request_.targets.auth_button_id));
    const std::string& field_selector = request_.targets.token_textarea_selector;
    std::size_t checked = 0;
    std::optional<std::string> field;
    for (const auto& entry : local_server::apd_entry_candidate_urls(request_.server.server_url, request_.targets)) {
      ++checked;
      auto parsed = url::parse_url(entry);
      if (!parsed) return sanitized_browser_error("APD Product Management URL is invalid");
      TRY(origin_.require(*parsed));
      if (!session_.goto_url(entry)) return sanitized_browser_error("APD Product Management navigation failed");
      TRY(ensure_current_origin());
      const auto button = wait_for_optional_element(button_selector);
      if (!button) continue;
      if (!session_.driver().click(*button)) return sanitized_browser_error("APD token button could not be activated");
      field = wait_for_optional_element(field_selector);
      if (!field) return sanitized_browser_error("APD token field was not found");
      break;
    }
    if (!field) return sanitized_browser_error("APD token controls were not found in the selected server UI");

    TRY(ensure_current_origin());
    if (!session_.driver().clear(*field)) return sanitized_browser_error("APD token field could not be cleared");
    TRY(ensure_current_origin());
    TRY(verify_secret_target());
    if (!session_.driver().send_keys(*field, request_.token)) {
      return sanitized_browser_error("APD token field could not be updated");
    }
    TRY(click_commit_button());
    TRY(wait_for_commit_confirmation());
    return ApdBrowserRefreshResult{request_.server.server_url, field_selector, checked, true};
  }

 private:
  selenium::BrowserSession& session_;
  const ApdBrowserRefreshRequest& request_;
  const ApdLiveServerResolver& resolver_;
  local_server::PinnedZedorizidOrigin origin_;
};

bool has_display() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

ZedorizidLogin zedorizid_login_settings() {
  ZedorizidLogin login{"su", std::string(kDefaultLoginPassword)};
  if (const char* user = std::getenv("ZEDORIZID_SERVER_LOGIN_USER");
      user != nullptr && text::is_valid_utf8(user) && !text::trim(user).empty()) {
    login.user = user;
  }
  if (const char* password = std::getenv("ZEDORIZID_SERVER_LOGIN_PASSWORD");
      password != nullptr && text::is_valid_utf8(password) && *password != '\0') {
    login.password = password;
  }
  return login;
}

Result<ApdBrowserRefreshResult> run_apd_refresh_in_session(selenium::BrowserSession& session,
                                                           const ApdBrowserRefreshRequest& request,
                                                           const ApdLiveServerResolver& resolver) {
  const auto origin =
      TRY(local_server::PinnedZedorizidOrigin::from_target(request.server.server_url, request.server.port));
  return Refresh(session, request, resolver, origin).run();
}

Result<ApdBrowserRefreshResult> SeleniumApdTokenInserter::insert_token(ApdBrowserRefreshRequest request) {
  auto manager = selenium::BrowserAutomationManager::create(request.chromedriver_directory, sources_);
  if (!manager) return sanitized_browser_error("APD browser session could not be started");
  selenium::BrowserLaunchRequest launch;
  launch.chromedriver_directory = request.chromedriver_directory;
  launch.headless = request.headless || !has_display();
  launch.browser = request.browser;
  auto session = manager->launch(std::move(launch));
  if (!session) return sanitized_browser_error("APD browser session could not be started");
  auto result = run_apd_refresh_in_session(*session, request, *resolver_);
  (void)std::move(*session).quit();
  return result;
}

}  // namespace velmora::apd::browser
