// Browser automation sessions.

#include "selenium/browser_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "text/text.hpp"

namespace velmora::selenium {

namespace {

namespace fs = std::filesystem;

// Looks for lowercase substrings in a fixed order, and the first hit decides:
// "org.chromium.Chromium" holds "chromium" and gives Chrome. An identifier with none of the names
// gives Other.
BrowserKind kind_of_bundle_identifier(std::string_view identifier) {
  const std::string lowered = text::ascii_lower(identifier);
  if (lowered.find("safari") != std::string::npos) return BrowserKind::Safari;
  if (lowered.find("chrome") != std::string::npos || lowered.find("chromium") != std::string::npos) {
    return BrowserKind::Chrome;
  }
  if (lowered.find("firefox") != std::string::npos) return BrowserKind::Firefox;
  if (lowered.find("edge") != std::string::npos) return BrowserKind::Edge;
  return BrowserKind::Other;
}

// Creates the options object on first use and replaces a value of another type, so callers can
// index the result directly. The reference points into capabilities and is good only while that
// entry exists. capabilities itself must be an object or null, since operator[] with a key throws
// on other types.
nlohmann::json& chrome_options(nlohmann::json& capabilities) {
  auto& options = capabilities["goog:chromeOptions"];
  if (!options.is_object()) options = nlohmann::json::object();
  return options;
}

// Keeps the order of the calls and does not look for duplicates.
void append_chrome_argument(nlohmann::json& capabilities, std::string argument) {
  auto& args = chrome_options(capabilities)["args"];
  if (!args.is_array()) args = nlohmann::json::array();
  args.push_back(std::move(argument));
}

}  // namespace

VelmoraError map_webdriver_error(const WebDriverError& error) { return VelmoraError::message(error.text); }

// A missing preference file, a nonzero plutil status or a document without handlers gives a
// default-constructed DefaultBrowser. Failing to run the command or to parse its output is an
// error, which launch() passes on for Auto.
Result<DefaultBrowser> detect_default_browser() {
  const char* home = std::getenv("HOME");
  const fs::path file = fs::path(home != nullptr ? home : ".") / "Library" / "Preferences" /
                        "com.apple.LaunchServices" / "com.apple.launchservices.secure.plist";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return DefaultBrowser{};
  auto command = process::credential_free_std_command("/usr/bin/plutil");
  // The "-" after "-o" sends the JSON to standard output, so plutil does not rewrite the
  // preference file itself.
  for (const char* argument : {"-convert", "json", "-o", "-"}) command.argv.emplace_back(argument);
  command.argv.push_back(paths::display(file));
  auto output = TRY(process::run_std_command_bounded(std::move(command), "/usr/bin/plutil", 1'048'576));
  if (output.status != 0) return DefaultBrowser{};
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(output.stdout_text);
  } catch (const nlohmann::json::exception& e) {
    return VelmoraError::message(std::string("failed to parse macOS default browser metadata: ") + e.what());
  }
  if (!document.is_object() || !document.contains("LSHandlers") || !document["LSHandlers"].is_array() ||
      document["LSHandlers"].empty()) {
    return DefaultBrowser{};
  }
  // The outer optional tells whether an http or https entry was seen, the inner one whether that
  // entry named a handler.
  std::optional<std::optional<std::string>> candidate;
  for (const auto& entry : document["LSHandlers"]) {
    if (!entry.is_object() || !entry.contains("LSHandlerURLScheme") || !entry["LSHandlerURLScheme"].is_string()) {
      continue;
    }
    const auto scheme = entry["LSHandlerURLScheme"].get<std::string>();
    if (scheme != "http" && scheme != "https") continue;
    std::optional<std::string> identifier;
    if (entry.contains("LSHandlerRoleAll") && entry["LSHandlerRoleAll"].is_string()) {
      identifier = entry["LSHandlerRoleAll"].get<std::string>();
    }
    // Later entries overwrite earlier ones: http with com.apple.safari followed by https with
    // org.mozilla.firefox gives Firefox.
    candidate = identifier;
  }
  if (!candidate || !*candidate) return DefaultBrowser{};
  return DefaultBrowser{kind_of_bundle_identifier(**candidate), *candidate};
}

