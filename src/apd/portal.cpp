// APD Portal token acquisition and its private browser profile.

#include "apd/portal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "confined_fs/target.hpp"
#include "digest/sha256_hasher.hpp"
#include "paths/paths.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::apd::portal {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Obtains a development token by driving a visible Chrome through the portal's sign-in, with a
// private browser profile for each portal address. The acquirer checks the address, prepares and
// locks the profile, launches the browser and passes the session on to the page steps. Those wait
// for the exact products page, switch the cache off, press the token control, read the dialog and
// wipe it before the token is parsed. Waiting is done by polling against a deadline. The profile
// lock must be held until the browser has closed, or two browsers could share one profile.
constexpr auto kPortalPoll = std::chrono::milliseconds(400);
// Ten minutes, about 1500 polls at most, because a person may have to type a password or a
// one-time code during this wait.
constexpr auto kSsoBound = std::chrono::seconds(600);
// Applied separately to finding the control and to waiting for the dialog, so the two together may
// take about 90 seconds.
constexpr auto kTokenBound = std::chrono::seconds(45);

// Expands to string literals that join with the script text after them. Because label() collapses
// whitespace and lower-cases, a button reading "Get  Dev\nToken" becomes "get dev token", and
// scripts must compare against lower-case text.
#define VELMORA_PORTAL_SCRIPT_HELPERS                                                                        \
  "const visible = (element) => {\n"                                                                         \
  "  if (!element) return false;\n"                                                                          \
  "  const style = window.getComputedStyle(element);\n"                                                      \
  "  const box = element.getBoundingClientRect();\n"                                                         \
  "  return style.display !== 'none' && style.visibility !== 'hidden' && box.width > 0 && box.height > 0;\n" \
  "};\n"                                                                                                     \
  "const label = (text) => String(text || '').replace(/\\s+/g, ' ').trim().toLowerCase();\n"

// The whole list is one single-quoted JavaScript string, so the attribute values inside it must
// use double quotes.
#define VELMORA_PORTAL_DIALOGS \
  "'[role=\"dialog\"], dialog, [aria-modal=\"true\"], .modal, .modal-dialog, .MuiDialog-root'"

// The label must match in full, not in part. An element with no disabled property, such as a div
// with the button role, passes the disabled test. False means that the control is not there yet,
// and the caller tries again.
constexpr std::string_view kGetDevTokenScript = VELMORA_PORTAL_SCRIPT_HELPERS
    "const control = Array.from(document.querySelectorAll('button, [role=\"button\"]')).find((element) =>\n"
    "    visible(element) && element.disabled !== true &&\n"
    "    label(element.innerText || element.textContent || '') === 'get dev token');\n"
    "if (!control) return false;\n"
    "control.click();\n"
    "return true;\n";

// A non-empty aria-label decides alone; the dialog's text is consulted only without one. Null
// means no readable dialog yet, while an empty text area comes back as an empty string, so the
// caller has to treat blank text as not ready.
constexpr std::string_view kTokenDialogScript = VELMORA_PORTAL_SCRIPT_HELPERS
    "const dialog = Array.from(document.querySelectorAll(" VELMORA_PORTAL_DIALOGS
    ")).find((element) =>\n"
    "    visible(element) &&\n"
    "    label(element.getAttribute('aria-label') || element.textContent || '').includes('authentication token'));\n"
    "if (!dialog) return null;\n"
    "const area = Array.from(dialog.querySelectorAll('textarea')).find(visible);\n"
    "if (!area || typeof area.value !== 'string') return null;\n"
    "return area.value;\n";

