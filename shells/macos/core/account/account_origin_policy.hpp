#pragma once
// Which account-service origins the running build may use. A signed stable distribution speaks
// only to the production account origin, a local build only to a literal loopback development
// server, any other build to none; passkey ceremonies run only against the production origin,
// with its host as the relying party.
//
// The production origin is a setting of the build: the Info key "VelmoraAccountServiceOrigin" of
// the app's bundle (written by the build from VELMORA_ACCOUNT_ORIGIN), read once. With no key the
// production origin is empty and every production check fails. It is compared as text with the
// normalised form of a server URL (account/account_server_url.hpp), so it is written that way.
// Pure functions of their inputs and that setting; any thread.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "account/account_server_url.hpp"
#include "account/passkey_records.hpp"
#include "platform/app_bundle.hpp"
#include "support/code_signature_status.hpp"

namespace velmora::mac {

enum class AccountRuntimeMode { stableProduction, localDevelopment, disabled };
enum class AccountOriginAccessPolicy { production, literalLoopbackDevelopment, disabled };

AccountOriginAccessPolicy originAccessPolicy(AccountRuntimeMode mode);

enum class AccountOriginAccessError { untrustedBuild, productionOriginRequired, literalLoopbackRequired };
std::string description(AccountOriginAccessError error);

// A refused server URL: the address rule's own error, or the policy's.
using AccountOriginRefusal = std::variant<AccountServerURLError, AccountOriginAccessError>;
std::string description(const AccountOriginRefusal& refusal);

namespace AccountRuntimeBuildPolicy {
// stableProduction for a stable, non-local, non-debug build signed with the maker's Developer
// ID; localDevelopment for a local build that is not stable (debug or not, whatever its
// signature); disabled for everything else.
AccountRuntimeMode evaluate(bool isStableDistributionBuild, bool isLocalBuild, bool isDebugBuild,
                            MacApplicationCodeSignatureStatus codeSignatureStatus);
}  // namespace AccountRuntimeBuildPolicy

namespace AccountProductionOrigin {
inline const std::string infoKey = "VelmoraAccountServiceOrigin";
// The bundle's setting, or "" without one.
std::string fromBundle(const AppBundle& bundle);
// The running app's setting (its main bundle's), read on first use.
const std::string& current();
// The production relying-party id: the production origin's host in lower case ("" when the
// origin is empty or unusable).
std::string relyingPartyID(std::string_view productionOrigin);
}  // namespace AccountProductionOrigin

// The normalised origin of `serverURL` when `policy` allows it: production needs the production
// origin exactly; literal loopback development needs the host 127.0.0.1 or ::1 (not the name
// "localhost"); disabled refuses every URL. The address rule runs first and its error wins.
std::expected<std::string, AccountOriginRefusal> normalizedAllowedOrigin(
    AccountOriginAccessPolicy policy, std::string_view serverURL,
    std::string_view productionOrigin = AccountProductionOrigin::current());

namespace AccountPasskeyOriginPolicy {
// The relying-party id passkeys must use with `serverOrigin`: the production relying-party id
// when the origin normalises to the production origin; `invalidOptions` otherwise.
std::expected<std::string, AccountPasskeyModelError> expectedRelyingPartyID(
    std::string_view serverOrigin, std::string_view productionOrigin = AccountProductionOrigin::current());
// Passes when `relyingPartyID`, trimmed and lower-cased, is the expected one for `serverOrigin`;
// `invalidOptions` otherwise.
std::expected<void, AccountPasskeyModelError> validate(
    std::string_view relyingPartyID, std::string_view serverOrigin,
    std::string_view productionOrigin = AccountProductionOrigin::current());
}  // namespace AccountPasskeyOriginPolicy

}  // namespace velmora::mac