Status apply_chrome_binary(nlohmann::json& capabilities, const webdriver::InstalledChrome& chrome) {
  chrome_options(capabilities)["binary"] = paths::display(chrome.binary);
  return ok();
}

// Checks the whole path before touching capabilities, so a refused directory leaves them
// unchanged.
Status apply_chrome_user_data_directory(nlohmann::json& capabilities, const fs::path& directory) {
  const std::string& text = directory.native();
  bool dotdot = false;
  for (const auto& part : paths::components(text)) dotdot = dotdot || part.kind == paths::ComponentKind::parent;
  if (!paths::is_absolute(text) || dotdot) {
    return VelmoraError::message("Chrome user data directory must be a normalized absolute path");
  }
  // Must precede the loop below, which decodes code points; the JSON library also refuses by
  // default to serialise invalid UTF-8.
  if (!text::is_valid_utf8(text)) return VelmoraError::message("Chrome user data directory was not UTF-8");
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = text::decode_one(std::string_view(text).substr(i), &c);
    // Tests code points and not bytes, as bytes 0x80 to 0x9F also occur inside longer characters:
    // U+00C0 is stored as C3 80, and its second byte alone would look like a control character.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return VelmoraError::message("Chrome user data directory contained control characters");
    }
    i += n == 0 ? 1 : n;
  }
  append_chrome_argument(capabilities, "--user-data-dir=" + text);
  append_chrome_argument(capabilities, "--no-first-run");
  append_chrome_argument(capabilities, "--no-default-browser-check");
  append_chrome_argument(capabilities, "--disable-sync");
  // A braced list of pairs with string keys becomes a JSON object. The assignment replaces any
  // prefs set earlier.
  chrome_options(capabilities)["prefs"] = {{"credentials_enable_service", false},
                                           {"profile.password_manager_enabled", false},
                                           {"autofill.profile_enabled", false},
                                           {"autofill.credit_card_enabled", false}};
  return ok();
}