// Wipes the token from web storage and then from the text area, and insists on exactly one text
// area so that the value it searches for is not ambiguous. Storage is walked backwards because a
// removal shifts the later keys: going forward, removing index 1 would move key 2 into its place
// and skip it. An empty token must not be searched for, since every value includes it and all
// entries would go.
constexpr std::string_view kSanitizeScript = VELMORA_PORTAL_SCRIPT_HELPERS
    "const dialog = Array.from(document.querySelectorAll(" VELMORA_PORTAL_DIALOGS
    ")).find((element) =>\n"
    "    label(element.getAttribute('aria-label') || element.textContent || '').includes('authentication token'));\n"
    "if (!dialog) return false;\n"
    "const areas = dialog.querySelectorAll('textarea');\n"
    "if (areas.length !== 1) return false;\n"
    "const area = areas[0];\n"
    "const token = area.value;\n"
    "for (const storage of [window.localStorage, window.sessionStorage]) {\n"
    "  for (let index = storage.length - 1; index >= 0; --index) {\n"
    "    const key = storage.key(index);\n"
    "    if (key === null) continue;\n"
    "    const value = storage.getItem(key);\n"
    "    if (token && typeof value === 'string' && value !== '' && value.includes(token)) storage.removeItem(key);\n"
    "  }\n"
    "}\n"
    "area.value = '';\n"
    "area.dispatchEvent(new Event('input', {bubbles: true}));\n"
    "area.dispatchEvent(new Event('change', {bubbles: true}));\n"
    "return area.value === '';\n";

// Only presses "Next" on a page whose identity field is already filled; it never types anything. A
// visible password or one-time-code field stops it at once, which leaves those steps to the person
// at the browser.
constexpr std::string_view kIdentityScript = VELMORA_PORTAL_SCRIPT_HELPERS
    "const secret = (element) => element.type === 'password' ||\n"
    "    element.getAttribute('autocomplete') === 'one-time-code' ||\n"
    "    /otp|mfa/i.test(element.name || '') || /otp|mfa/i.test(element.id || '');\n"
    "if (Array.from(document.querySelectorAll('input')).some((element) => visible(element) && secret(element))) {\n"
    "  return false;\n"
    "}\n"
    "const identity = Array.from(document.querySelectorAll(\n"
    "    'input[type=\"email\"], input[name=\"identifier\"], input[name=\"username\"], #okta-signin-username'))\n"
    "    .find(visible);\n"
    "if (!identity || typeof identity.value !== 'string' || identity.value.trim() === '') return false;\n"
    "const next = Array.from(document.querySelectorAll('button, input[type=\"submit\"], [role=\"button\"]'))\n"
    "    .find((element) => visible(element) && element.disabled !== true &&\n"
    "        label(element.innerText || element.value || element.getAttribute('aria-label') || '') === 'next');\n"
    "if (!next) return false;\n"
    "next.click();\n"
    "return true;\n";

#undef VELMORA_PORTAL_SCRIPT_HELPERS
#undef VELMORA_PORTAL_DIALOGS

// The steps of one acquisition over a borrowed session. The order of calls matters: wait for the
// page, disable the cache, click, then wait for the token.
class PortalPages {
 public:
  PortalPages(selenium::BrowserSession& session, const std::string& expected, const PortalHosts& hosts)
      : session_(session), expected_(expected), hosts_(hosts) {}

  // Asks the driver afresh on every call, because the page can move between two steps. The
  // driver's and parser's own errors are replaced by fixed texts.
  Result<url::Url> current_url() {
    auto current = session_.driver().current_url();
    if (!current) return portal_error("APD Portal current location could not be verified");
    auto parsed = url::parse_url(*current);
    if (!parsed) return portal_error("APD Portal current location was invalid");
    return parsed;
  }

  // The current address goes through the same normalization as the configured one, so plain string
  // equality is enough. An address with a query or fragment does not normalize and so does not
  // count as the products page.
  bool on_expected_page(const url::Url& current) const {
    const auto normalized = normalize_explicit_portal_url(current.href(), hosts_);
    return normalized && *normalized == expected_;
  }

  // A single look without waiting. The polling loops call it before each script, so a script that
  // clicks or reads the token starts only after the page has been confirmed.
  Status ensure_exact_portal_page() {
    const auto current = TRY(current_url());
    if (!on_expected_page(current)) {
      return portal_error("APD Portal left the configured products page before token acquisition");
    }
    return ok();
  }

  // Called on both sides of the steps that handle the token, so a failed check ends the run before
  // the token is handed out.
  Status verify_endpoint() { return session_.endpoint().verify(); }

