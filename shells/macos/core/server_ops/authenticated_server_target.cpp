#include "server_ops/authenticated_server_target.hpp"

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Not empty, nothing to trim, no control characters.
bool isExactText(std::string_view text) {
  return !text.empty() && text::trim(text) == text && !unicode::containsControlCharacter(text);
}

std::string safeDisplayTitle(const std::optional<std::string>& title, std::string_view fallback) {
  std::string safe = unicode::removingControlCharacters(text::trim(title.value_or("")));
  if (safe.empty()) safe = fallback;
  return unicode::characterPrefix(safe, 160);
}

std::string trimmedLowercased(std::string_view text) { return unicode::lowercased(text::trim(text)); }

}  // namespace

std::expected<AuthenticatedServerTarget, AuthenticatedServerTargetError> AuthenticatedServerTarget::make(
    std::string projectRoot, std::string applicationName, std::string environment, std::uint32_t pid,
    std::string processInstanceID, std::uint64_t credentialRevision, const Url& url,
    const std::optional<std::string>& displayTitle) {
  using E = AuthenticatedServerTargetError;
  if (!isExactText(projectRoot) || !projectRoot.starts_with('/')) return std::unexpected(E::invalidProjectRoot);
  if (!isExactText(applicationName)) return std::unexpected(E::invalidApplicationName);
  if (!isExactText(environment)) return std::unexpected(E::invalidEnvironment);
  if (pid == 0) return std::unexpected(E::invalidProcessID);
  if (!isExactText(processInstanceID)) return std::unexpected(E::invalidProcessInstanceID);
  if (!isAllowedCredentialFreeLoopbackURL(url)) return std::unexpected(E::invalidServerURL);
  AuthenticatedServerTarget target;
  target.displayTitle_ = safeDisplayTitle(displayTitle, applicationName + " \u2014 " + environment);
  target.identity_ = {std::move(projectRoot),       std::move(applicationName), std::move(environment), pid,
                      std::move(processInstanceID), credentialRevision,         url.absoluteString};
  target.url_ = url;
  return target;
}

bool AuthenticatedServerTarget::isAllowedCredentialFreeLoopbackURL(const Url& url) {
  const std::string scheme = text::ascii_lower(url.scheme);
  if (scheme != "http" && scheme != "https") return false;
  const std::string host = url.host ? unicode::lowercased(*url.host) : std::string();
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "[::1]") return false;
  return !url.user && !url.password && !url.query && !url.fragment;
}

bool AuthenticatedServerDOMSnapshot::provesLoadedNonLoginScreen() const {
  const std::string_view id = text::trim(screenIdentifier);
  return unicode::lowercased(readyState) == "complete" && !loginDOMVisible && screenRootVisible && !id.empty() &&
         unicode::utf16Length(id) <= 160 && unicode::lowercased(id).find("login") == std::string::npos;
}

AuthenticatedServerDOMRevalidationDecision AuthenticatedServerDOMSnapshot::proofRevalidationDecision() const {
  using D = AuthenticatedServerDOMRevalidationDecision;
  if (loginDOMVisible) return D::revokeProof;
  if (screenRootVisible && trimmedLowercased(screenIdentifier).find("login") != std::string::npos) {
    return D::revokeProof;
  }
  return provesLoadedNonLoginScreen() ? D::retainProof : D::retry;
}

AuthenticatedServerLoginSubmissionAction AuthenticatedServerLoginProofPolicy::submissionAction(
    const AuthenticatedServerDOMSnapshot& snapshot, bool hasSubmittedCredentials) {
  if (unicode::lowercased(snapshot.readyState) == "complete" && snapshot.loginDOMVisible && !hasSubmittedCredentials) {
    return AuthenticatedServerLoginSubmissionAction::submitCredentials;
  }
  return AuthenticatedServerLoginSubmissionAction::waitForScreen;
}

bool AuthenticatedServerNavigationRejectionPolicy::shouldRevokeProof(std::optional<bool> targetFrameIsMainFrame) {
  return targetFrameIsMainFrame == true;
}

bool AuthenticatedServerNavigationRejectionLifecycle::recordRejectedNavigation(
    std::optional<bool> targetFrameIsMainFrame) {
  if (!AuthenticatedServerNavigationRejectionPolicy::shouldRevokeProof(targetFrameIsMainFrame)) return false;
  ++generation;
  return true;
}

AuthenticatedServerProof::AuthenticatedServerProof(const AuthenticatedServerTarget& target, Clock::time_point provedAt_,
                                                   double lifetime, std::string_view screenIdentifier_)
    : targetIdentity(target.identity()),
      provedAt(provedAt_),
      expiresAt(provedAt_ +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(lifetime, 0.0)))),
      screenIdentifier(unicode::characterPrefix(screenIdentifier_, 160)) {}

bool AuthenticatedServerProof::isValid(const AuthenticatedServerTarget& target, Clock::time_point at) const {
  return target.identity() == targetIdentity && at < expiresAt;
}

bool ExactServerBrowserTargetStatusGate::allows(const std::optional<ServerProcessStatus>& status) {
  return status &&
         (status->kind() == ServerProcessStatus::Case::running || status->kind() == ServerProcessStatus::Case::ready);
}

bool ServerWebActionStatusGate::allows(const std::optional<ServerProcessStatus>& status) {
  return status && status->kind() == ServerProcessStatus::Case::ready;
}

}  // namespace velmora::mac
