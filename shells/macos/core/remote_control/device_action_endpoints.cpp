/*
 * Turns device actions into authorized HTTP calls in two layers: the make functions build a
 * request, and the calling functions build, perform and decode it. Requests with a JSON body go
 * through withActionBody, which sets content type, body and timeout together, and a body that
 * can't be encoded ends the call before the client performs anything. Progress reports have a
 * wider error type, so that path wraps its errors by hand. No state is shared; callers pass the
 * client, token and stop token each time.
 */
#include "remote_control/device_action_endpoints.hpp"

#include <chrono>

#include "error/result.hpp"

namespace velmora::mac::AccountDeviceActionEndpoints {

namespace {

constexpr std::chrono::seconds kActionCallTimeout{15};

// For action id "a1" and leaf "complete" this gives "/v1/account/devices/actions/a1/complete".
std::string actionPath(std::string_view actionID, std::string_view leaf) {
  return "/v1/account/devices/actions/" + std::string(actionID) + "/" + std::string(leaf);
}

// Takes the body as a result that may have failed, so callers can pass text() straight in; on
// failure the request is dropped and the error text becomes an AccountEncodingError.
AccountResult<AccountHTTPRequest> withActionBody(AccountHTTPRequest request, std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(AccountEncodingError{text.error()});
  request.setHeader("content-type", "application/json");
  request.body = std::move(*text);
  request.timeout = kActionCallTimeout;
  return request;
}

// Copies the token into the secrets list, so the Execution doesn't depend on the lifetime of the
// caller's view.
AccountClient::Execution scrubbing(std::string_view accessToken) { return {.secrets = {std::string(accessToken)}}; }

}  // namespace

AccountResult<AccountHTTPRequest> makeCreateDeviceActionURLRequest(const AccountClient& client,
                                                                   std::string_view targetDeviceID,
                                                                   const AccountDeviceActionRequest& request,
                                                                   std::string_view accessToken) {
  return withActionBody(
      client.authorizedRequest("POST", "/v1/account/devices/" + std::string(targetDeviceID) + "/actions", accessToken),
      request.text());
}

// Returns a plain request, not a result, because a GET with only a query has no body whose
// encoding could fail.
AccountHTTPRequest makePollNextDeviceActionURLRequest(const AccountClient& client, std::string_view deviceID,
                                                      std::string_view accessToken) {
  AccountHTTPRequest request =
      client.authorizedRequest("GET", nextActionPath, accessToken, {{"device_id", std::string(deviceID)}});
  // Set here because this request skips withActionBody and its longer timeout.
  request.timeout = RemoteActionPollingCadencePolicy::requestTimeoutInterval;
  return request;
}

AccountResult<AccountHTTPRequest> makeCompleteDeviceActionURLRequest(const AccountClient& client,
                                                                     std::string_view actionID,
                                                                     const AccountDeviceActionCompletionRequest& request,
                                                                     std::string_view accessToken) {
  return withActionBody(client.authorizedRequest("POST", actionPath(actionID, "complete"), accessToken), request.text());
}

std::expected<AccountHTTPRequest, ProgressFailure> makeDeviceActionProgressURLRequest(
    const AccountClient& client, std::string_view actionID, const AccountDeviceLifecycleProgressRequest& request,
    std::string_view accessToken) {
  // A refusal by text() goes into the variant here, before any request is built, so the caller can
  // tell it from a failed call.
  auto text = request.text();
  if (!text) return std::unexpected(ProgressFailure(text.error()));
  auto built = withActionBody(client.authorizedRequest("POST", actionPath(actionID, "progress"), accessToken),
                              std::move(*text));
  if (!built) return std::unexpected(ProgressFailure(std::move(built).error()));
  return std::move(*built);
}

// The target instance id is optional at this point; whether the action needs one is checked by
// AccountDeviceActionExecutor::validate when it is executed, not before sending.
AccountResult<AccountDeviceActionEnvelope> createDeviceAction(const AccountClient& client,
                                                              std::string_view targetDeviceID,
                                                              std::string_view actionType,
                                                              const std::optional<std::string>& targetIDEInstanceID,
                                                              std::string_view accessToken, std::stop_token stop) {
  const auto built = TRY(makeCreateDeviceActionURLRequest(
      client, targetDeviceID, AccountDeviceActionRequest{std::string(actionType), targetIDEInstanceID}, accessToken));
  return client.perform(built, AccountDeviceActionEnvelope::decode, scrubbing(accessToken), stop);
}

AccountResult<AccountDeviceNextActionResponse> pollNextDeviceAction(const AccountClient& client,
                                                                    std::string_view deviceID,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop) {
  return client.perform(makePollNextDeviceActionURLRequest(client, deviceID, accessToken),
                        AccountDeviceNextActionResponse::decode, scrubbing(accessToken), stop);
}

AccountResult<AccountDeviceActionEnvelope> completeDeviceAction(const AccountClient& client, std::string_view actionID,
                                                                std::string_view deviceID,
                                                                AccountDeviceActionCompletionStatus status,
                                                                const std::optional<std::string>& message,
                                                                std::string_view accessToken, std::stop_token stop) {
  // Cleans the message before the record is made, because the request builder encodes it as it
  // stands; code that calls the builder directly must do this itself. An absent or blank message
  // leaves the key out of the JSON.
  const AccountDeviceActionCompletionRequest request{std::string(deviceID), status,
                                                     AccountDeviceActionExecutor::sanitizedCompletionMessage(message)};
  const auto built = TRY(makeCompleteDeviceActionURLRequest(client, actionID, request, accessToken));
  return client.perform(built, AccountDeviceActionEnvelope::decode, scrubbing(accessToken), stop);
}

std::expected<AccountDeviceActionEnvelope, ProgressFailure> updateDeviceActionProgress(
    const AccountClient& client, std::string_view actionID, std::string_view deviceID,
    const RemoteLifecycleProgressEvent& event, std::string_view accessToken, std::stop_token stop) {
  // TRY can hand this error on as it is, since the builder already returns a ProgressFailure.
  const auto built =
      TRY(makeDeviceActionProgressURLRequest(client, actionID, {std::string(deviceID), event}, accessToken));
  auto answer = client.perform(built, AccountDeviceActionEnvelope::decode, scrubbing(accessToken), stop);
  // The client's error isn't a ProgressFailure yet, so it is wrapped before it is returned.
  if (!answer) return std::unexpected(ProgressFailure(std::move(answer).error()));
  return std::move(*answer);
}

}  // namespace velmora::mac::AccountDeviceActionEndpoints