  Status wait_for_exact_portal_page() {
    const auto deadline = Clock::now() + kSsoBound;
    // Remembers the last page on which "Next" was pressed, so a slow page is not pressed again at
    // every poll. Only the latest is kept: returning to an earlier page after another one allows a
    // new press there.
    std::optional<std::string> last_identity_marker;
    while (true) {
      const auto current = TRY(current_url());
      // Tested before the sign-in origins, because the portal's own host is among those too and
      // would otherwise look like a step still in progress.
      if (on_expected_page(current)) return ok();
      // Any other origin ends the wait immediately instead of running into the timeout.
      if (!is_allowed_sso_url(current, hosts_)) {
        return portal_error("APD Portal SSO left the approved identity-provider origins");
      }
      const auto marker = navigation_page_marker(current);
      if (marker != last_identity_marker) {
        auto pressed = session_.driver().execute_script(kIdentityScript, nlohmann::json::array());
        if (!pressed) return portal_error("APD Portal SSO identity control could not be evaluated");
        if (!pressed->is_boolean()) return portal_error("APD Portal SSO identity control returned an invalid result");
        // The marker is set only after a real press. A page that has not rendered its field yet
        // answers false and is tried again at the next poll.
        if (pressed->get<bool>()) last_identity_marker = marker;
      }
      // Checked after the attempt, so even an expired wait has looked at the page once more before
      // giving up.
      if (Clock::now() >= deadline) return portal_error("APD Portal SSO was not completed before the local timeout");
      std::this_thread::sleep_for(kPortalPoll);
    }
  }

  // Has to run before the token is requested, so that the response carrying it is not stored in
  // the browser's HTTP cache.
  Status disable_portal_token_cache() {
    TRY(verify_endpoint());
    if (!session_.driver().execute_cdp("Network.setCacheDisabled", {{"cacheDisabled", true}})) {
      return portal_error("APD Portal token cache could not be disabled");
    }
    return verify_endpoint();
  }

  Status click_get_dev_token() {
    const auto deadline = Clock::now() + kTokenBound;
    while (true) {
      TRY(ensure_exact_portal_page());
      auto clicked = session_.driver().execute_script(kGetDevTokenScript, nlohmann::json::array());
      if (!clicked) return portal_error("APD Portal token control could not be evaluated");
      // A result that is not a boolean is treated like false here and retried until the deadline.
      if (clicked->is_boolean() && clicked->get<bool>()) return ok();
      if (Clock::now() >= deadline) return portal_error("APD Portal Get Dev Token control was not found");
      std::this_thread::sleep_for(kPortalPoll);
    }
  }

  // The order is fixed: the script needs the dialog still on the page, so storage and text area
  // are cleared first, then the HTTP cache, and only then does the browser leave for a blank page.
  Status sanitize_portal_token_surface() {
    TRY(verify_endpoint());
    auto cleared = session_.driver().execute_script(kSanitizeScript, nlohmann::json::array());
    // False covers a missing dialog, more than one text area and a field that kept its value. All
    // of them stop the run.
    if (!cleared || !cleared->is_boolean() || !cleared->get<bool>()) {
      return portal_error("APD Portal token surface could not be cleared");
    }
    auto cache = session_.driver().execute_cdp("Network.clearBrowserCache", nlohmann::json::object());
    // This DevTools command returns an empty object on success, so anything else is taken as
    // failure.
    if (!cache || !cache->is_object() || !cache->empty()) {
      return portal_error("APD Portal browser cache could not be cleared");
    }
    TRY(verify_endpoint());
    if (!session_.goto_url("about:blank")) return portal_error("APD Portal token page could not be closed");
    return verify_endpoint();
  }

  // Polls until the dialog shows a value that is not blank. Each round confirms the page and the
  // endpoint before reading.
  Result<std::string> wait_for_authentication_token() {
    const auto deadline = Clock::now() + kTokenBound;
    while (true) {
      TRY(ensure_exact_portal_page());
      TRY(verify_endpoint());
      auto read = session_.driver().execute_script(kTokenDialogScript, nlohmann::json::array());
      if (!read) return portal_error("APD Portal token dialog could not be evaluated");
      std::optional<std::string> token;
      // Trimming only decides whether there is a token; the value itself is kept exactly as read.
      if (read->is_string() && !text::trim(read->get<std::string>()).empty()) token = read->get<std::string>();
      TRY(verify_endpoint());
      if (token) {
        // If the wipe fails, its error is returned and the token is dropped, so a caller never
        // receives a token that may still be on the page.
        TRY(sanitize_portal_token_surface());
        return std::move(*token);
      }
      if (Clock::now() >= deadline) return portal_error("APD Portal Authentication Token dialog was not confirmed");
      std::this_thread::sleep_for(kPortalPoll);
    }
  }

