// The local server's addresses, selectors and page scripts for token insertion.

#include "apd/local_server.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace velmora::apd::local_server {

namespace {

// Turns the configured server URL into what a browser needs to log in and reach the APD screens,
// and holds the scripts to run there. The origin test below is shared: the factory of the pin
// applies it to the server URL, and the pin applies it again to an address the browser has
// reached. The address builders parse the URL, edit a copy and serialize it, so no address is put
// together from raw text. Nothing here talks to a browser or keeps state between calls.
bool is_exact_loopback_origin(const url::Url& address, std::uint16_t port) {
  // Hosts are compared as text, so "localhost" fails although it is also loopback. The port must
  // be present in the parsed address, and a password counts even when it is empty, because only
  // its absence passes.
  return address.scheme == "http" && address.host == "127.0.0.1" && address.port && *address.port == port &&
         address.username.empty() && !address.password;
}

// Form encoding of an ASCII name or value (the fixed pairs and identifiers this is used for).
std::string form_encode(std::string_view text) {
  // Upper-case digits for the escapes. A colon is byte 0x3A, so the high half picks "3" and the
  // low half "A", giving "%3A".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The cast to unsigned matters for bytes above 0x7F: a negative char would give a negative index
  // into the digit table.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

}  // namespace

// Only the port is kept, since scheme and host are fixed by the check. The path of the server URL
// is free and is not part of the pin.
Result<PinnedZedorizidOrigin> PinnedZedorizidOrigin::from_target(std::string_view server_url, std::uint16_t port) {
  auto parsed = url::parse_url(server_url);
  if (!parsed) return sanitized_browser_error("selected server URL could not be parsed");
  // Query and fragment are refused here and not in the shared helper, because pages visited later
  // may carry both and must still pass the pin.
  if (!is_exact_loopback_origin(*parsed, port) || parsed->query || parsed->fragment) {
    return sanitized_browser_error("selected server URL is not an exact local server origin");
  }
  return PinnedZedorizidOrigin(port);
}

// Any path inside the origin passes. The address is left out of the error text.
Status PinnedZedorizidOrigin::require(const url::Url& address) const {
  if (!is_exact_loopback_origin(address, port_)) {
    return sanitized_browser_error("APD browser left the selected local server origin");
  }
  return ok();
}

Result<url::Url> zedorizid_login_url(std::string_view server_url) {
  auto parsed = url::parse_url(server_url);
  if (!parsed) return sanitized_browser_error("selected server URL could not be parsed");
  if (!parsed->username.empty() || parsed->password) {
    return sanitized_browser_error("selected server URL must not contain credentials");
  }
  // Trailing slashes go first so that "/pc/PolicyCenter.do/" is still recognized by the suffix
  // test. A bare "/" becomes empty and yields "/Login.do".
  std::string path = parsed->path;
  while (path.ends_with('/')) path.pop_back();
  if (path.ends_with("/PolicyCenter.do")) path.resize(path.size() - std::string_view("/PolicyCenter.do").size());
  parsed->path = path + "/Login.do";
  parsed->query.reset();
  parsed->fragment.reset();
  return parsed;
}

// The order is the order of preference in the list: the plain address comes first, then one
// variant for each parameter name. With entry point E and page P, an address without a query gains
// "?entryPoint=E", "?location=P" and "?page=P" in turn.
std::vector<std::string> apd_entry_candidate_urls(std::string_view server_url,
                                                  const ApdScreenAutomationTargets& targets) {
  auto parsed = url::parse_url(server_url);
  // An address that does not parse is handed back unchanged as the sole candidate, so the list is
  // never empty.
  if (!parsed) return {std::string(server_url)};
  std::vector<std::string> out{parsed->href()};
  const std::pair<std::string_view, const std::string*> pairs[] = {{"entryPoint", &targets.entry_point},
                                                                   {"location", &targets.product_management_page},
                                                                   {"page", &targets.product_management_page}};
  for (const auto& [name, value] : pairs) {
    // Each variant starts from the parsed original, so the parameters do not pile up from one
    // candidate to the next.
    auto copy = *parsed;
    const std::string pair = form_encode(name) + "=" + form_encode(*value);
    // An existing query is kept and extended with "&". An empty one is treated like none, which
    // avoids a leading "&".
    copy.query = copy.query && !copy.query->empty() ? *copy.query + "&" + pair : pair;
    const std::string href = copy.href();
    if (std::find(out.begin(), out.end(), href) == out.end()) out.push_back(href);
  }
  return out;
}

// The selector matches the end of an element's id, so a page may put its own prefix before the
// configured identifier. The character rule keeps quotes, brackets and backslashes out of the
// quoted value; a colon is refused too.
Result<std::string> id_suffix_selector(std::string_view id) {
  // An empty identifier is refused up front, since a suffix match on empty text selects nothing in
  // CSS.
  bool valid = !id.empty();
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    valid =
        valid && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || c == '-');
  }
  if (!valid) return sanitized_browser_error("APD screen selector id is not supported");
  return "[id$=\"" + std::string(id) + "\"]";
}

