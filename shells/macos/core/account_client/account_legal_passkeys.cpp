// The legal documents with entity-tag revalidation and their acknowledgement, and passkeys.

#include <nlohmann/json.hpp>

#include "account/account_json.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_client_json.hpp"
#include "error/result.hpp"

namespace velmora::mac {

using Kind = AccountClientError::Kind;

AccountHTTPRequest AccountClient::makeLegalDocumentsURLRequest(const std::optional<std::string>& entityTag) const {
  AccountHTTPRequest built = request("GET", "/v1/legal/documents");
  built.reloadIgnoringLocalCache = true;
  built.setHeader("accept", "application/json");
  if (entityTag && !entityTag->empty()) built.setHeader("if-none-match", *entityTag);
  return built;
}

AccountResult<AccountLegalDocumentsFetchResult> AccountClient::legalDocuments(
    const std::optional<std::string>& ifNoneMatch, std::stop_token stop) const {
  using Result = AccountLegalDocumentsFetchResult;
  const AccountHTTPRequest built = makeLegalDocumentsURLRequest(ifNoneMatch);
  const auto reply = TRY(send(built, stop));
  const std::string* tag = reply.response.header("etag");
  if (reply.response.status == 304) {
    if (!reply.body.empty()) return std::unexpected(AccountClientError(Kind::invalidServerResponse));
    if (tag != nullptr) return Result{Result::NotModified{*tag}};
    if (ifNoneMatch) return Result{Result::NotModified{*ifNoneMatch}};
    return std::unexpected(AccountClientError(Kind::invalidServerResponse));
  }
  if (reply.response.status == 200) {
    auto documents = decodeDocument(reply.body, AccountLegalDocumentsResponse::decode);
    if (!documents) return std::unexpected(AccountClientError(Kind::decodingFailed));
    return Result{Result::Modified{std::move(*documents), tag ? std::optional<std::string>(*tag) : std::nullopt}};
  }
  return std::unexpected(AccountClientErrors::httpError(reply.response.status, "/v1/legal/documents", reply.body, {},
                                                        false, false));
}

AccountResult<AccountLegalDocumentsResponse> AccountClient::legalDocuments(std::stop_token stop) const {
  auto fetched = TRY(legalDocuments(std::nullopt, stop));
  auto* modified = std::get_if<AccountLegalDocumentsFetchResult::Modified>(&fetched.value);
  if (modified == nullptr) return std::unexpected(AccountClientError(Kind::invalidServerResponse));
  return std::move(modified->documents);
}

AccountResult<AccountHTTPRequest> AccountClient::makeAccountLegalAcknowledgementURLRequest(
    const AccountLegalReviewAcknowledgement& acknowledgement, std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("POST", "/v1/account/legal/acknowledgements", accessToken);
  TRY(account_client_json::setJSONBody(built, account_json::encode(acknowledgement)));
  built.reloadIgnoringLocalCache = true;
  built.setHeader("cache-control", "no-store");
  built.setHeader("accept", "application/json");
  return built;
}

AccountResult<std::monostate> AccountClient::acknowledgeLegalDocuments(
    const AccountLegalReviewAcknowledgement& acknowledgement, std::string_view accessToken,
    std::stop_token stop) const {
  const auto built = TRY(makeAccountLegalAcknowledgementURLRequest(acknowledgement, accessToken));
  const auto document = TRY(performJSON(built, {.secrets = {std::string(accessToken)}}, stop));
  if (!document.is_object()) return std::unexpected(AccountClientError(Kind::decodingFailed));
  return std::monostate{};
}

// Passkeys: every call is a passkey request (401 and 503 have their passkey texts).

namespace {

AccountClient::Execution passkeyExecution(std::vector<std::string> secrets) {
  return {.secrets = std::move(secrets), .isPasskeyRequest = true};
}

}  // namespace

AccountResult<AccountHTTPRequest> AccountClient::makePasskeyRegistrationOptionsURLRequest(
    const std::optional<std::string>& displayName, std::string_view currentPassword, std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("POST", "/v1/auth/passkeys/register/options", accessToken);
  TRY(account_client_json::setJSONBody(
      built, account_json::encode(AccountPasskeyRegistrationOptionsRequest{displayName, std::string(currentPassword)})));
  return built;
}

AccountResult<AccountHTTPRequest> AccountClient::makePasskeyRegistrationCompleteURLRequest(
    std::string_view challengeID, const std::optional<std::string>& displayName,
    const AccountPasskeyRegistrationCredential& credential, std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("POST", "/v1/auth/passkeys/register/complete", accessToken);
  TRY(account_client_json::setJSONBody(
      built, account_json::encode(AccountPasskeyRegistrationCompleteRequest{std::string(challengeID), displayName,
                                                                            credential})));
  return built;
}

AccountResult<AccountHTTPRequest> AccountClient::makePasskeyLoginOptionsURLRequest(std::string_view email) const {
  AccountHTTPRequest built = request("POST", "/v1/auth/passkeys/login/options");
  TRY(account_client_json::setJSONBody(built, account_json::encode(AccountPasskeyLoginOptionsRequest{std::string(email)})));
  return built;
}

AccountResult<AccountHTTPRequest> AccountClient::makePasskeyLoginCompleteURLRequest(
    std::string_view challengeID, const AccountPasskeyAssertionCredential& credential) const {
  AccountHTTPRequest built = request("POST", "/v1/auth/passkeys/login/complete");
  TRY(account_client_json::setJSONBody(
      built, account_json::encode(AccountPasskeyLoginCompleteRequest{std::string(challengeID), credential})));
  return built;
}

AccountResult<AccountPasskeyRegistrationOptionsResponse> AccountClient::requestPasskeyRegistrationOptions(
    const std::optional<std::string>& displayName, std::string_view currentPassword, std::string_view accessToken,
    std::stop_token stop) const {
  const auto built = TRY(makePasskeyRegistrationOptionsURLRequest(displayName, currentPassword, accessToken));
  return perform(built, AccountPasskeyRegistrationOptionsResponse::decode,
                 passkeyExecution({std::string(accessToken), std::string(currentPassword)}), stop);
}

AccountResult<AccountPasskeyCredentialSummary> AccountClient::completePasskeyRegistration(
    std::string_view challengeID, const std::optional<std::string>& displayName,
    const AccountPasskeyRegistrationCredential& credential, std::string_view accessToken, std::stop_token stop) const {
  const auto built = TRY(makePasskeyRegistrationCompleteURLRequest(challengeID, displayName, credential, accessToken));
  std::vector<std::string> secrets{std::string(accessToken)};
  for (auto& secret : credential.redactionSecrets()) secrets.push_back(std::move(secret));
  return perform(built, AccountPasskeyCredentialSummary::decode, passkeyExecution(std::move(secrets)), stop);
}

AccountResult<AccountPasskeyLoginOptionsResponse> AccountClient::requestPasskeyLoginOptions(std::string_view email,
                                                                                           std::stop_token stop) const {
  const auto built = TRY(makePasskeyLoginOptionsURLRequest(email));
  return perform(built, AccountPasskeyLoginOptionsResponse::decode, passkeyExecution({}), stop);
}

AccountResult<AccountAuthResponse> AccountClient::completePasskeyLogin(std::string_view challengeID,
                                                                       const AccountPasskeyAssertionCredential& credential,
                                                                       std::stop_token stop) const {
  const auto built = TRY(makePasskeyLoginCompleteURLRequest(challengeID, credential));
  return perform(built, AccountAuthResponse::decode, passkeyExecution(credential.redactionSecrets()), stop);
}

AccountResult<AccountPasskeyListResponse> AccountClient::listPasskeys(std::string_view accessToken,
                                                                     std::stop_token stop) const {
  return perform(authorizedRequest("GET", "/v1/auth/passkeys", accessToken), AccountPasskeyListResponse::decode,
                 passkeyExecution({std::string(accessToken)}), stop);
}

AccountResult<AccountPasskeyDeleteResponse> AccountClient::deletePasskey(std::string_view passkeyID,
                                                                        std::string_view currentPassword,
                                                                        std::string_view accessToken,
                                                                        std::stop_token stop) const {
  AccountHTTPRequest built =
      authorizedRequest("DELETE", "/v1/auth/passkeys/" + std::string(passkeyID), accessToken);
  TRY(account_client_json::setJSONBody(built,
                                       account_json::encode(AccountPasskeyDeleteRequest{std::string(currentPassword)})));
  return perform(built, AccountPasskeyDeleteResponse::decode,
                 passkeyExecution({std::string(accessToken), std::string(passkeyID), std::string(currentPassword)}),
                 stop);
}

}  // namespace velmora::mac
