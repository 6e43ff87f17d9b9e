#pragma once
// The account client's device action calls: ask the service to queue an action for another
// device, fetch this device's next queued action, report an action's progress and its outcome.
// Each builds one request (15 s; the poll 2 s, so an unanswered poll ends as a time-out), carries
// the bearer token and a device proof (their paths lie under "/v1/account/devices/"), sends it once
// and returns the decoded answer or the client's error, the token scrubbed from any server text.
// Ids go into the paths as given. Nothing is retried or kept between calls.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "account_client/account_client.hpp"
#include "remote_control/device_actions.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"

namespace velmora::mac::AccountDeviceActionEndpoints {

inline constexpr std::string_view nextActionPath = "/v1/account/devices/actions/next";

// A progress report fails on an event that may not leave the app (nothing is sent), or as a call.
using ProgressFailure = std::variant<RemoteLifecycleProgressValidationError, AccountCallError>;

AccountResult<AccountHTTPRequest> makeCreateDeviceActionURLRequest(const AccountClient& client,
                                                                   std::string_view targetDeviceID,
                                                                   const AccountDeviceActionRequest& request,
                                                                   std::string_view accessToken);
AccountHTTPRequest makePollNextDeviceActionURLRequest(const AccountClient& client, std::string_view deviceID,
                                                      std::string_view accessToken);
// Takes the finished record: its message is not made safe again here.
AccountResult<AccountHTTPRequest> makeCompleteDeviceActionURLRequest(const AccountClient& client,
                                                                     std::string_view actionID,
                                                                     const AccountDeviceActionCompletionRequest& request,
                                                                     std::string_view accessToken);
std::expected<AccountHTTPRequest, ProgressFailure> makeDeviceActionProgressURLRequest(
    const AccountClient& client, std::string_view actionID, const AccountDeviceLifecycleProgressRequest& request,
    std::string_view accessToken);

AccountResult<AccountDeviceActionEnvelope> createDeviceAction(const AccountClient& client,
                                                              std::string_view targetDeviceID,
                                                              std::string_view actionType,
                                                              const std::optional<std::string>& targetIDEInstanceID,
                                                              std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceNextActionResponse> pollNextDeviceAction(const AccountClient& client,
                                                                    std::string_view deviceID,
                                                                    std::string_view accessToken,
                                                                    std::stop_token stop = {});
// The message is made safe (AccountDeviceActionExecutor::sanitizedCompletionMessage) first.
AccountResult<AccountDeviceActionEnvelope> completeDeviceAction(const AccountClient& client, std::string_view actionID,
                                                                std::string_view deviceID,
                                                                AccountDeviceActionCompletionStatus status,
                                                                const std::optional<std::string>& message,
                                                                std::string_view accessToken, std::stop_token stop = {});
std::expected<AccountDeviceActionEnvelope, ProgressFailure> updateDeviceActionProgress(
    const AccountClient& client, std::string_view actionID, std::string_view deviceID,
    const RemoteLifecycleProgressEvent& event, std::string_view accessToken, std::stop_token stop = {});

}  // namespace velmora::mac::AccountDeviceActionEndpoints
