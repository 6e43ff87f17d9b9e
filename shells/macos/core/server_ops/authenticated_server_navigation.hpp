#pragma once
// The hidden login browser's rules that need no web engine: which addresses its pages may reach, the
// bookkeeping of the navigation the proof started, the login post beside the home page, and the
// page-reading script with the reading of its result. The web-engine session drives these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expected>
#include <functional>
#include <memory>

#include "platform/hidden_browser.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "server_ops/credential_submission_lease.hpp"
#include "support/url.hpp"

namespace velmora::mac {

// The engine's number for a load that was cancelled rather than failed.
inline constexpr int cancelledNavigationErrorCode = -999;

class AuthenticatedServerNavigationGuard {
 public:
  using NavigationID = std::uint64_t;

  // Only from the origin the session proves.
  explicit AuthenticatedServerNavigationGuard(const Url& originURL);

  // The same scheme, host and port as the origin, no user, password or fragment, and no query item
  // that carries a login name or password.
  bool isAllowedNavigationURL(const Url& url) const;

  // True to allow. A refused main-frame navigation counts; one in a subframe or without a frame does not.
  bool decideNavigationPolicy(const std::optional<Url>& url, std::optional<bool> targetFrameIsMainFrame);
  void navigationFinished(NavigationID navigation);
  void navigationFailed(int errorCode);
  // The address to load in the session's own page, if any; a new view is never made.
  std::optional<Url> newWindowRequested(const std::optional<Url>& url, bool hasTargetFrame) const;

  void beginProofNavigation(NavigationID navigation);
  void clearNavigationFailed() { navigationFailed_ = false; }

  const std::string& originScheme() const { return originScheme_; }
  const std::string& originHost() const { return originHost_; }
  std::optional<std::uint16_t> originPort() const { return originPort_; }
  std::optional<NavigationID> proofNavigationID() const { return proofNavigationID_; }
  std::uint64_t generation() const { return rejectionLifecycle_.generation; }
  bool hasNavigationFailed() const { return navigationFailed_; }
  bool isProofNavigationFinished() const { return proofNavigationFinished_; }

 private:
  std::string originScheme_;
  std::string originHost_;
  std::optional<std::uint16_t> originPort_;
  std::optional<NavigationID> proofNavigationID_;
  AuthenticatedServerNavigationRejectionLifecycle rejectionLifecycle_;
  bool navigationFailed_ = false;
  bool proofNavigationFinished_ = false;
};

struct AuthenticatedServerLoginRequest {
  Url url;
  double timeoutInterval = 0;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

namespace AuthenticatedServerLoginSubmission {
// "Login.do" beside the home page on the same loopback origin; none when either address is unsafe.
std::optional<Url> loginURL(const Url& homeURL);
// "loginName" and "loginPassword" form-encoded, every byte but unreserved ones escaped.
std::string formBody(std::string_view username, std::string_view password);
// The post itself; the timeout is held to 5 to 120 seconds.
AuthenticatedServerLoginRequest request(const Url& loginURL, std::string_view username, std::string_view password,
                                        double timeout);
}  // namespace AuthenticatedServerLoginSubmission

namespace AuthenticatedServerDOMSnapshotScript {
// Reads the page (and its same-origin frames) and changes nothing; returns one object.
std::string_view source();
// The script's result as JSON text; none unless it is an object.
std::optional<AuthenticatedServerDOMSnapshot> decode(std::string_view resultJSON);
}  // namespace AuthenticatedServerDOMSnapshotScript

// The error of every login proof (texts and case names beside the registry).
enum class AuthenticatedServerBrowserError {
  invalidCredentials,
  loginAlreadyAttempted,
  observationCapacityExceeded,
  proofAlreadyInvalidated,
  navigationFailed,
  credentialSubmissionValidationFailed,
  credentialSubmissionTargetChanged,
  loginSubmissionFailed,
  loginRejected,
  screenLoadTimedOut
};

// One proof's hidden browser: it loads the server's home page, reports what the page shows, and
// posts the configured login once per credential submission lease. Main actor only.
class AuthenticatedServerLoginSession {
 public:
  using Error = AuthenticatedServerBrowserError;
  using LeaseProvider = std::function<std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>,
                                                    AuthenticatedServerCredentialSubmissionError>()>;
  virtual ~AuthenticatedServerLoginSession() = default;
  virtual std::optional<Error> begin(double timeout) = 0;
  virtual std::optional<Error> validate() const = 0;
  virtual void captureDOMSnapshot(std::function<void(std::expected<AuthenticatedServerDOMSnapshot, Error>)> done) = 0;
  // True when the post started, false when it was not sent; the lease and `willSubmit` errors end it.
  virtual std::expected<bool, Error> submitLogin(std::string_view username, std::string_view password,
                                                 const Url& homeURL, double timeout, const LeaseProvider& lease,
                                                 const std::function<std::optional<Error>()>& willSubmit) = 0;
  virtual void dispose() = 0;
  // The navigation the proof started (the home page, then the login post) has finished.
  virtual bool isProofNavigationFinished() const = 0;
};

// The session over a hidden browser; the unavailable one (every call fails) when no browser can
// be made here, with one log line saying why.
class AuthenticatedServerBrowserSession final : public AuthenticatedServerLoginSession, private HiddenBrowserDelegate {
 public:
  static std::unique_ptr<AuthenticatedServerLoginSession> make(const AuthenticatedServerTarget& target,
                                                               const std::string& pluginDirectory);
  AuthenticatedServerBrowserSession(const AuthenticatedServerTarget& target, std::unique_ptr<HiddenBrowser> browser);
  AuthenticatedServerBrowserSession(const AuthenticatedServerTarget& target,
                                    const std::function<std::unique_ptr<HiddenBrowser>(HiddenBrowserDelegate&)>& make);
  ~AuthenticatedServerBrowserSession() override { dispose(); }

  std::optional<Error> begin(double timeout) override;
  std::optional<Error> validate() const override;
  void captureDOMSnapshot(std::function<void(std::expected<AuthenticatedServerDOMSnapshot, Error>)> done) override;
  std::expected<bool, Error> submitLogin(std::string_view username, std::string_view password, const Url& homeURL,
                                         double timeout, const LeaseProvider& lease,
                                         const std::function<std::optional<Error>()>& willSubmit) override;
  void dispose() override;
  bool isProofNavigationFinished() const override { return guard_.isProofNavigationFinished(); }

  const AuthenticatedServerNavigationGuard& navigationGuard() const { return guard_; }

 private:
  bool allowsNavigation(const std::string& url, std::optional<bool> isMainFrame) override;
  void navigationFinished(std::uint64_t navigation) override { guard_.navigationFinished(navigation); }
  void navigationFailed(int errorCode) override { guard_.navigationFailed(errorCode); }
  std::optional<std::string> newWindowTarget(const std::string& url) override;

  AuthenticatedServerTarget target_;
  AuthenticatedServerNavigationGuard guard_;
  std::unique_ptr<HiddenBrowser> browser_;
  std::uint64_t capturedGeneration_ = 0;
  bool disposed_ = false;
  // Outlives the browser for callbacks still queued when it is torn down.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::mac