 private:
  // References, not copies: the session, the expected address and the hosts must outlive this
  // object.
  selenium::BrowserSession& session_;
  const std::string& expected_;
  const PortalHosts& hosts_;
};

bool is_plain_absolute(const fs::path& path) { return paths::is_normalized_absolute(path.native()); }

// The profile key: the first 16 bytes of the address's SHA-256, in lower-case hexadecimal.
std::string profile_key(std::string_view normalized) {
  const auto digest = digest::sha256(normalized);
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// Device and inode have to be compared together, since inode numbers repeat across file systems.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Built on first use and kept until the process ends, so the returned reference stays valid.
const PortalHosts& PortalHosts::configured() {
  static const PortalHosts hosts{"portal.zedorizid.cloud", "zedorizid-hub.okta.com", "login.microsoftonline.com"};
  return hosts;
}

// Passes the text through unfiltered. Callers use fixed wording and keep addresses and token text
// out of it.
VelmoraError portal_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

// Accepts only https on the portal host with no credentials, port, query or fragment, and returns
// the serialized address. That form is both the address to open and the key of the browser
// profile.
std::optional<std::string> normalize_explicit_portal_url(std::string_view text, const PortalHosts& hosts) {
  const auto trimmed = text::trim(text);
  // Percent signs are refused outright, because an encoded dot or slash would slip past the path
  // checks below, which compare plain characters.
  if (trimmed.empty() || trimmed.find('%') != std::string_view::npos) return std::nullopt;
  auto parsed = url::parse_url(trimmed);
  if (!parsed) return std::nullopt;
  const std::string& path = parsed->path;
  // 17 is the length of "/app/apd/products". A prefix is allowed, so "/emea/app/apd/products"
  // passes, while a trailing slash fails the suffix test.
  if (parsed->scheme != "https" || !parsed->username.empty() || parsed->password || parsed->host != hosts.portal ||
      parsed->port || parsed->query || parsed->fragment || path.size() < 17 || !path.ends_with("/app/apd/products") ||
      path.find("//") != std::string::npos) {
    return std::nullopt;
  }
  // Splits the path at slashes. For "/a/b" the segments are empty, "a" and "b"; the last end
  // equals the size 4, so start becomes 5 and the loop stops.
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const auto segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return parsed->href();
}

// Hosts must match exactly, so a subdomain of an approved host is refused. Any path and query
// pass, as sign-in pages use both.
bool is_allowed_sso_url(const url::Url& address, const PortalHosts& hosts) {
  return address.scheme == "https" && !address.port && address.username.empty() && !address.password &&
         (address.host == hosts.portal || address.host == hosts.okta || address.host == hosts.microsoft);
}

// Query and fragment are left out, so a sign-in page that only changes a state parameter still
// counts as the same page and is not pressed twice.
std::string navigation_page_marker(const url::Url& address) {
  return address.scheme + "://" + address.host + address.path;
}

// Leaves the session open on success and on failure alike; closing it is the caller's duty.
Result<access_key::ApdAccessKey> acquire_token_in_session(selenium::BrowserSession& session,
                                                          const std::string& expected, const PortalHosts& hosts) {
  PortalPages pages(session, expected, hosts);
  TRY(pages.verify_endpoint());
  if (!session.goto_url(expected)) return portal_error("APD Portal navigation failed");
  TRY(pages.wait_for_exact_portal_page());
  // Comes after the sign-in and before the click, since the click is what brings the token into
  // the browser.
  TRY(pages.disable_portal_token_cache());
  TRY(pages.click_get_dev_token());
  const auto token = TRY(pages.wait_for_authentication_token());
  auto key = access_key::parse_access_key_response("text/plain", token);
  // The parser has seen the token text, so its own error is replaced by a fixed one.
  if (!key) return portal_error("APD Portal returned an invalid development token");
  return key;
}

Result<access_key::ApdAccessKey> SeleniumApdPortalTokenAcquirer::acquire_token(ApdPortalTokenRequest request) {
  const PortalHosts& hosts = hosts_ ? *hosts_ : PortalHosts::configured();
  // The address is checked before anything is created on disk or any browser is started.
  const auto expected = normalize_explicit_portal_url(request.portal_url, hosts);
  if (!expected) return portal_error("APD Portal URL is not allowed");
  std::error_code ec;
  // The root must exist and is resolved through links here, because the profile's location is
  // later compared with it component by component.
  const auto project_root = fs::canonical(request.project_root, ec);
  if (ec) return portal_error("APD project root could not be verified");
  auto profile = TRY(prepare_portal_profile(*expected, project_root));
  auto manager = TRY(selenium::BrowserAutomationManager::create(request.chromedriver_directory, sources_));
  selenium::BrowserLaunchRequest launch;
  launch.chromedriver_directory = request.chromedriver_directory;
  launch.user_data_dir = profile.path;
  // The window must be visible, since the person completes the password and one-time-code steps in
  // it.
  launch.headless = false;
  launch.browser = selenium::BrowserKind::Chrome;
  launch.extra_chrome_arguments = extra_;
  auto session = manager.launch(std::move(launch));
  if (!session) return portal_error("APD Portal browser could not be started");
  // Kept as a result and not unwrapped at once, because an early return would skip closing the
  // browser below.
  auto result = acquire_token_in_session(*session, *expected, hosts);
  const auto closed = std::move(*session).quit();
  // The lock goes only now, after the browser has been closed.
  profile.lock.reset();
  // A browser that did not close outweighs the outcome: even a token obtained successfully is not
  // returned.
  if (!closed) return portal_error("APD Portal browser could not be closed");
  return result;
}

// The descriptor and the path must name the same directory. Ownership is checked before the mode
// is changed, and everything is read again afterwards, so the answer rests on the final state.
Status validate_private_directory(int fd, const fs::path& path) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return portal_error("APD Portal profile metadata is unavailable");
  if (!S_ISDIR(before.st_mode) || before.st_uid != ::geteuid()) {
    return portal_error("APD Portal profile directory is not owned by the current user");
  }
  // Works on the open descriptor, so a rename of the path cannot direct the change to another
  // directory.
  if (::fchmod(fd, 0700) != 0) return portal_error("APD Portal profile permissions could not be applied");
  struct stat after {};
  if (::fstat(fd, &after) != 0) return portal_error("APD Portal profile metadata is unavailable");
  struct stat named {};
  // lstat does not follow a link, so a link put at this path shows up as something other than a
  // directory.
  if (::lstat(path.c_str(), &named) != 0) return portal_error("APD Portal profile path could not be verified");
  // The mask 07777 includes the set-id and sticky bits, so 01700 fails although its permission
  // bits are 0700.
  if ((after.st_mode & 07777) != 0700 || after.st_uid != before.st_uid || !S_ISDIR(named.st_mode) ||
      !same_file(named, after)) {
    return portal_error("APD Portal profile directory is not private");
  }
  return ok();
}

