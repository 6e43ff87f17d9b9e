/*
 * Settles which account server this build may use, in a chain: build flags and signature status
 * give a runtime mode, the mode gives an access policy, and the policy is applied to a server URL
 * already put into its normal form. The passkey checks skip the policy and demand the production
 * origin whatever the mode. Both routes compare origins as text, so
 * AccountServerURL::normalizedBaseURL has to run before any comparison. The one piece of shared
 * state is the production origin, which is cached on first use.
 */
#include "account/account_origin_policy.hpp"

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

AccountOriginAccessPolicy originAccessPolicy(AccountRuntimeMode mode) {
  switch (mode) {
    case AccountRuntimeMode::stableProduction:
      return AccountOriginAccessPolicy::production;
    case AccountRuntimeMode::localDevelopment:
      return AccountOriginAccessPolicy::literalLoopbackDevelopment;
    case AccountRuntimeMode::disabled:
      break;
  }
  // Reached by the disabled mode and by a value outside the enum, so an unrecognised mode gives no
  // access.
  return AccountOriginAccessPolicy::disabled;
}

std::string description(AccountOriginAccessError error) {
  switch (error) {
    case AccountOriginAccessError::untrustedBuild:
      return "Account access is disabled because this app build is not trusted.";
    case AccountOriginAccessError::productionOriginRequired:
      return "This signed distribution can connect only to the production account service.";
    case AccountOriginAccessError::literalLoopbackRequired:
      return "Local builds can connect account features only to a literal loopback development server.";
  }
  return "Account access is disabled because this app build is not trusted.";
}

std::string description(const AccountOriginRefusal& refusal) {
  // The generic lambda picks the overload for whichever error the variant holds, so a new
  // alternative in AccountOriginRefusal needs a description overload of its own.
  return std::visit([](auto error) { return description(error); }, refusal);
}

AccountRuntimeMode AccountRuntimeBuildPolicy::evaluate(bool isStableDistributionBuild, bool isLocalBuild,
                                                       bool isDebugBuild,
                                                       MacApplicationCodeSignatureStatus codeSignatureStatus) {
  // The four conditions must hold together. A stable build that is also local or debug fails here
  // and, being stable, fails the next test too, so it ends up disabled.
  if (isStableDistributionBuild && !isLocalBuild && !isDebugBuild &&
      codeSignatureStatus == MacApplicationCodeSignatureStatus::trustedDeveloperID) {
    return AccountRuntimeMode::stableProduction;
  }
  if (!isStableDistributionBuild && isLocalBuild) return AccountRuntimeMode::localDevelopment;
  return AccountRuntimeMode::disabled;
}

std::string AccountProductionOrigin::fromBundle(const AppBundle& bundle) {
  return bundle.infoString(infoKey).value_or("");
}

const std::string& AccountProductionOrigin::current() {
  // A function-local static is initialised once, even when several threads arrive together, so the
  // bundle is read a single time and the returned reference stays good for later calls.
  static const std::string origin = fromBundle(AppBundle::main());
  return origin;
}

std::string AccountProductionOrigin::relyingPartyID(std::string_view productionOrigin) {
  const auto url = Url::parse(productionOrigin);
  if (!url || !url->host) return "";
  return text::ascii_lower(*url->host);
}

std::expected<std::string, AccountOriginRefusal> normalizedAllowedOrigin(AccountOriginAccessPolicy policy,
                                                                         std::string_view serverURL,
                                                                         std::string_view productionOrigin) {
  const auto normalized = AccountServerURL::normalizedBaseURL(serverURL);
  if (!normalized) return std::unexpected(normalized.error());
  switch (policy) {
    case AccountOriginAccessPolicy::production:
      // An unset production origin matches nothing.
      if (productionOrigin.empty() || normalized->absoluteString != productionOrigin) {
        return std::unexpected(AccountOriginAccessError::productionOriginRequired);
      }
      break;
    case AccountOriginAccessPolicy::literalLoopbackDevelopment: {
      if (!normalized->host) return std::unexpected(AccountOriginAccessError::literalLoopbackRequired);
      const std::string host = text::ascii_lower(*normalized->host);
      const auto first = host.find_first_not_of("[]");
      // Strips brackets from both ends so that either spelling of an IPv6 host compares equal: in
      // "[::1]" the first kept index is 1 and the last is 3, giving three characters, "::1".
      const std::string bare =
          first == std::string::npos ? "" : host.substr(first, host.find_last_not_of("[]") - first + 1);
      // "localhost" gets through the address rule but stops here: a name has to be resolved, while
      // a literal address says where it leads.
      if (bare != "127.0.0.1" && bare != "::1") {
        return std::unexpected(AccountOriginAccessError::literalLoopbackRequired);
      }
      break;
    }
    case AccountOriginAccessPolicy::disabled:
      // Normalisation has already run, so a malformed URL reports its address error even under
      // this policy.
      return std::unexpected(AccountOriginAccessError::untrustedBuild);
  }
  return normalized->absoluteString;
}

std::expected<std::string, AccountPasskeyModelError> AccountPasskeyOriginPolicy::expectedRelyingPartyID(
    std::string_view serverOrigin, std::string_view productionOrigin) {
  const auto normalized = AccountServerURL::normalizedBaseURL(serverOrigin);
  // The precise address error is folded into invalidOptions, the one error these passkey checks
  // return.
  if (!normalized || productionOrigin.empty() || normalized->absoluteString != productionOrigin) {
    return std::unexpected(AccountPasskeyModelError::invalidOptions);
  }
  std::string id = AccountProductionOrigin::relyingPartyID(productionOrigin);
  if (id.empty()) return std::unexpected(AccountPasskeyModelError::invalidOptions);
  return id;
}

std::expected<void, AccountPasskeyModelError> AccountPasskeyOriginPolicy::validate(std::string_view relyingPartyID,
                                                                                  std::string_view serverOrigin,
                                                                                  std::string_view productionOrigin) {
  const auto expected = expectedRelyingPartyID(serverOrigin, productionOrigin);
  if (!expected) return std::unexpected(expected.error());
  // Only the caller's id is trimmed and lower-cased here; the expected id comes from
  // relyingPartyID, which has already lower-cased it.
  const std::string given = unicode::lowercased(text::trim(relyingPartyID));
  if (given.empty() || given != *expected) return std::unexpected(AccountPasskeyModelError::invalidOptions);
  return {};
}

}  // namespace velmora::mac
