#include "server_ops/authenticated_server_navigation.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "platform/logger.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string lowered(const std::optional<std::string>& text) { return text ? unicode::lowercased(*text) : ""; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query item names as a page sees them: escapes undone, "+" left as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool carriesCredentialQueryItem(std::string_view query) {
  static constexpr std::array<std::string_view, 4> names = {"loginname", "loginpassword", "username", "password"};
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    const std::string name = unicode::lowercased(percentDecoded(item.substr(0, item.find('='))));
    if (std::ranges::find(names, name) != names.end()) return true;
    start = end + 1;
  }
  return false;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void appendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
}

// The home path with its last component replaced by the login page, as a file.
std::string loginPath(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return directory + "Login.do";
}

}  // namespace

AuthenticatedServerNavigationGuard::AuthenticatedServerNavigationGuard(const Url& originURL)
    : originScheme_(unicode::lowercased(originURL.scheme)),
      originHost_(lowered(originURL.host)),
      originPort_(originURL.port) {}

bool AuthenticatedServerNavigationGuard::isAllowedNavigationURL(const Url& url) const {
  if (url.scheme.empty() || !url.host) return false;
  if (unicode::lowercased(url.scheme) != originScheme_ || unicode::lowercased(*url.host) != originHost_) return false;
  if (url.port != originPort_) return false;
  if (url.user || url.password || url.fragment) return false;
  return !url.query || !carriesCredentialQueryItem(*url.query);
}

bool AuthenticatedServerNavigationGuard::decideNavigationPolicy(const std::optional<Url>& url,
                                                                std::optional<bool> targetFrameIsMainFrame) {
  if (url && isAllowedNavigationURL(*url)) return true;
  rejectionLifecycle_.recordRejectedNavigation(targetFrameIsMainFrame);
  return false;
}

void AuthenticatedServerNavigationGuard::navigationFinished(NavigationID navigation) {
  if (proofNavigationID_ == navigation) proofNavigationFinished_ = true;
}

void AuthenticatedServerNavigationGuard::navigationFailed(int errorCode) {
  if (errorCode != cancelledNavigationErrorCode) navigationFailed_ = true;
}

std::optional<Url> AuthenticatedServerNavigationGuard::newWindowRequested(const std::optional<Url>& url,
                                                                          bool hasTargetFrame) const {
  if (hasTargetFrame || !url || !isAllowedNavigationURL(*url)) return std::nullopt;
  return url;
}

void AuthenticatedServerNavigationGuard::beginProofNavigation(NavigationID navigation) {
  proofNavigationID_ = navigation;
  proofNavigationFinished_ = false;
}

std::optional<Url> AuthenticatedServerLoginSubmission::loginURL(const Url& homeURL) {
  if (!AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(homeURL) || !homeURL.host) return std::nullopt;
  const std::string& host = *homeURL.host;
  std::string text = homeURL.scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (homeURL.port) text += ":" + std::to_string(*homeURL.port);
  text += loginPath(homeURL.path);
  std::optional<Url> login = Url::parse(text);
  if (!login || !AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(*login)) return std::nullopt;
  if (unicode::lowercased(login->scheme) != unicode::lowercased(homeURL.scheme) ||
      lowered(login->host) != lowered(homeURL.host) || login->port != homeURL.port)
    return std::nullopt;
  return login;
}

std::string AuthenticatedServerLoginSubmission::formBody(std::string_view username, std::string_view password) {
  std::string body = "loginName=";
  appendFormEncoded(body, username);
  body += "&loginPassword=";
  appendFormEncoded(body, password);
  return body;
}

AuthenticatedServerLoginRequest AuthenticatedServerLoginSubmission::request(const Url& loginURL,
                                                                            std::string_view username,
                                                                            std::string_view password, double timeout) {
  AuthenticatedServerLoginRequest request{
      loginURL, std::clamp(timeout, 5.0, 120.0), "POST", formBody(username, password), {}};
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Content-Length", std::to_string(request.body.size())}};
  return request;
}