// No setting, a blank one and "auto" all mean automatic choice. Case and outer spaces are ignored,
// so " Google Chrome " selects Chrome. An unknown name becomes Other instead of an error, which
// leaves the decision to the caller.
selenium::BrowserKind browser_kind_from_config(const std::optional<std::string>& browser_override) {
  using selenium::BrowserKind;
  if (!browser_override) return BrowserKind::Auto;
  const std::string name = text::ascii_lower(text::trim(*browser_override));
  if (name.empty() || name == "auto") return BrowserKind::Auto;
  if (name == "chrome" || name == "chromium" || name == "google chrome") return BrowserKind::Chrome;
  if (name == "safari") return BrowserKind::Safari;
  if (name == "firefox") return BrowserKind::Firefox;
  if (name == "edge" || name == "microsoft edge") return BrowserKind::Edge;
  return BrowserKind::Other;
}

// The text is wrapped as it is, with no filtering. Callers must pass fixed wording and not
// addresses, credentials or driver output.
VelmoraError sanitized_browser_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

// The checks come before any value is written: the form must use POST, as the default GET would
// put the credentials in the address, and its action must stay on the page's origin without
// credential-like query names. Values go in through the prototype's setter followed by bubbling
// input and change events, so page code that shadows the value property or listens for edits still
// notices them.
const std::string_view kLoginScript = R"JS(
const user = arguments[0];
const password = arguments[1];
const userField = document.querySelector('input[name="loginName"], input[name="username"]');
const passwordField = document.querySelector(
    'input[name="loginPassword"], input[name="password"], input[type="password"]');
const form = (passwordField && passwordField.form) || (userField && userField.form);
if (!userField || !passwordField || !form) return false;
const method = (form.getAttribute('method') || 'GET').toUpperCase();
if (method !== 'POST') return false;
const action = new URL(form.getAttribute('action') || window.location.href, document.baseURI);
if (action.origin !== window.location.origin || action.username || action.password) return false;
for (const name of action.searchParams.keys()) {
  if (['loginname', 'loginpassword', 'username', 'password'].includes(name.toLowerCase())) return false;
}
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
for (const [field, value] of [[userField, user], [passwordField, password]]) {
  setValue.call(field, value);
  field.dispatchEvent(new Event('input', {bubbles: true}));
  field.dispatchEvent(new Event('change', {bubbles: true}));
}
const submit = form.querySelector(
    'button[type="submit"], input[type="submit"], [data-gw-default*="ENTER"][data-gw-click]');
if (!submit) return false;
submit.click();
return true;
)JS";