// Climbs to the nearest existing ancestor, then creates the missing levels downwards from its open
// descriptor. Ancestors that already existed keep their mode; the created levels and the final
// directory are made private.
Status ensure_private_directory_tree(const fs::path& path) {
  if (!is_plain_absolute(path)) return portal_error("APD Portal profile path is invalid");
  std::vector<std::string> missing;
  fs::path existing = path;
  while (true) {
    struct stat st {};
    // Anything present ends the climb, a dangling link included, since lstat looks at the link
    // itself.
    if (::lstat(existing.c_str(), &st) == 0) break;
    // Only "does not exist" permits climbing further. An access error, for example, must not be
    // taken for a missing level.
    if (errno != ENOENT) return portal_error("APD Portal profile path could not be inspected");
    const auto name = paths::file_name(existing.native());
    const auto parent = paths::parent(existing.native());
    if (!name || !parent) return portal_error("APD Portal profile path has no parent");
    missing.emplace_back(*name);
    existing = *parent;
  }
  auto current = confined_fs::open_absolute_directory_nofollow(existing, "APD Portal profile ancestor");
  if (!current) return portal_error("APD Portal profile ancestor is not safe");
  platform::UniqueFd fd = std::move(*current);
  fs::path built = existing;
  // Names were gathered from the leaf up, so they are taken in reverse. For /h/a/b with only /h
  // present the list is b, a, and the loop makes a and then b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdirat(fd.get(), it->c_str(), 0700) != 0) {
      // The level was missing a moment ago, so its sudden presence means that something else is
      // working on the path. It is reported, not adopted.
      if (errno == EEXIST) return portal_error("APD Portal profile path changed");
      return portal_error("APD Portal profile directory could not be created");
    }
    // Opened relative to the parent's descriptor and without following links, so the loop goes on
    // only into a real directory.
    platform::UniqueFd child(::openat(fd.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return portal_error("APD Portal profile directory could not be opened");
    fd = std::move(child);
    built /= *it;
    TRY(validate_private_directory(fd.get(), built));
  }
  // When nothing was missing the loop did not run, and this is the check that applies ownership
  // and mode to an existing directory.
  return validate_private_directory(fd.get(), path);
}

