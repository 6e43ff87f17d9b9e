/*
 * Builds HTTP requests for the Telegram relay, sends them and turns the answers into binding
 * records or typed errors. A caller joins a base and a path with telegramURL(), passes the result
 * to bindingRequest(), and hands the request to sendRelayRequest() or
 * decodeTelegramBindingSession(). The health probe goes straight through the transport instead of
 * the account client. Failures travel in the TelegramRelayError variant, which
 * telegramErrorMessage() turns into text.
 */
#include "remote_control/telegram_relay_requests.hpp"

#include <nlohmann/json.hpp>

#include "account/account_origin_policy.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

Decoded<TelegramBindingSessionPayload> TelegramBindingSessionPayload::decode(const json::Value& value) {
  using R = TelegramBindingSessionPayload;
  using decoding::string;
  // Built once, on the first call, and shared by later ones. The three required fields must be
  // present, while the others stay nullopt when the relay leaves them out.
  static const auto kTable = decoding::table<R>(
      "TelegramBindingSessionPayload", decoding::required("binding_id", &R::bindingID, string),
      decoding::required("client_id", &R::clientID, string), decoding::required("status", &R::status, string),
      decoding::optional("deep_link", &R::deepLink, string), decoding::optional("expires_at", &R::expiresAt, string),
      decoding::optional("chat_id_preview", &R::chatIDPreview, string),
      decoding::optional("telegram_user", &R::telegramUser, string),
      decoding::optional("relay_access_token", &R::relayAccessToken, string));
  return kTable.decode(value);
}