// The popup root is the nearest ancestor-or-self of the text area that meets any of the rules.
#define VELMORA_APD_POPUP_ROOT_JS                                                          \
  "const isPopupRoot = (element) => {\n"                                                   \
  "  const id = element.id || '';\n"                                                       \
  "  if (popupId !== '' && (id.endsWith(popupId) || id.includes(popupId))) return true;\n" \
  "  return element.matches('[role=\"dialog\"], .gw-popup, .x-window, form');\n"           \
  "};\n"                                                                                   \
  "let popupRoot = null;\n"                                                                \
  "for (let element = area; element; element = element.parentElement) {\n"                 \
  "  if (isPopupRoot(element)) { popupRoot = element; break; }\n"                          \
  "}\n"

// The search is limited to the popup around the text area, or the whole document when no popup
// root is found. A control qualifies by an exact label or by an attribute containing the action;
// the empty-action guard is needed because every string includes the empty one. Scores add up:
// action 100, telling id 20 and text "Update" 10 make 130, against 5 for a plain "OK". Equal
// scores keep document order.
const std::string_view kCommitScript =
    "const selector = arguments[0];\n"
    "const popupId = arguments[1];\n"
    "const action = arguments[2];\n"
    "const labels = ['Update', 'OK', 'Apply'];\n"
    "const area = document.querySelector(selector);\n"
    "if (!area) return false;\n"
    "const visible = (element) => {\n"
    "  const style = window.getComputedStyle(element);\n"
    "  const box = element.getBoundingClientRect();\n"
    "  return style.visibility !== 'hidden' && style.display !== 'none' && box.width > 0 && box.height > 0;\n"
    "};\n"
    "const disabled = (element) => element.disabled === true ||\n"
    "    element.getAttribute('aria-disabled') === 'true' ||\n"
    "    element.closest(\"[aria-disabled='true'], .x-item-disabled, [disabled]\") !== null;\n"
    "const carriesAction = (element) => action !== '' &&\n"
    "    Array.from(element.attributes).some((attribute) => attribute.value.includes(action));\n"
    "const textOf = (element) => (element.innerText || element.textContent || '').trim();\n" VELMORA_APD_POPUP_ROOT_JS
    "const root = popupRoot || document;\n"
    "const candidates = Array.from(root.querySelectorAll(\"button,a,[role='button'],span,div\"))\n"
    "    .filter((element) => (labels.includes(textOf(element)) || carriesAction(element)) &&\n"
    "        visible(element) && !disabled(element));\n"
    "const score = (element) => {\n"
    "  let value = 0;\n"
    "  if (carriesAction(element)) value += 100;\n"
    "  const id = element.id || '';\n"
    "  if (id.includes('Update') || id.includes('OK') || id.includes('EditButtons')) value += 20;\n"
    "  const text = textOf(element);\n"
    "  if (text === 'Update') value += 10;\n"
    "  if (text === 'OK' || text === 'Apply') value += 5;\n"
    "  return value;\n"
    "};\n"
    "const ranked = candidates.map((element, index) => ({element, index, value: score(element)}))\n"
    "    .sort((a, b) => b.value - a.value || a.index - b.index);\n"
    "if (ranked.length === 0) return false;\n"
    "ranked[0].element.click();\n"
    "return true;\n";

// The root is found by the same rule as in the commit script, so both judge the same popup. A
// missing text area or root counts as closed. The box size is tested as well as the style, because
// a root inside a hidden ancestor keeps its own display value but measures zero.
const std::string_view kConfirmationScript =
    "const selector = arguments[0];\n"
    "const popupId = arguments[1];\n"
    "const area = document.querySelector(selector);\n"
    "if (!area) return true;\n" VELMORA_APD_POPUP_ROOT_JS
    "if (!popupRoot) return true;\n"
    "const style = window.getComputedStyle(popupRoot);\n"
    "const box = popupRoot.getBoundingClientRect();\n"
    "return style.visibility === 'hidden' || style.display === 'none' || box.width === 0 || box.height === 0;\n";

#undef VELMORA_APD_POPUP_ROOT_JS

}  // namespace velmora::apd::local_server
