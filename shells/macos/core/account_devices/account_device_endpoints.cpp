/*
 * Builds the HTTP requests for the account's device records and runs them through the account
 * client. Where a call has a body, a builder encodes it as JSON onto an authorized request, and
 * the matching runner hands that request to the client with a decoder and the texts to keep out of
 * messages. The list and read calls ask the client for their request directly. A body that cannot
 * be encoded, or a key rotation that fails its checks, ends the call before anything is sent. No
 * state is kept here between calls.
 */
#include "account_devices/account_device_endpoints.hpp"

#include "account_client/account_client_json.hpp"
#include "error/result.hpp"
#include "private_state/device_proof_json.hpp"
#include "support/uuid.hpp"

namespace velmora::mac::AccountDeviceEndpoints {

using Kind = AccountClientError::Kind;

namespace {

// Takes both arguments by value so the text can be moved into the body. A failed encoding becomes
// an AccountEncodingError with the encoder's message, and the request is dropped.
AccountResult<AccountHTTPRequest> withText(AccountHTTPRequest request, account_device_json::Encoded text) {
  if (!text) return std::unexpected(AccountEncodingError{text.error()});
  request.setHeader("content-type", "application/json");
  request.body = std::move(*text);
  return request;
}

// Both views are copied into strings because the joining is done on std::string; the id "ab" gives
// "/v1/account/devices/ab".
std::string devicePath(std::string_view id) { return std::string(devicesPath) + "/" + std::string(id); }

// Sets only the secrets and leaves the rest of Execution at its defaults. The strings are owned
// copies, so they do not depend on the caller's views.
AccountClient::Execution withSecrets(std::vector<std::string> secrets) { return {.secrets = std::move(secrets)}; }

// Upper-case digits fail, so each key has one accepted spelling and two keys can be compared as
// plain text.
bool isSigningKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

AccountResult<AccountHTTPRequest> makeRegisterDeviceURLRequest(const AccountClient& client,
                                                               const AccountDeviceRegisterRequest& request,
                                                               std::string_view accessToken) {
  return withText(client.authorizedRequest("POST", registerPath, accessToken), account_device_json::text(request));
}

AccountResult<AccountHTTPRequest> makeDeviceRequestSigningKeyRotationURLRequest(
    const AccountClient& client, std::string_view deviceID, const AccountDeviceRequestKeyRotationRequest& rotation,
    std::string_view accessToken) {
  // An id that parses but is spelled otherwise, for example in upper case, is refused and not
  // rewritten, so the path carries the caller's own text. The password limit counts bytes: 128
  // two-byte characters make 256 and pass, 129 make 258 and fail.
  const auto canonical = canonicalLowercaseUUID(deviceID);
  const bool valid = canonical && *canonical == deviceID && isSigningKey(rotation.previousRequestSigningPublicKey) &&
                     isSigningKey(rotation.newRequestSigningPublicKey) &&
                     rotation.previousRequestSigningPublicKey != rotation.newRequestSigningPublicKey &&
                     !rotation.currentPassword.empty() && rotation.currentPassword.size() <= 256;
  // One error kind stands for every failed check, so a caller cannot tell from it which check
  // failed.
  if (!valid) return std::unexpected(AccountClientError(Kind::deviceProofUnavailable));
  AccountHTTPRequest request =
      client.authorizedRequest("POST", devicePath(deviceID) + "/request-signing-key-rotation", accessToken);
  // setJSONBody changes the request in place and reports only success or failure, so the request
  // itself is returned separately below.
  if (auto set = account_client_json::setJSONBody(request, device_proof_json::encode(rotation)); !set)
    return std::unexpected(std::move(set).error());
  return request;
}

AccountResult<AccountHTTPRequest> makeRenameDeviceURLRequest(const AccountClient& client, std::string_view id,
                                                             const AccountDeviceRenameRequest& rename,
                                                             std::string_view accessToken) {
  return withText(client.authorizedRequest("PATCH", devicePath(id), accessToken), account_device_json::text(rename));
}

// Returns a plain request and not a result: without a body there is nothing to encode that could
// fail.
AccountHTTPRequest makeUnlinkDeviceURLRequest(const AccountClient& client, std::string_view id,
                                              std::string_view accessToken) {
  return client.authorizedRequest("DELETE", devicePath(id), accessToken);
}

AccountResult<AccountHTTPRequest> makePublishDeviceSessionURLRequest(const AccountClient& client,
                                                                     const AccountDeviceSessionPublishRequest& request,
                                                                     std::string_view accessToken) {
  // The shorter time-out can only be set once the request exists; after a failed encoding there is
  // none, and the error goes back unchanged.
  auto built = withText(client.authorizedRequest("POST", sessionPath, accessToken), account_device_json::text(request));
  // A snapshot older than a few seconds is worth less than the next one.
  if (built) built->timeout = std::chrono::seconds(5);
  return built;
}

AccountResult<AccountDeviceResponseEnvelope> registerDevice(const AccountClient& client,
                                                            const AccountDeviceRegisterRequest& request,
                                                            std::string_view accessToken, std::stop_token stop) {
  // TRY returns a build failure to the caller at once, so perform only sees a complete request.
  const auto built = TRY(makeRegisterDeviceURLRequest(client, request, accessToken));
  return client.perform(built, AccountDeviceResponseEnvelope::decode, withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountDeviceResponseEnvelope> rotateDeviceRequestSigningKey(
    const AccountClient& client, std::string_view deviceID, const AccountDeviceRequestKeyRotationRequest& rotation,
    std::string_view accessToken, std::stop_token stop) {
  const auto built = TRY(makeDeviceRequestSigningKeyRotationURLRequest(client, deviceID, rotation, accessToken));
  // The body carries the password and both keys, so they are listed as secrets beside the token in
  // case a server message repeats them.
  return client.perform(built, AccountDeviceResponseEnvelope::decode,
                        withSecrets({std::string(accessToken), rotation.currentPassword,
                                     rotation.previousRequestSigningPublicKey, rotation.newRequestSigningPublicKey}),
                        stop);
}

AccountResult<AccountDeviceListResponse> listDevices(const AccountClient& client, std::string_view accessToken,
                                                     std::stop_token stop) {
  // A GET has no body to encode, so the request goes to perform without a TRY.
  return client.perform(client.authorizedRequest("GET", devicesPath, accessToken), AccountDeviceListResponse::decode,
                        withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountDeviceResponseEnvelope> getDevice(const AccountClient& client, std::string_view id,
                                                       std::string_view accessToken, std::stop_token stop) {
  return client.perform(client.authorizedRequest("GET", devicePath(id), accessToken),
                        AccountDeviceResponseEnvelope::decode, withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountDeviceResponseEnvelope> renameDevice(const AccountClient& client, std::string_view id,
                                                          std::string_view displayName, std::string_view accessToken,
                                                          std::stop_token stop) {
  const auto built =
      TRY(makeRenameDeviceURLRequest(client, id, AccountDeviceRenameRequest{std::string(displayName)}, accessToken));
  // The new name is listed as a secret too, so a server message that quotes it is scrubbed.
  return client.perform(built, AccountDeviceResponseEnvelope::decode,
                        withSecrets({std::string(accessToken), std::string(displayName)}), stop);
}

AccountResult<std::monostate> unlinkDevice(const AccountClient& client, std::string_view id,
                                           std::string_view accessToken, std::stop_token stop) {
  // performRaw is enough because there is no record to decode. TRY still passes its error on, and
  // success carries no value.
  TRY(client.performRaw(makeUnlinkDeviceURLRequest(client, id, accessToken), {std::string(accessToken)}, false, stop));
  return std::monostate{};
}

AccountResult<AccountDeviceResponseEnvelope> publishDeviceSession(const AccountClient& client,
                                                                  const AccountDeviceSessionPublishRequest& request,
                                                                  std::string_view accessToken,
                                                                  std::stop_token stop) {
  // The five-second time-out is already part of the built request, so nothing about it is passed
  // to perform.
  const auto built = TRY(makePublishDeviceSessionURLRequest(client, request, accessToken));
  return client.perform(built, AccountDeviceResponseEnvelope::decode, withSecrets({std::string(accessToken)}), stop);
}

}  // namespace velmora::mac::AccountDeviceEndpoints
