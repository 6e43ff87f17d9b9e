#pragma once
// Browser automation sessions: the one launcher behind the APD browser tasks. A launch picks the
// browser, starts its WebDriver driver on a reserved loopback port, proves the driver owns that
// port, creates a W3C session (retried every 250 ms for 20 s) and hands back a BrowserSession
// that owns the session and the driver. `quit` ends the session and kills the driver; releasing
// a session kills the driver too. Firefox and Edge are recognised but refused.
//
// On this system the default-browser lookup finds no LaunchServices preferences (`Auto` launches
// Chrome), Safari's driver does not exist (a Safari launch fails at its spawn), and Chrome is the
// distribution's Chromium: as root it is started with "--no-sandbox" (it refuses to run as root
// otherwise). Blocking; one task at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "selenium/driver_process.hpp"
#include "selenium/webdriver_client.hpp"
#include "webdriver/provisioning.hpp"

namespace velmora::selenium {

enum class BrowserKind : std::uint8_t { Auto = 0, Chrome = 1, Safari = 2, Firefox = 3, Edge = 4, Other = 5 };

struct BrowserLaunchRequest {
  std::optional<std::string> initial_url{};
  std::optional<std::filesystem::path> chromedriver_directory{};
  std::optional<std::filesystem::path> user_data_dir{};
  bool headless = false;
  BrowserKind browser = BrowserKind::Auto;
  // Extra Chrome arguments of a test launch (a test certificate's trust, say); never set by the
  // engine's own callers.
  std::vector<std::string> extra_chrome_arguments{};
};

struct DefaultBrowser {
  BrowserKind kind = BrowserKind::Other;
  std::optional<std::string> bundle_identifier;
};

// The handler of http/https in the LaunchServices preferences; `Other` when there is none.
Result<DefaultBrowser> detect_default_browser();

VelmoraError map_webdriver_error(const WebDriverError& error);

class BrowserSession {
 public:
  BrowserSession(DriverRuntime runtime, DriverEndpointIdentity endpoint, WebDriverSession driver, BrowserKind browser)
      : runtime_(std::move(runtime)), driver_(std::move(driver)), endpoint_(std::move(endpoint)), browser_(browser) {}
  BrowserSession(BrowserSession&&) noexcept = default;
  BrowserSession& operator=(BrowserSession&&) noexcept = default;

  Status goto_url(std::string_view address);
  // Delete Session, then the driver is killed and reaped whatever the command answered; the
  // command's failure is returned.
  Status quit() &&;

  WebDriverSession& driver() noexcept { return *driver_; }
  const DriverEndpointIdentity& endpoint() const noexcept { return endpoint_; }
  BrowserKind browser() const noexcept { return browser_; }
  // The driver's pid (for the tests that watch it end).
  std::optional<std::int32_t> driver_pid() noexcept;

 private:
  // Members are released in reverse order: the client session before the driver's runtime.
  DriverRuntime runtime_;
  std::optional<WebDriverSession> driver_;
  DriverEndpointIdentity endpoint_;
  BrowserKind browser_ = BrowserKind::Chrome;
};

class BrowserAutomationManager {
 public:
  // Over the directory's ChromeDriver cache, or the one beside the engine executable.
  static Result<BrowserAutomationManager> create(const std::optional<std::filesystem::path>& chromedriver_directory,
                                                 webdriver::ChromeDriverSources sources = {});

  Result<BrowserSession> launch(BrowserLaunchRequest request) const;

 private:
  explicit BrowserAutomationManager(webdriver::ChromeDriverManager manager) : manager_(std::move(manager)) {}
  Result<BrowserSession> launch_chromium(BrowserLaunchRequest request) const;
  Result<BrowserSession> launch_safari(BrowserLaunchRequest request) const;

  webdriver::ChromeDriverManager manager_;
};

// Session creation against a proven endpoint (see the header comment).
Result<WebDriverSession> connect_with_retry(const std::string& server_url, const nlohmann::json& capabilities,
                                            const DriverEndpointIdentity& endpoint);

Status apply_chrome_binary(nlohmann::json& capabilities, const webdriver::InstalledChrome& chrome);
Status apply_chrome_user_data_directory(nlohmann::json& capabilities, const std::filesystem::path& directory);

}  // namespace velmora::selenium