std::string_view AuthenticatedServerDOMSnapshotScript::source() {
  // Computed styles are read only for candidates and their ancestors, and the search stops at the
  // first visible match.
  static constexpr std::string_view script = R"JS((() => {
  const documents = [];
  const seen = new Set();
  const collect = (doc, chain) => {
    if (!doc || seen.has(doc)) return;
    seen.add(doc);
    documents.push({ doc, chain });
    for (const frame of doc.querySelectorAll('iframe, frame')) {
      let inner = null;
      try { inner = frame.contentDocument; } catch (e) { inner = null; }
      if (inner) collect(inner, chain.concat([frame]));
    }
  };
  collect(document, []);
  const shown = (element) => {
    const doc = element.ownerDocument;
    const view = doc && doc.defaultView;
    if (!element.isConnected || !view) return false;
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      if (node.hasAttribute('hidden')) return false;
      const style = view.getComputedStyle(node);
      if (style.display === 'none') return false;
      if (style.visibility === 'hidden' || style.visibility === 'collapse') return false;
      if (style.contentVisibility === 'hidden') return false;
      if (parseFloat(style.opacity) === 0) return false;
    }
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const visible = (element, chain) => shown(element) && chain.every(shown);
  const classNames = (element) => (element.getAttribute('class') || '').split(/\s+/).filter((n) => n.length > 0);
  const contains = (value, needle) => (value || '').toLowerCase().includes(needle.toLowerCase());
  const firstVisible = (markers) => {
    for (const { doc, chain } of documents) {
      for (const marker of markers) {
        for (const element of doc.querySelectorAll(marker.selector)) {
          if (marker.test && !marker.test(element)) continue;
          if (visible(element, chain)) return { element, doc };
        }
      }
    }
    return null;
  };
  const login = firstVisible([
    { selector: 'input[name="loginPassword"]' },
    { selector: 'input[name="password"]' },
    { selector: 'input[type="password"]', test: (e) => e.getAttribute('type') === 'password' },
    { selector: 'form[name]', test: (e) => contains(e.getAttribute('name'), 'login') },
    { selector: 'form[id]', test: (e) => contains(e.getAttribute('id'), 'login') },
    { selector: '[class]', test: (e) => classNames(e).includes('gw-LoginScreenWidget') },
    { selector: '[class]', test: (e) => classNames(e).includes('gw-LoginWidget') },
    { selector: '[class]', test: (e) => contains(e.getAttribute('class'), 'loginPanel') },
  ]);
  const screen = firstVisible([
    { selector: '[id]', test: (e) => e.id === 'ScreenWidget' },
    { selector: '[id]', test: (e) => e.id === 'gw-ScreenWidget' },
    { selector: '[class]', test: (e) => classNames(e).includes('gw-ScreenWidget') },
    { selector: '[data-gw-widget-type]', test: (e) => e.getAttribute('data-gw-widget-type') === 'ScreenWidget' },
    { selector: '[class]', test: (e) => classNames(e).includes('ScreenWidget') },
  ]);
  let identifier = '';
  if (screen) {
    identifier = screen.element.id || '';
    if (identifier === '') identifier = classNames(screen.element).find((n) => n.includes('Screen')) || '';
    if (identifier === '') identifier = screen.element.getAttribute('data-gw-widget-type') || '';
  }
  const holder = login ? login.doc : (screen ? screen.doc : document);
  return {
    readyState: holder.readyState || '',
    loginDOMVisible: login !== null,
    screenRootVisible: screen !== null,
    screenIdentifier: identifier.substring(0, 161),
  };
})())JS";
  return script;
}

