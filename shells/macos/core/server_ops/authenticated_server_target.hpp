#pragma once
// The in-app browser's view of a running server: the exact target it may show (a credential-free
// loopback address of one exact server process), the judgements of the page it reads, when the
// login form may be submitted, when a proof of the login is held or revoked, and how long it
// lives. Pure values and policies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine_client/process_scan_records.hpp"
#include "support/url.hpp"

namespace velmora::mac {

struct AuthenticatedServerTargetIdentity {
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  std::uint32_t pid = 0;
  std::string processInstanceID;
  std::uint64_t credentialRevision = 0;
  std::string serverURL;
  bool operator==(const AuthenticatedServerTargetIdentity&) const = default;
};

enum class AuthenticatedServerTargetError {
  invalidProjectRoot,
  invalidApplicationName,
  invalidEnvironment,
  invalidProcessID,
  invalidProcessInstanceID,
  invalidServerURL
};

class AuthenticatedServerTarget {
 public:
  // The first failed check, in the order of the parameters.
  static std::expected<AuthenticatedServerTarget, AuthenticatedServerTargetError> make(
      std::string projectRoot, std::string applicationName, std::string environment, std::uint32_t pid,
      std::string processInstanceID, std::uint64_t credentialRevision, const Url& url,
      const std::optional<std::string>& displayTitle = std::nullopt);
  // http or https on localhost, 127.0.0.1 or ::1, without user, password, query or fragment.
  static bool isAllowedCredentialFreeLoopbackURL(const Url& url);

  const AuthenticatedServerTargetIdentity& identity() const { return identity_; }
  const Url& url() const { return url_; }
  const std::string& displayTitle() const { return displayTitle_; }
  // Targets are equal when their identities are.
  bool operator==(const AuthenticatedServerTarget& other) const { return identity_ == other.identity_; }

 private:
  AuthenticatedServerTarget() = default;
  AuthenticatedServerTargetIdentity identity_;
  Url url_;
  std::string displayTitle_;
};

enum class AuthenticatedServerDOMRevalidationDecision { retainProof, retry, revokeProof };

struct AuthenticatedServerDOMSnapshot {
  std::string readyState;
  bool loginDOMVisible = false;
  bool screenRootVisible = false;
  std::string screenIdentifier;
  bool operator==(const AuthenticatedServerDOMSnapshot&) const = default;

  // A fully loaded page that shows a screen that is not the login.
  bool provesLoadedNonLoginScreen() const;
  AuthenticatedServerDOMRevalidationDecision proofRevalidationDecision() const;
};

enum class AuthenticatedServerLoginSubmissionAction { submitCredentials, waitForScreen };

namespace AuthenticatedServerLoginProofPolicy {
inline constexpr double defaultTimeout = 120;
// Credentials are submitted at most once per attempt.
AuthenticatedServerLoginSubmissionAction submissionAction(const AuthenticatedServerDOMSnapshot& snapshot,
                                                          bool hasSubmittedCredentials);
}  // namespace AuthenticatedServerLoginProofPolicy

namespace AuthenticatedServerNavigationRejectionPolicy {
// Only a refused main-frame navigation revokes a proof.
bool shouldRevokeProof(std::optional<bool> targetFrameIsMainFrame);
}  // namespace AuthenticatedServerNavigationRejectionPolicy

struct AuthenticatedServerNavigationRejectionLifecycle {
  std::uint64_t generation = 0;
  bool recordRejectedNavigation(std::optional<bool> targetFrameIsMainFrame);
  bool allowsProof(std::uint64_t capturedGeneration) const { return generation == capturedGeneration; }
  bool operator==(const AuthenticatedServerNavigationRejectionLifecycle&) const = default;
};

namespace AuthenticatedServerProofPolicy {
inline constexpr double lifetime = 300;
inline constexpr double domRevalidationInterval = 3;
inline constexpr double domNavigationLoadingGrace = 9;
inline constexpr double domTransitionRetryInterval = 0.25;
inline constexpr int domTransitionAttemptLimit = 12;
}  // namespace AuthenticatedServerProofPolicy

struct AuthenticatedServerProof {
  using Clock = std::chrono::system_clock;
  AuthenticatedServerTargetIdentity targetIdentity;
  Clock::time_point provedAt;
  Clock::time_point expiresAt;
  std::string screenIdentifier;
  bool operator==(const AuthenticatedServerProof&) const = default;

  AuthenticatedServerProof(const AuthenticatedServerTarget& target, Clock::time_point provedAt, double lifetime,
                           std::string_view screenIdentifier);
  bool isValid(const AuthenticatedServerTarget& target, Clock::time_point at) const;
};

namespace ExactServerBrowserTargetStatusGate {
// `running` or `ready`.
bool allows(const std::optional<ServerProcessStatus>& status);
}  // namespace ExactServerBrowserTargetStatusGate

namespace ServerWebActionStatusGate {
// `ready` only.
bool allows(const std::optional<ServerProcessStatus>& status);
}  // namespace ServerWebActionStatusGate

}  // namespace velmora::mac