// The returned descriptor is the lock: it holds until it is closed. The file itself stays on disk
// and is used again next time.
Result<platform::UniqueFd> open_profile_lock(const fs::path& canonical_root, std::string_view key) {
  auto root = confined_fs::open_absolute_directory_nofollow(canonical_root, "APD Portal profile root");
  if (!root) return portal_error("APD Portal profile root is not safe");
  const std::string name = std::string(key) + ".lock";
  // No exclusive creation, because the file normally remains from an earlier run. Close-on-exec
  // keeps programs started later, such as the browser, from inheriting the descriptor and
  // prolonging the lock.
  platform::UniqueFd lock(::openat(root->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return portal_error("APD Portal profile lock could not be opened");
  // Sets the mode exactly, whatever the umask removed at creation or an existing file had before.
  if (::fchmod(lock.get(), 0600) != 0) return portal_error("APD Portal profile lock permissions could not be applied");
  struct stat held {};
  struct stat named {};
  if (::fstat(lock.get(), &held) != 0 || ::fstatat(root->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return portal_error("APD Portal profile lock could not be verified");
  }
  // The link count must be 1, so a file that is also reachable under another name is refused.
  if (!S_ISREG(held.st_mode) || (held.st_mode & 07777) != 0600 || held.st_nlink != 1 || held.st_uid != ::geteuid() ||
      !S_ISREG(named.st_mode) || !same_file(held, named)) {
    return portal_error("APD Portal profile lock is not private");
  }
  // Does not wait: a second run for the same address fails at once while the first is still
  // active.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return portal_error("APD Portal profile is already in use");
  // The name is looked up again after locking. If the file was replaced in between, this lock
  // would sit on the old inode while another process could lock the new one, and both would go on.
  if (::fstatat(root->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return portal_error("APD Portal profile lock could not be verified");
  }
  if (S_ISLNK(named.st_mode) || !same_file(held, named)) return portal_error("APD Portal profile lock changed");
  return lock;
}

// Returns the directory together with its lock, and the caller must keep the lock for as long as a
// browser uses the directory.
Result<PortalProfile> prepare_portal_profile(std::string_view normalized_portal_url,
                                             const fs::path& canonical_project_root) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return portal_error("APD Portal profile root is unavailable");
  const fs::path support = fs::path(home) / "Library" / "Application Support";
  // An empty HOME makes the path relative and is refused here. A ".." component is refused as
  // well, before anything is created.
  bool plain = paths::is_absolute(support.native());
  for (const auto& part : paths::components(support.native()))
    plain = plain && part.kind != paths::ComponentKind::parent;
  if (!plain) return portal_error("APD Portal profile root is invalid");
  const fs::path root = support / "Velmora" / "apd-portal-browser-profiles";
  // Must come before the path is resolved, since canonical fails on a path that does not exist.
  TRY(ensure_private_directory_tree(root));
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return portal_error("APD Portal profile root could not be verified");
  // Both sides are resolved paths, so a link cannot hide that the profile lies below the project.
  // Sign-in data must not end up in the project tree.
  if (paths::strip_prefix(canonical_root.native(), canonical_project_root.native())) {
    return portal_error("APD Portal browser profile must be outside the selected project");
  }
  // The key is 32 hexadecimal characters. It depends on the normalized address alone, so two
  // spellings with the same normal form share one profile and one lock.
  const std::string key = profile_key(normalized_portal_url);
  // Taken before the profile directory is touched, so two runs for the same address cannot prepare
  // it at the same time. The lock file lies beside the directory, outside the browser's own data.
  auto lock = TRY(open_profile_lock(canonical_root, key));
  const fs::path directory = canonical_root / key;
  TRY(ensure_private_directory_tree(directory));
  return PortalProfile{directory, std::move(lock)};
}

}  // namespace velmora::apd::portal
