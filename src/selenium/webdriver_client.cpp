// The W3C WebDriver client over the engine's HTTP client.

#include "selenium/webdriver_client.hpp"

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace velmora::selenium {

namespace {

// The fixed key the W3C standard gives to an element reference in JSON; find_element reads the
// reference from under it.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// 16 MiB, or 16,777,216 bytes, passed to the HTTP client as the limit for each response.
constexpr std::size_t kResponseLimit = 16 * 1024 * 1024;

http::ClientSettings client_settings() {
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.total_timeout = std::chrono::seconds(120);
  return settings;
}

}  // namespace

// The state sits on the heap behind the session's pointer, so moving a session leaves it in place.
// A moved-from session has no state, and its methods must not be called.
struct WebDriverSession::State {
  std::string server_url;
  std::string id;
  bool deleted = false;
  std::optional<http::Exchange> exchange;

  // One command: its "value", or the driver's error.
  WebDriverResult<nlohmann::json> command(std::string_view method, const std::string& path,
                                          const std::optional<nlohmann::json>& body) {
    // The exchange is opened by the first command and reused by later ones. If opening fails it
    // stays empty, so the next command tries again.
    if (!exchange) {
      auto opened = http::Exchange::open(client_settings());
      if (!opened) return std::unexpected(WebDriverError{opened.error().text});
      exchange.emplace(std::move(*opened));
    }
    http::Request request;
    request.method = std::string(method);
    request.url = server_url + path;
    // Without a body no Content-Type is sent either, as for GET and DELETE. An empty JSON object
    // is still a body and goes out as "{}".
    if (body) {
      request.body = body->dump();
      request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    }
    auto response = exchange->perform(request, kResponseLimit);
    if (!response) return std::unexpected(WebDriverError{response.error().text});
    // A body that was cut off is refused before parsing, so a partial answer is not taken for the
    // driver's.
    if (response->body_state != http::BodyState::complete) {
      return std::unexpected(WebDriverError{"the WebDriver response could not be read"});
    }
    // Exceptions are turned off for parsing: malformed text gives a discarded value, which the
    // next check turns into an error.
    nlohmann::json document = nlohmann::json::parse(response->body, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("value")) {
      return std::unexpected(WebDriverError{"the WebDriver response was not a W3C answer (HTTP " +
                                            std::to_string(response->status) + ")"});
    }
    // Success and failure both carry their content under "value", so it is taken out before the
    // status is looked at.
    nlohmann::json value = std::move(document["value"]);
    if (response->status != 200) {
      std::string text = "WebDriver command failed with HTTP " + std::to_string(response->status);
      // With HTTP 404 and {"error": "no such element", "message": "x"} the text becomes "no such
      // element: x". Without a string "error" the text naming the HTTP status stays.
      if (value.is_object() && value.contains("error") && value["error"].is_string()) {
        text = value["error"].get<std::string>();
        if (value.contains("message") && value["message"].is_string()) {
          text += ": " + value["message"].get<std::string>();
        }
      }
      return std::unexpected(WebDriverError{std::move(text)});
    }
    return value;
  }

  // For commands whose result carries no information: the value, normally null, is dropped and
  // just the failure is passed on.
  WebDriverResult<void> command_void(std::string_view method, const std::string& path, const nlohmann::json& body) {
    auto done = command(method, path, body);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  // With id "abc", "/url" gives "/session/abc/url" and an empty rest gives "/session/abc", the
  // path for Delete Session. The id is empty until create has stored it.
  std::string session_path(std::string_view rest) const { return "/session/" + id + std::string(rest); }
};

WebDriverSession::WebDriverSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebDriverSession::WebDriverSession(WebDriverSession&&) noexcept = default;
WebDriverSession& WebDriverSession::operator=(WebDriverSession&&) noexcept = default;
// The destructor and the moves are defined here because the header just declares State, and
// unique_ptr needs the complete type to destroy it.
WebDriverSession::~WebDriverSession() = default;

const std::string& WebDriverSession::id() const noexcept { return state_->id; }

WebDriverResult<WebDriverSession> WebDriverSession::create(std::string server_url, const nlohmann::json& capabilities) {
  auto state = std::make_unique<State>();
  state->server_url = std::move(server_url);
  // The nested braces build {"capabilities": {"alwaysMatch": ...}}, since nlohmann reads a list of
  // string-led pairs as an object.
  nlohmann::json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  auto value = state->command("POST", "/session", body);
  if (!value) return std::unexpected(std::move(value.error()));
  // Without an id no later path could be built, so the state is dropped and no session is
  // returned.
  if (!value->is_object() || !value->contains("sessionId") || !(*value)["sessionId"].is_string()) {
    return std::unexpected(WebDriverError{"the WebDriver driver answered New Session without a session id"});
  }
  state->id = (*value)["sessionId"].get<std::string>();
  return WebDriverSession(std::move(state));
}

WebDriverResult<void> WebDriverSession::navigate(std::string_view url) {
  return state_->command_void("POST", state_->session_path("/url"), {{"url", url}});
}

WebDriverResult<std::string> WebDriverSession::current_url() {
  auto value = state_->command("GET", state_->session_path("/url"), std::nullopt);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_string()) return std::unexpected(WebDriverError{"the current URL was not a string"});
  return value->get<std::string>();
}

WebDriverResult<nlohmann::json> WebDriverSession::execute_script(std::string_view script,
                                                                 const nlohmann::json& arguments) {
  // The arguments must be a JSON array; the script sees them as arguments[0] and so on. For
  // "return arguments[0]" with [5] the result is 5.
  return state_->command("POST", state_->session_path("/execute/sync"),
                         nlohmann::json{{"script", script}, {"args", arguments}});
}

WebDriverResult<std::string> WebDriverSession::find_element(std::string_view css_selector) {
  auto value = state_->command("POST", state_->session_path("/element"),
                               nlohmann::json{{"using", "css selector"}, {"value", css_selector}});
  if (!value) return std::unexpected(std::move(value.error()));
  // The key is checked before it is read, because operator[] on a mutable JSON object would insert
  // a null for a missing key.
  if (!value->is_object() || !value->contains(kElementKey) || !(*value)[std::string(kElementKey)].is_string()) {
    return std::unexpected(WebDriverError{"the element reference was malformed"});
  }
  return (*value)[std::string(kElementKey)].get<std::string>();
}

// The element is a reference returned by find_element in this same session. The command takes no
// parameters, but W3C requires a JSON object as the body of a POST, hence the empty one.
WebDriverResult<void> WebDriverSession::click(std::string_view element) {
  return state_->command_void("POST", state_->session_path("/element/" + std::string(element) + "/click"),
                              nlohmann::json::object());
}

WebDriverResult<void> WebDriverSession::clear(std::string_view element) {
  return state_->command_void("POST", state_->session_path("/element/" + std::string(element) + "/clear"),
                              nlohmann::json::object());
}

// Text goes in after what a field already holds, so call clear first to replace its content.
WebDriverResult<void> WebDriverSession::send_keys(std::string_view element, std::string_view text) {
  return state_->command_void("POST", state_->session_path("/element/" + std::string(element) + "/value"),
                              nlohmann::json{{"text", text}});
}

// The path is ChromeDriver's own extension, not part of W3C, so a driver without it answers with
// an error.
WebDriverResult<nlohmann::json> WebDriverSession::execute_cdp(std::string_view method,
                                                              const nlohmann::json& parameters) {
  return state_->command("POST", state_->session_path("/goog/cdp/execute"),
                         nlohmann::json{{"cmd", method}, {"params", parameters}});
}

WebDriverResult<void> WebDriverSession::delete_session() {
  if (state_->deleted) return {};
  // The flag is set before the request goes out, so a failed delete is not sent again: the first
  // call reports the failure and a later one succeeds without any traffic.
  state_->deleted = true;
  auto done = state_->command("DELETE", state_->session_path(""), std::nullopt);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace velmora::selenium