std::string description(TelegramNotificationBindingError error) {
  using E = TelegramNotificationBindingError;
  switch (error) {
    case E::emptyServerURL: return "Telegram server URL is empty.";
    case E::emptyClientID: return "Telegram client ID is empty.";
    case E::emptyBindingID: return "Telegram binding session is empty.";
    case E::bindingNotConnected: return "Telegram is not connected.";
    case E::bindingIdentityMismatch: return "Telegram binding does not belong to this device. Connect Telegram again.";
    case E::invalidRelayAccessToken: return "Telegram relay authorization is unavailable. Connect Telegram again.";
    case E::machineFingerprintUnavailable:
      return "This Mac could not prove its device identity. Connect Telegram after the device identity is available.";
    case E::invalidDeepLink: return "The Telegram connection link is not trusted. Start the connection again.";
    case E::cleanupRequired: return "Telegram local cleanup must finish before a new connection can start.";
    case E::invalidState: return "Telegram local state is invalid and was preserved for safe recovery.";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator has no text.
  return "Telegram is not connected.";
}

std::string TelegramBindingRequestError::description() const {
  // Status 503, url "unknown URL" and snippet "busy" give "Telegram relay request failed with HTTP
  // 503 for unknown URL. Response: busy".
  std::string text = "Telegram relay request failed with HTTP " + std::to_string(statusCode) + " for " + url + ".";
  if (!responseSnippet.empty()) text += " Response: " + responseSnippet;
  return text;
}

std::string TelegramRelayEndpointResolverError::description() const {
  switch (kind) {
    case Kind::invalidServerURL: return "Telegram server URL is invalid: " + value;
    case Kind::invalidProfile: return "Telegram server profile is invalid: " + value;
    case Kind::invalidBindAddress: return "Telegram local server bind address is invalid: " + value;
  }
  return "Telegram server URL is invalid: " + value;
}

std::string telegramErrorMessage(const TelegramRelayError& error) {
  // std::visit needs a call that accepts each alternative, so a new kind of error in the variant
  // needs its text here.
  struct Visitor {
    std::string operator()(const TelegramBindingRequestError& e) const { return e.description(); }
    std::string operator()(const TelegramRelayURLError& e) const {
      return e.code == AccountURLErrorCode::badURL ? "The Telegram relay address is not a valid URL."
                                                   : "The Telegram relay did not answer with an HTTP response.";
    }
    std::string operator()(TelegramNotificationBindingError e) const { return description(e); }
    std::string operator()(const TelegramRelayEndpointResolverError& e) const { return e.description(); }
    std::string operator()(const AccountCallError& e) const { return describe(e); }
    std::string operator()(const DecodingError& e) const { return e.description; }
  };
  return std::visit(Visitor{}, error);
}

namespace TelegramRelayEndpointResolver {

std::string productionServerURL() { return AccountProductionOrigin::current(); }

// The error type is there for callers, and this body does not produce it. An empty production
// origin is returned as a value too.
std::expected<std::string, TelegramRelayEndpointResolverError> resolve(const std::map<std::string, std::string>&) {
  return productionServerURL();
}

bool usesProductionDefault(const std::map<std::string, std::string>&) { return true; }

}  // namespace TelegramRelayEndpointResolver

namespace TelegramRelay {

std::expected<Url, TelegramRelayURLError> telegramURL(std::string_view serverURL, std::string_view path) {
  // White space goes first, then the slashes, so that the path's own slash is the only one at the
  // joint. A base of " host/api// " and a path of "/health" give "host/api/health".
  std::string_view base = text::trim(serverURL);
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto url = Url::parse(std::string(base) + std::string(path));
  if (!url) return std::unexpected(TelegramRelayURLError{AccountURLErrorCode::badURL});
  return *url;
}

std::string responseSnippet(std::string_view bytes, std::size_t limit) {
  if (!text::is_valid_utf8(bytes)) return "";
  std::string folded;
  // Each run of white space becomes one space and the ends are dropped, so "a", two line breaks
  // and "b" become "a b". Folding comes before the HTML test, so blank lines ahead of the markup
  // do not hide it.
  for (const auto word : text::split_white_space(bytes)) {
    if (!folded.empty()) folded += ' ';
    folded += word;
  }
  if (folded.starts_with("<!DOCTYPE html>") || folded.starts_with("<html")) return "HTML error page";
  // The limit counts characters, not bytes, so a cut does not split a multi-byte character. The
  // dots come on top: 300 characters with a limit of 240 give 243.
  if (unicode::characterCount(folded) <= limit) return folded;
  return unicode::characterPrefix(folded, limit) + "...";
}

AccountHTTPRequest bindingRequest(const Url& url, std::string method, std::string_view bearerToken,
                                  const std::optional<std::map<std::string, std::string>>& body) {
  AccountHTTPRequest request;
  request.url = url.absoluteString;
  request.method = std::move(method);
  request.timeout = requestTimeout;
  // Reads request.method because the parameter was moved from above.
  if (request.method == "POST") request.setHeader("content-type", "application/json");
  request.setHeader("authorization", "Bearer " + trimmed(bearerToken));
  if (body) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // The map iterates in key order and ordered_json keeps it, so equal bodies give equal bytes.
    // An empty map sends "{}", while nullopt leaves the body unset. The strings must be valid
    // UTF-8, or dump() throws.
    for (const auto& [key, value] : *body) object[key] = value;
    request.body = object.dump();
  }
  return request;
}

std::expected<std::string, TelegramRelayError> sendRelayRequest(const AccountHTTPRequest& request,
                                                                const AccountClient& client, std::stop_token stop) {
  auto reply = client.dataForDeviceAuthenticatedRequest(request, stop);
  if (!reply) return std::unexpected(TelegramRelayError(std::move(reply).error()));
  const int status = reply->response.status;
  // A status outside 100 to 599 is no HTTP answer and is told apart from a refusal. So 0 gives
  // badServerResponse, 302 and 404 give a TelegramBindingRequestError, and 204 returns the body.
  if (status < 100 || status > 599)
    return std::unexpected(TelegramRelayURLError{TelegramRelayURLError::badServerResponse});
  if (status < 200 || status > 299)
    return std::unexpected(TelegramBindingRequestError{status, request.url.empty() ? "unknown URL" : request.url,
                                                       responseSnippet(reply->body)});
  return std::move(reply->body);
}

std::expected<TelegramBindingSessionPayload, TelegramRelayError> decodeTelegramBindingSession(
    const AccountHTTPRequest& request, const AccountClient& client, std::stop_token stop) {
  // Each of the three steps stops at its own error: sending, parsing the JSON, then reading the
  // fields. A 2xx answer can therefore still end in a DecodingError.
  auto body = sendRelayRequest(request, client, stop);
  if (!body) return std::unexpected(body.error());
  auto document = decoding::parseDocument(*body);
  if (!document) return std::unexpected(document.error());
  auto payload = TelegramBindingSessionPayload::decode(*document);
  if (!payload) return std::unexpected(payload.error());
  return std::move(*payload);
}

bool isTelegramRelayHealthy(std::string_view serverURL, AccountHTTPTransport& transport, std::stop_token stop) {
  const auto url = telegramURL(serverURL, "/health");
  if (!url) return false;
  AccountHTTPRequest request;
  request.url = url->absoluteString;
  request.timeout = healthProbeTimeout;
  // Only the status matters to the probe, so the body is limited to 65,536 bytes. No authorization
  // header is set here.
  request.responseBodyLimit = 64 * 1024;
  const auto reply = transport.accountData(request, stop);
  return reply && reply->response.status >= 200 && reply->response.status <= 299;
}

std::expected<std::string, TelegramRelayError> resolveTelegramRelayServerURL(
    const std::expected<std::string, TelegramRelayEndpointResolverError>& resolved,
    const std::optional<std::string>& developmentRelayURL, AccountHTTPTransport& transport, std::stop_token stop) {
  if (!resolved) return std::unexpected(resolved.error());
  // The null test comes first, so nothing is probed without a development relay. One that answers
  // 503 or does not answer in time falls through to the resolved origin.
  if (developmentRelayURL && isTelegramRelayHealthy(*developmentRelayURL, transport, stop)) return *developmentRelayURL;
  return *resolved;
}

}  // namespace TelegramRelay

}  // namespace velmora::mac
