#include "remote_control/telegram_remote_action_requests.hpp"

#include "text/text.hpp"

namespace velmora::mac::TelegramRemoteActionRequests {

namespace {

// RFC 3986 unreserved characters stay; every other byte is %XX.
std::string queryEscaped(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

std::expected<AccountHTTPRequest, TelegramRelayError> relayRequest(std::string_view serverURL, std::string_view path,
                                                                   std::string method, std::string_view relayToken,
                                                                   std::chrono::milliseconds timeout) {
  const auto url = TelegramRelay::telegramURL(serverURL, path);
  if (!url) return std::unexpected(TelegramRelayError(url.error()));
  AccountHTTPRequest request = TelegramRelay::bindingRequest(*url, std::move(method), relayToken);
  request.timeout = timeout;
  return request;
}

std::expected<std::string, TelegramRelayError> send(const AccountClient& client, const AccountHTTPRequest& request,
                                                    std::stop_token stop) {
  return TelegramRelay::sendRelayRequest(request, client, stop);
}

std::expected<void, TelegramRelayError> post(const AccountClient& client, std::string_view serverURL,
                                             std::string_view path, std::expected<std::string, std::string> body,
                                             std::string_view relayToken, std::stop_token stop) {
  if (!body) return std::unexpected(TelegramRelayError(AccountCallError(AccountEncodingError{body.error()})));
  auto request = relayRequest(serverURL, path, "POST", relayToken, postTimeout);
  if (!request) return std::unexpected(request.error());
  request->body = std::move(*body);
  auto sent = send(client, *request, stop);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::string actionPath(std::string_view actionID, std::string_view leaf) {
  return "/v1/telegram/actions/" + std::string(actionID) + "/" + std::string(leaf);
}

}  // namespace

std::expected<TelegramRemotePendingActionResponse, TelegramRelayError> fetchNextPendingAction(
    const AccountClient& client, std::string_view serverURL, std::string_view clientID, std::string_view relayToken,
    std::stop_token stop) {
  auto request = relayRequest(serverURL, std::string(nextActionPath) + "?client_id=" + queryEscaped(clientID), "GET",
                              relayToken, RemoteActionPollingCadencePolicy::requestTimeoutInterval);
  if (!request) return std::unexpected(request.error());
  auto body = send(client, *request, stop);
  if (!body) return std::unexpected(body.error());
  auto response = decodeDocument(*body, TelegramRemotePendingActionResponse::decode);
  if (!response) return std::unexpected(TelegramRelayError(response.error()));
  return std::move(*response);
}

std::expected<void, TelegramRelayError> reportProgress(const AccountClient& client, std::string_view serverURL,
                                                       std::string_view actionID,
                                                       const TelegramRemoteLifecycleProgressRequest& request,
                                                       std::string_view relayToken, std::stop_token stop) {
  auto text = request.text();
  std::expected<std::string, std::string> body =
      text ? std::expected<std::string, std::string>(std::move(*text))
           : std::unexpected("Remote lifecycle progress is invalid (" + std::string(name(text.error())) + ").");
  return post(client, serverURL, actionPath(actionID, "progress"), std::move(body), relayToken, stop);
}

std::expected<void, TelegramRelayError> complete(const AccountClient& client, std::string_view serverURL,
                                                 std::string_view actionID,
                                                 const TelegramRemoteActionCompletionPayload& completion,
                                                 std::string_view relayToken, std::stop_token stop) {
  return post(client, serverURL, actionPath(actionID, "complete"), completion.text(), relayToken, stop);
}

std::expected<void, TelegramRelayError> publishSession(const AccountClient& client, std::string_view serverURL,
                                                       const TelegramRemoteControlSessionPayload& payload,
                                                       std::string_view relayToken, std::stop_token stop) {
  return post(client, serverURL, sessionsPath, payload.text(), relayToken, stop);
}

}  // namespace velmora::mac::TelegramRemoteActionRequests
