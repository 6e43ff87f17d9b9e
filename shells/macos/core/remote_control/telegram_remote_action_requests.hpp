#pragma once
// The relay's remote-control calls: fetch the next pending action of a binding's client, report
// an action's progress and its completion, and publish the "telegram_control_session.v1" document.
// Each carries the relay access token as bearer, goes through the account client's
// device-authenticated request (a device proof), and succeeds only with a 2xx answer (any other
// status is the relay request error that names it). The fetch waits 2 s, the others 8 s.

#include <chrono>
#include <expected>
#include <stop_token>
#include <string_view>

#include "account_client/account_client.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "remote_control/telegram_relay_requests.hpp"
#include "remote_control/telegram_remote_control.hpp"

namespace velmora::mac::TelegramRemoteActionRequests {

inline constexpr std::string_view nextActionPath = "/v1/telegram/actions/next";
inline constexpr std::string_view sessionsPath = "/v1/telegram/sessions";
inline constexpr std::chrono::milliseconds postTimeout{8'000};

// None when nothing is pending.
std::expected<TelegramRemotePendingActionResponse, TelegramRelayError> fetchNextPendingAction(
    const AccountClient& client, std::string_view serverURL, std::string_view clientID, std::string_view relayToken,
    std::stop_token stop = {});
// An event that may not leave the app is refused before anything is sent (an encoding error).
std::expected<void, TelegramRelayError> reportProgress(const AccountClient& client, std::string_view serverURL,
                                                       std::string_view actionID,
                                                       const TelegramRemoteLifecycleProgressRequest& request,
                                                       std::string_view relayToken, std::stop_token stop = {});
std::expected<void, TelegramRelayError> complete(const AccountClient& client, std::string_view serverURL,
                                                 std::string_view actionID,
                                                 const TelegramRemoteActionCompletionPayload& completion,
                                                 std::string_view relayToken, std::stop_token stop = {});
std::expected<void, TelegramRelayError> publishSession(const AccountClient& client, std::string_view serverURL,
                                                       const TelegramRemoteControlSessionPayload& payload,
                                                       std::string_view relayToken, std::stop_token stop = {});

}  // namespace velmora::mac::TelegramRemoteActionRequests