std::optional<AuthenticatedServerDOMSnapshot> AuthenticatedServerDOMSnapshotScript::decode(
    std::string_view resultJSON) {
  const nlohmann::json value = nlohmann::json::parse(resultJSON, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto text = [&](const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto flag = [&](const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
  };
  return AuthenticatedServerDOMSnapshot{text("readyState"), flag("loginDOMVisible"), flag("screenRootVisible"),
                                        text("screenIdentifier")};
}

namespace {

using BrowserError = AuthenticatedServerBrowserError;

// Every call fails as a page that cannot load: the browser could not be made here.
class UnavailableLoginSession final : public AuthenticatedServerLoginSession {
 public:
  std::optional<Error> begin(double) override { return Error::navigationFailed; }
  std::optional<Error> validate() const override { return Error::navigationFailed; }
  void captureDOMSnapshot(std::function<void(std::expected<AuthenticatedServerDOMSnapshot, Error>)> done) override {
    done(std::unexpected(Error::navigationFailed));
  }
  std::expected<bool, Error> submitLogin(std::string_view, std::string_view, const Url&, double, const LeaseProvider&,
                                         const std::function<std::optional<Error>()>&) override {
    return false;
  }
  void dispose() override {}
  bool isProofNavigationFinished() const override { return false; }
};

BrowserError translated(AuthenticatedServerCredentialSubmissionError error) {
  return indicatesTargetOrListenerChange(error) ? BrowserError::credentialSubmissionTargetChanged
                                                : BrowserError::credentialSubmissionValidationFailed;
}

}  // namespace

std::unique_ptr<AuthenticatedServerLoginSession> AuthenticatedServerBrowserSession::make(
    const AuthenticatedServerTarget& target, const std::string& pluginDirectory) {
  std::string reason;
  auto session = std::make_unique<AuthenticatedServerBrowserSession>(target, [&](HiddenBrowserDelegate& delegate) {
    return HiddenBrowserLoader::make(delegate, pluginDirectory, &reason);
  });
  if (session->browser_) return session;
  session->disposed_ = true;
  Logger("AuthenticatedServerLogin").error(reason);
  return std::make_unique<UnavailableLoginSession>();
}

AuthenticatedServerBrowserSession::AuthenticatedServerBrowserSession(const AuthenticatedServerTarget& target,
                                                                     std::unique_ptr<HiddenBrowser> browser)
    : target_(target), guard_(target.url()), browser_(std::move(browser)) {}

AuthenticatedServerBrowserSession::AuthenticatedServerBrowserSession(
    const AuthenticatedServerTarget& target,
    const std::function<std::unique_ptr<HiddenBrowser>(HiddenBrowserDelegate&)>& make)
    : target_(target), guard_(target.url()) {
  browser_ = make(*this);
}

bool AuthenticatedServerBrowserSession::allowsNavigation(const std::string& url, std::optional<bool> isMainFrame) {
  return guard_.decideNavigationPolicy(Url::parse(url), isMainFrame);
}

std::optional<std::string> AuthenticatedServerBrowserSession::newWindowTarget(const std::string& url) {
  const auto allowed = guard_.newWindowRequested(Url::parse(url), false);
  return allowed ? std::optional<std::string>(allowed->absoluteString) : std::nullopt;
}

std::optional<BrowserError> AuthenticatedServerBrowserSession::begin(double timeout) {
  if (!browser_ || disposed_) return BrowserError::proofAlreadyInvalidated;
  guard_.clearNavigationFailed();
  capturedGeneration_ = guard_.generation();
  const auto navigation = browser_->load({target_.url().absoluteString, "GET", {}, {}, timeout});
  if (!navigation) return BrowserError::navigationFailed;
  guard_.beginProofNavigation(*navigation);
  return std::nullopt;
}

std::optional<BrowserError> AuthenticatedServerBrowserSession::validate() const {
  if (disposed_ || guard_.generation() != capturedGeneration_) return BrowserError::proofAlreadyInvalidated;
  if (guard_.hasNavigationFailed()) return BrowserError::navigationFailed;
  return std::nullopt;
}

void AuthenticatedServerBrowserSession::captureDOMSnapshot(
    std::function<void(std::expected<AuthenticatedServerDOMSnapshot, Error>)> done) {
  if (!browser_ || disposed_) return done(std::unexpected(BrowserError::proofAlreadyInvalidated));
  browser_->evaluate(std::string(AuthenticatedServerDOMSnapshotScript::source()),
                     [done = std::move(done), alive = std::weak_ptr<bool>(alive_)](std::optional<std::string> json) {
                       if (alive.expired()) return done(std::unexpected(BrowserError::proofAlreadyInvalidated));
                       const auto snapshot = json ? AuthenticatedServerDOMSnapshotScript::decode(*json) : std::nullopt;
                       if (!snapshot) return done(std::unexpected(BrowserError::navigationFailed));
                       done(*snapshot);
                     });
}

std::expected<bool, BrowserError> AuthenticatedServerBrowserSession::submitLogin(
    std::string_view username, std::string_view password, const Url& homeURL, double timeout,
    const LeaseProvider& lease, const std::function<std::optional<Error>()>& willSubmit) {
  if (!browser_ || disposed_) return false;
  if (!AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(homeURL)) return false;
  const auto login = AuthenticatedServerLoginSubmission::loginURL(homeURL);
  if (!login) return false;
  if (!lease) return std::unexpected(BrowserError::credentialSubmissionValidationFailed);
  const auto held = lease();
  if (!held) return std::unexpected(translated(held.error()));
  if (auto consumed = (*held)->consume(target_, std::chrono::system_clock::now()); !consumed)
    return std::unexpected(translated(consumed.error()));
  if (auto invalid = validate()) return std::unexpected(*invalid);
  if (willSubmit)
    if (auto refused = willSubmit()) return std::unexpected(*refused);
  const auto request = AuthenticatedServerLoginSubmission::request(*login, username, password, timeout);
  browser_->stop();
  const auto navigation = browser_->load(
      {request.url.absoluteString, request.method, request.body, request.headers, request.timeoutInterval});
  if (!navigation) return false;
  guard_.beginProofNavigation(*navigation);
  return true;
}

void AuthenticatedServerBrowserSession::dispose() {
  if (disposed_) return;
  disposed_ = true;
  alive_.reset();
  if (browser_) browser_->stop();
  browser_.reset();
}

}  // namespace velmora::mac
