#pragma once
// The engine's W3C WebDriver client: the commands browser automation needs, over the engine's
// HTTP client, to a driver on "http://127.0.0.1:<port>". Each command is one request with a
// 120 s time-out. A failure is a WebDriverError whose text is the driver's own error and message
// ("no such element: ...") or the transport's; callers that handle secrets replace it with fixed
// texts. A session is used by one thread at a time; Delete Session is sent at most once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::selenium {

struct WebDriverError {
  std::string text;
};

template <class T>
using WebDriverResult = std::expected<T, WebDriverError>;

class WebDriverSession {
 public:
  // W3C New Session with {"capabilities": {"alwaysMatch": capabilities}}.
  static WebDriverResult<WebDriverSession> create(std::string server_url, const nlohmann::json& capabilities);

  WebDriverSession(WebDriverSession&&) noexcept;
  WebDriverSession& operator=(WebDriverSession&&) noexcept;
  // Released without Delete Session: the driver is ended by its owner right after.
  ~WebDriverSession();

  const std::string& id() const noexcept;

  WebDriverResult<void> navigate(std::string_view url);
  WebDriverResult<std::string> current_url();
  // Execute Script (synchronous) with the arguments array; the script's JSON result.
  WebDriverResult<nlohmann::json> execute_script(std::string_view script, const nlohmann::json& arguments);
  // Find Element by CSS selector: the element reference.
  WebDriverResult<std::string> find_element(std::string_view css_selector);
  WebDriverResult<void> click(std::string_view element);
  WebDriverResult<void> clear(std::string_view element);
  // Element Send Keys: the text is sent as keystrokes.
  WebDriverResult<void> send_keys(std::string_view element, std::string_view text);
  // ChromeDriver's "goog/cdp/execute": one DevTools method with its parameter object.
  WebDriverResult<nlohmann::json> execute_cdp(std::string_view method, const nlohmann::json& parameters);
  // Delete Session; a second call does nothing and succeeds.
  WebDriverResult<void> delete_session();

  struct State;

 private:
  explicit WebDriverSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::selenium
