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

#include "server_ops/authenticated_server_target.hpp"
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

}  // namespace velmora::mac
