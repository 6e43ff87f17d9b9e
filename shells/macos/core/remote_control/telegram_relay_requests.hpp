#pragma once
// The Telegram relay's client layer: the relay's origin (the production one; the loopback
// development relay only in the app's local development mode, and only when it answers its health
// check), the relay's URLs, its binding requests sent through the device-authenticated account
// transport, the binding session record they answer with, an HTTP failure as a compact error with
// a bounded excerpt of its body, and each failure as the text a user sees.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "account_client/account_client.hpp"
#include "support/decoding.hpp"
#include "support/url.hpp"

namespace velmora::mac {

// The relay's record of one binding.
struct TelegramBindingSessionPayload {
  std::string bindingID;
  std::string clientID;
  std::string status;
  std::optional<std::string> deepLink;
  std::optional<std::string> expiresAt;
  std::optional<std::string> chatIDPreview;
  std::optional<std::string> telegramUser;
  std::optional<std::string> relayAccessToken;
  bool operator==(const TelegramBindingSessionPayload&) const = default;

  static Decoded<TelegramBindingSessionPayload> decode(const json::Value& value);
};

enum class TelegramNotificationBindingError {
  emptyServerURL,
  emptyClientID,
  emptyBindingID,
  bindingNotConnected,
  bindingIdentityMismatch,
  invalidRelayAccessToken,
  machineFingerprintUnavailable,
  invalidDeepLink,
  cleanupRequired,
  invalidState,
};
std::string description(TelegramNotificationBindingError error);

// A relay request answered with a status outside 200...299.
struct TelegramBindingRequestError {
  int statusCode = 0;
  std::string url;  // "unknown URL" for a request without one
  std::string responseSnippet;
  bool operator==(const TelegramBindingRequestError&) const = default;
  std::string description() const;
};

// A URL error of this layer's own: a base and path that form no URL, or an answer that is no HTTP
// response (the platform's codes, AccountURLErrorCode).
struct TelegramRelayURLError {
  static constexpr int badServerResponse = -1011;
  int code = AccountURLErrorCode::badURL;
  bool operator==(const TelegramRelayURLError&) const = default;
};

// The relay's origin refused by the resolver, with the refused value.
struct TelegramRelayEndpointResolverError {
  enum class Kind { invalidServerURL, invalidProfile, invalidBindAddress };
  Kind kind = Kind::invalidServerURL;
  std::string value;
  bool operator==(const TelegramRelayEndpointResolverError&) const = default;
  std::string description() const;
};

// Every way a relay operation fails.
using TelegramRelayError = std::variant<TelegramBindingRequestError, TelegramRelayURLError, TelegramNotificationBindingError,
                                        TelegramRelayEndpointResolverError, AccountCallError, DecodingError>;
// The text a user sees.
std::string telegramErrorMessage(const TelegramRelayError& error);

namespace TelegramRelayEndpointResolver {
// The loopback development relay.
inline const std::string localServerURL = "http://127.0.0.1:8080";
inline const std::string serverURLOverrideKey = "VELMORA_NOTIFICATION_TELEGRAM_SERVER_URL";
inline const std::string serverProfileKey = "VELMORA_NOTIFICATION_TELEGRAM_SERVER_PROFILE";
inline const std::string serverBindAddressKey = "VELMORA_SERVER_BIND_ADDR";
// The relay runs on the account service's origin: the build's production origin (empty while the
// build names none).
std::string productionServerURL();
// The production origin; the environment is not consulted.
std::expected<std::string, TelegramRelayEndpointResolverError> resolve(
    const std::map<std::string, std::string>& environment);
bool usesProductionDefault(const std::map<std::string, std::string>& environment);
}  // namespace TelegramRelayEndpointResolver

namespace TelegramRelay {

inline constexpr std::chrono::milliseconds requestTimeout{15'000};
inline constexpr std::chrono::milliseconds healthProbeTimeout{800};
inline constexpr std::size_t responseSnippetLimit = 240;

// The base without surrounding white space and slashes, then `path` (which starts with "/").
std::expected<Url, TelegramRelayURLError> telegramURL(std::string_view serverURL, std::string_view path);
// The body as one line of at most `limit` characters ("..." after a cut), "HTML error page" for
// an HTML page, "" when it is not UTF-8.
std::string responseSnippet(std::string_view bytes, std::size_t limit = responseSnippetLimit);
// A binding request: 15 s, JSON content type for a POST, the bearer token trimmed, the flat body.
AccountHTTPRequest bindingRequest(const Url& url, std::string method, std::string_view bearerToken,
                                  const std::optional<std::map<std::string, std::string>>& body = std::nullopt);
// Sends the request with this Mac's device proof: the body of a 2xx answer, else the error that
// names the status.
std::expected<std::string, TelegramRelayError> sendRelayRequest(const AccountHTTPRequest& request,
                                                                const AccountClient& client, std::stop_token stop = {});
// Sends the request with this Mac's device proof and decodes the relay's answer.
std::expected<TelegramBindingSessionPayload, TelegramRelayError> decodeTelegramBindingSession(
    const AccountHTTPRequest& request, const AccountClient& client, std::stop_token stop = {});
// True on a 2xx answer to GET "/health" within 0.8 s; never fails.
bool isTelegramRelayHealthy(std::string_view serverURL, AccountHTTPTransport& transport, std::stop_token stop = {});
// The relay's origin for a new binding: the resolved one, or the development relay when it is
// given (the app's local development mode) and answers its health check. Without a development
// relay nothing is probed: no request or credential ever goes to whatever listens on the loopback
// port in a build for users.
// `resolved` is the resolver's answer, asked first even when the development relay then wins.
std::expected<std::string, TelegramRelayError> resolveTelegramRelayServerURL(
    const std::expected<std::string, TelegramRelayEndpointResolverError>& resolved,
    const std::optional<std::string>& developmentRelayURL, AccountHTTPTransport& transport, std::stop_token stop = {});

}  // namespace TelegramRelay

}  // namespace velmora::mac