// Reads the clock only after a failed attempt, so there is at least one try and the last one can
// run past the 20 seconds. When attempts fail at once, the 250 ms pauses allow about 80 tries. A
// failed endpoint check is not retried and ends the loop.
Result<WebDriverSession> connect_with_retry(const std::string& server_url, const nlohmann::json& capabilities,
                                            const DriverEndpointIdentity& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    TRY(endpoint.verify());
    auto session = WebDriverSession::create(server_url, capabilities);
    if (session) {
      // The check before the attempt says nothing about the time the attempt took, so the endpoint
      // is checked again before the session is handed out.
      if (auto proven = endpoint.verify(); !proven) return proven.error();
      return std::move(*session);
    }
    if (std::chrono::steady_clock::now() >= deadline) return map_webdriver_error(session.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

Result<BrowserAutomationManager> BrowserAutomationManager::create(const std::optional<fs::path>& chromedriver_directory,
                                                                  webdriver::ChromeDriverSources sources) {
  if (chromedriver_directory) {
    return BrowserAutomationManager(webdriver::ChromeDriverManager(*chromedriver_directory, std::move(sources)));
  }
  return BrowserAutomationManager(
      TRY(webdriver::ChromeDriverManager::adjacent_to_current_executable(std::move(sources))));
}

Result<BrowserSession> BrowserAutomationManager::launch(BrowserLaunchRequest request) const {
  switch (request.browser) {
    case BrowserKind::Firefox:
    case BrowserKind::Edge:
      return VelmoraError::message("Firefox and Edge are not supported by this launcher; use Chrome or Safari");
    case BrowserKind::Auto: {
      const auto detected = TRY(detect_default_browser());
      // Only a detected Safari changes the path: a detected Firefox or Edge goes on to Chromium,
      // though asking for either by name is refused above.
      if (detected.kind == BrowserKind::Safari) return launch_safari(std::move(request));
      return launch_chromium(std::move(request));
    }
    case BrowserKind::Safari:
      return launch_safari(std::move(request));
    case BrowserKind::Chrome:
    case BrowserKind::Other:
      break;
  }
  return launch_chromium(std::move(request));
}

Result<BrowserSession> BrowserAutomationManager::launch_chromium(BrowserLaunchRequest request) const {
  // A directory in the request replaces the manager's own for this launch only; the sources stay
  // the same.
  const webdriver::ChromeDriverManager manager =
      request.chromedriver_directory
          ? webdriver::ChromeDriverManager(*request.chromedriver_directory, manager_.sources())
          : manager_;
  const auto install = TRY(manager.ensure_release());
  std::optional<webdriver::InstalledChrome> chrome;
  // Finding no installed Chrome, or failing to look, does not end the launch: the binary entry is
  // left out and the driver uses its own default.
  if (auto detected = webdriver::detect_installed_chrome(manager.sources()); detected && *detected) {
    chrome = **detected;
  }
  auto port = TRY(reserve_loopback_port());
  const std::string server_url = "http://127.0.0.1:" + std::to_string(port.port);
  // Read before the reservation is moved into spawn_driver().
  const auto port_number = port.port;
  auto process = TRY(spawn_driver(install, std::move(port), manager.sources().pins));
  // Takes ownership at once, so each early return below also destroys the runtime that holds the
  // driver process.
  DriverRuntime runtime(std::move(process));
  const auto endpoint = TRY(wait_for_driver_endpoint(*runtime.process(), port_number));
  nlohmann::json capabilities = {{"browserName", "chrome"}};
  if (chrome) TRY(apply_chrome_binary(capabilities, *chrome));
  if (request.headless) append_chrome_argument(capabilities, "--headless");
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) append_chrome_argument(capabilities, "--no-sandbox");
  if (request.user_data_dir) TRY(apply_chrome_user_data_directory(capabilities, *request.user_data_dir));
  for (auto& argument : request.extra_chrome_arguments) append_chrome_argument(capabilities, std::move(argument));
  auto driver = TRY(connect_with_retry(server_url, capabilities, endpoint));
  BrowserSession session(std::move(runtime), endpoint, std::move(driver), BrowserKind::Chrome);
  if (request.initial_url) {
    TRY(session.endpoint().verify());
    TRY(session.goto_url(*request.initial_url));
  }
  return session;
}

Result<BrowserSession> BrowserAutomationManager::launch_safari(BrowserLaunchRequest request) const {
  // Both refusals come before a port is reserved or a driver started. They also apply when Auto
  // detected Safari, so a headless Auto request fails there.
  if (request.user_data_dir) return VelmoraError::message("A persistent browser profile requires Chrome");
  if (request.headless) return VelmoraError::message("Safari WebDriver does not support headless mode");
  auto port = TRY(reserve_loopback_port());
  const std::string server_url = "http://127.0.0.1:" + std::to_string(port.port);
  const auto port_number = port.port;
  auto process = TRY(spawn_safari_driver(std::move(port)));
  DriverRuntime runtime(std::move(process));
  const auto endpoint = TRY(wait_for_driver_endpoint(*runtime.process(), port_number));
  auto driver = TRY(connect_with_retry(server_url, nlohmann::json{{"browserName", "safari"}}, endpoint));
  BrowserSession session(std::move(runtime), endpoint, std::move(driver), BrowserKind::Safari);
  if (request.initial_url) {
    TRY(session.endpoint().verify());
    TRY(session.goto_url(*request.initial_url));
  }
  return session;
}

Status BrowserSession::goto_url(std::string_view address) {
  std::string target(address);
  // A bare host such as localhost gets https in front. An address like about:blank has no "://"
  // and is let through by its prefix.
  if (target.find("://") == std::string::npos && !target.starts_with("about:") && !target.starts_with("data:")) {
    target = "https://" + target;
  }
  auto done = driver_->navigate(target);
  if (!done) return map_webdriver_error(done.error());
  return ok();
}

Status BrowserSession::quit() && {
  // Deleting the session needs a running driver, so this comes before the shutdown. The result is
  // kept and reported last, so the driver is shut down even when the delete fails.
  auto deleted = driver_->delete_session();
  driver_.reset();
  runtime_.shutdown();
  if (!deleted) return map_webdriver_error(deleted.error());
  return ok();
}

std::optional<std::int32_t> BrowserSession::driver_pid() noexcept {
  auto* process = runtime_.process();
  // The qualified name is needed: inside the class, driver_pid alone would find this member and
  // not the free function.
  return process != nullptr ? selenium::driver_pid(*process) : std::nullopt;
}

}  // namespace velmora::selenium
