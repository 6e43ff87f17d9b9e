/*
 * Turns a method, path and token into a request for one origin, signs it where the path demands
 * it, sends it and maps the outcome to JSON, raw bytes or a client error. Data runs from
 * endpointURL through request and authorizedRequest to requestWithDeviceProofIfRequired, then to
 * the transport and the status check. The device proof covers the method, path, query and body
 * hash, so a request must be complete before it is signed. The calls share only the origin,
 * transport and proof source set at construction, and they read these without changing them. A
 * stop request is reported as a cancellation, apart from other failures.
 */
#include "account_client/account_client.hpp"

#include <cctype>

#include "account_client/account_client_json.hpp"
#include "account_client/account_redaction.hpp"
#include "account/account_json.hpp"
#include "digest/sha256.hpp"
#include "support/decoding.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Kind = AccountClientError::Kind;

AccountResult<std::monostate> account_client_json::setJSONBody(AccountHTTPRequest& request,
                                                               const nlohmann::ordered_json& document) {
  auto text = account_json::text(document);
  // Leaving before the header and body are set means a failed encoding does not alter the caller's
  // request.
  if (!text) return std::unexpected(AccountEncodingError{text.error()});
  request.setHeader("content-type", "application/json");
  request.body = std::move(*text);
  return std::monostate{};
}

// make is the way in, because both forms of the origin must agree: endpointURL builds on the
// string, while the signing step compares against the parsed URL.
AccountClient::AccountClient(std::string normalizedServerURL, Url baseURL,
                             std::shared_ptr<AccountHTTPTransport> transport,
                             std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofProvider)
    : normalizedServerURL_(std::move(normalizedServerURL)),
      baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      deviceProofProvider_(std::move(deviceProofProvider)) {}

std::expected<AccountClient, AccountClientError> AccountClient::make(
    std::string_view serverURL, std::shared_ptr<AccountHTTPTransport> transport,
    std::shared_ptr<AccountDeviceRequestProofProviding> deviceProofProvider) {
  auto base = normalizedBaseURL(serverURL);
  if (!base) return std::unexpected(base.error());
  // Copied first because the base is moved into the client below, while the text is still needed
  // as the pool key and as the client's own origin.
  std::string origin = base->absoluteString;
  // The pool is asked with the normalised origin, so spellings that normalise alike use the same
  // key. A transport given by the caller bypasses the pool.
  if (!transport) transport = AccountHTTPTransportPool::shared().transport(origin);
  return AccountClient(std::move(origin), std::move(*base), std::move(transport), std::move(deviceProofProvider));
}

std::expected<Url, AccountClientError> AccountClient::normalizedBaseURL(std::string_view serverURL) {
  auto base = AccountServerURL::normalizedBaseURL(serverURL);
  if (!base) return std::unexpected(AccountClientError(base.error()));
  return std::move(*base);
}

bool AccountClient::isLoopbackHost(std::string_view host) { return AccountServerURL::isLoopbackHost(host); }

bool AccountClient::hasSameOrigin(const Url& a, const Url& b) { return AccountServerURL::hasSameOrigin(a, b); }

namespace {

// Taking an unsigned char matters: std::isalnum is undefined for negative values, which a plain
// char above 0x7F can become.
bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "?", "#" and "%" are left out on purpose of the rule that a path stays a path: "?" becomes
// "%3F". Paths must therefore arrive unencoded, since "a%20b" would turn into "a%2520b".
bool isPathCharacter(unsigned char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9".
template <class Allowed>
std::string percentEncoded(std::string_view text, Allowed allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative and the shift below would
    // index outside the hex table.
    const auto c = static_cast<unsigned char>(ch);
    if (allowed(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" gives "%41", not "A". An escape that is cut short or has a
// non-hex digit, such as "%4" or "%zz", is copied as it stands.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "a//b" gives "a", "" and "b", and an empty text gives one empty part, so callers can detect
// doubled or trailing slashes. The parts are views into the text and must not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Matches "/v1/telegram/bindings/42" and "/v1/telegram/bindings/42/relay-token". The bare prefix
// yields one empty part and "42/" yields an empty second part, so both are refused.
bool isTelegramBindingDeviceProofPath(std::string_view path) {
  constexpr std::string_view prefix = "/v1/telegram/bindings/";
  if (!path.starts_with(prefix)) return false;
  const auto parts = splitKeepingEmpty(path.substr(prefix.size()), '/');
  if (parts.size() == 1) return !parts[0].empty();
  return parts.size() == 2 && !parts[0].empty() && parts[1] == "relay-token";
}

// Needs exactly an id and a verb, as in "/v1/telegram/actions/7/complete". The "next" path has one
// part after the prefix, so requiresDeviceProof lists it separately.
bool isTelegramActionMutationDeviceProofPath(std::string_view path) {
  constexpr std::string_view prefix = "/v1/telegram/actions/";
  if (!path.starts_with(prefix)) return false;
  const auto parts = splitKeepingEmpty(path.substr(prefix.size()), '/');
  return parts.size() == 2 && !parts[0].empty() && (parts[1] == "complete" || parts[1] == "progress");
}

std::optional<std::string> pathOf(const AccountHTTPRequest& request) {
  if (request.url.empty()) return std::nullopt;
  const auto url = Url::parse(request.url);
  if (!url) return std::nullopt;
  return percentDecoded(url->path);
}

// Accepts 3 to 10 upper-case ASCII letters: "GET" passes, "get" does not.
bool isAllowedMethod(std::string_view method) {
  if (method.size() < 3 || method.size() > 10) return false;
  for (const char c : method) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The signing checks share this one error, so a caller learns that no proof could be had but not
// which check failed.
AccountCallError unavailableProof() { return AccountClientError(Kind::deviceProofUnavailable); }

}  // namespace

// Expects a percent-decoded path without its query. The prefixes end in a slash, so
// "/v1/account/devices/x" matches but "/v1/account/devicesx" does not. A path missing here is sent
// unsigned, except for the optional case in requestWithDeviceProofIfRequired.
bool AccountClient::requiresDeviceProof(std::string_view path) {
  return path == "/v1/auth/registration-continuations/status" || path == "/v1/account/devices" ||
         path.starts_with("/v1/account/devices/") || path.starts_with("/v1/account/security/") ||
         path == "/v1/account/device-clone-requests" || path.starts_with("/v1/account/device-clone-requests/") ||
         path == "/v1/account/notification-bindings/telegram" || path == "/v1/telegram/bindings" ||
         isTelegramBindingDeviceProofPath(path) || path == "/v1/events/telegram" || path == "/v1/telegram/sessions" ||
         path == "/v1/telegram/actions/next" || isTelegramActionMutationDeviceProofPath(path);
}

std::optional<std::string> AccountClient::requestSigningKeyRotationDeviceID(std::string_view path) {
  constexpr std::string_view prefix = "/v1/account/devices/";
  constexpr std::string_view suffix = "/request-signing-key-rotation";
  // The size test also stops prefix and suffix from sharing a slash:
  // "/v1/account/devices/request-signing-key-rotation" passes both text tests but is 48 characters
  // against 20 + 29, and the length subtraction below would wrap around.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  const auto canonical = canonicalLowercaseUUID(id);
  // An id that differs from its canonical form, for example by upper-case letters, is refused
  // rather than converted, so the id returned is the one in the path.
  if (!canonical || *canonical != id) return std::nullopt;
  return std::string(id);
}

std::string AccountClient::sha256Hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

// Parameters and case do not matter: "image/PNG; q=1" is cut to "image/PNG" and then lower-cased.
// A missing header counts as no match.
bool AccountClient::isPNGContentType(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view first = *value;
  if (const auto semicolon = first.find(';'); semicolon != std::string_view::npos) {
    // One split at the first ";", empty parts dropped: ";x" leaves "x" whole.
    first = semicolon == 0 ? first.substr(1) : first.substr(0, semicolon);
  }
  if (first.empty()) return false;
  return text::ascii_lower(text::trim(first)) == "image/png";
}

std::string AccountClient::endpointURL(std::string_view path, const AccountQueryItems& queryItems) const {
  const auto first = path.find_first_not_of('/');
  // "//a/b/" becomes "a/b", while a path of slashes alone becomes empty and gives the origin plus
  // "/".
  const std::string_view inner =
      first == std::string_view::npos ? std::string_view() : path.substr(first, path.find_last_not_of('/') - first + 1);
  std::string url = normalizedServerURL_ + "/" + percentEncoded(inner, isPathCharacter);
  if (queryItems.empty()) return url;
  std::string query;
  for (const auto& [name, value] : queryItems) {
    if (!query.empty()) query += '&';
    // Names and values use the stricter set, so "a&b" becomes "a%26b" and cannot start another
    // item. An item without a value is written as its bare name, one with an empty value as
    // "name=".
    query += percentEncoded(name, isUnreserved);
    if (value) query += "=" + percentEncoded(*value, isUnreserved);
  }
  return url + "?" + query;
}

AccountHTTPRequest AccountClient::request(std::string_view method, std::string_view path,
                                          const AccountQueryItems& queryItems) const {
  AccountHTTPRequest built;
  built.url = endpointURL(path, queryItems);
  built.method = std::string(method);
  built.timeout = std::chrono::seconds(15);
  return built;
}

AccountHTTPRequest AccountClient::authorizedRequest(std::string_view method, std::string_view path,
                                                    std::string_view accessToken,
                                                    const AccountQueryItems& queryItems) const {
  AccountHTTPRequest built = request(method, path, queryItems);
  built.setHeader("authorization", "Bearer " + std::string(accessToken));
  return built;
}

// Path rules are matched on the decoded path, but the proof is made over the path and query as
// they stand in the URL.
AccountResult<AccountHTTPRequest> AccountClient::requestWithDeviceProofIfRequired(const AccountHTTPRequest& request,
                                                                                  bool allowOptionalDeviceProof,
                                                                                  std::stop_token stop) const {
  if (request.url.empty()) return request;
  const auto url = Url::parse(request.url);
  const std::string path = url ? percentDecoded(url->path) : std::string();
  const bool required = url && requiresDeviceProof(path);
  // Password recovery is signed when a proof source exists and goes out unsigned when there is
  // none. With the flag off it falls back to the ordinary rule, which does not list this path, so
  // it is unsigned either way.
  const bool sign = allowOptionalDeviceProof && path == "/v1/auth/password-recovery-requests"
                        ? (deviceProofProvider_ != nullptr || required)
                        : required;
  if (!sign) return request;
  if (!deviceProofProvider_) return std::unexpected(unavailableProof());
  if (!isAllowedMethod(request.method)) return std::unexpected(unavailableProof());
  // A proof is made only for this client's own origin, so a caller-built request for another
  // server fails here.
  if (!url || !hasSameOrigin(*url, baseURL_) || url->path.empty()) return std::unexpected(unavailableProof());
  std::string pathAndQuery = url->path;
  if (url->query) pathAndQuery += "?" + *url->query;
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  // A hash already set on the request is used without comparing it with the body. Otherwise the
  // body is hashed, a missing one as zero bytes.
  auto proof = deviceProofProvider_->proof(request.method, pathAndQuery,
                                           request.bodySHA256 ? *request.bodySHA256 : sha256Hex(body), stop);
  if (!proof) {
    // A stop keeps its own error, or the caller would take it for a device that cannot sign.
    if (isCancellation(proof.error())) return std::unexpected(CancellationError{});
    return std::unexpected(unavailableProof());
  }
  if (!proof->isValid()) return std::unexpected(unavailableProof());
  // The registration body must name the device that signed it. A body that does not parse, is not
  // an object or lacks a string device_id is refused.
  if (path == "/v1/account/devices/register") {
    auto document = decoding::parseDocument(body);
    const json::Value* deviceID = document && document->is_object() ? document->find("device_id") : nullptr;
    if (deviceID == nullptr || deviceID->kind() != json::Value::Kind::string || deviceID->string() != proof->deviceID) {
      return std::unexpected(unavailableProof());
    }
  }
  // Likewise, a key rotation must be signed by the device whose id is in the path.
  if (const auto rotating = requestSigningKeyRotationDeviceID(path); rotating && *rotating != proof->deviceID) {
    return std::unexpected(unavailableProof());
  }
  // Signing a copy leaves the caller's request without proof headers, so it can be signed afresh
  // or sent without a proof later.
  AccountHTTPRequest signed_ = request;
  signed_.setHeader("X-Velmora-Device-ID", proof->deviceID);
  signed_.setHeader("X-Velmora-Device-Timestamp", proof->timestamp);
  signed_.setHeader("X-Velmora-Device-Nonce", proof->nonce);
  signed_.setHeader("X-Velmora-Device-Signature", proof->signature);
  return signed_;
}

// The order decides the result: an oversized body is judged by its kind before the URL code is
// looked at, and a cancellation is singled out before the network codes.
AccountCallError AccountClient::mapTransportFailure(const AccountTransportFailure& failure) {
  if (failure.kind == AccountTransportFailure::Kind::oversizedBody) return AccountClientError(Kind::invalidServerResponse);
  if (failure.urlErrorCode == AccountURLErrorCode::cancelled) return CancellationError{};
  if (AccountClientErrors::isNetworkUnavailable(failure.urlErrorCode)) return AccountClientError(Kind::networkUnavailable);
  return AccountClientError::requestFailed("Account request failed.");
}

AccountResult<AccountTransportReply> AccountClient::send(const AccountHTTPRequest& request,
                                                         std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(CancellationError{});
  auto reply = transport_->accountData(request, stop);
  // A stop that arrives during the blocking call wins even over a complete reply, which is
  // dropped. A cancelled POST may therefore still have taken effect on the server.
  if (stop.stop_requested()) return std::unexpected(CancellationError{});
  if (!reply) return std::unexpected(mapTransportFailure(reply.error()));
  return std::move(*reply);
}

AccountResult<AccountTransportReply> AccountClient::performRaw(const AccountHTTPRequest& request,
                                                               std::vector<std::string> secrets,
                                                               bool usesAuthFormErrorMessages,
                                                               std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(CancellationError{});
  // Optional proofs are always allowed on this route, whereas performJSON leaves that choice to
  // its caller.
  auto signed_ = requestWithDeviceProofIfRequired(request, true, stop);
  if (!signed_) return std::unexpected(std::move(signed_).error());
  auto reply = send(*signed_, stop);
  if (!reply) return reply;
  const int status = reply->response.status;
  if (status < 200 || status > 299) {
    return std::unexpected(AccountClientErrors::httpError(status, pathOf(*signed_), reply->body, secrets, false,
                                                          usesAuthFormErrorMessages));
  }
  return reply;
}

AccountResult<json::Value> AccountClient::performJSON(const AccountHTTPRequest& request, const Execution& execution,
                                                      std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(CancellationError{});
  auto signed_ = requestWithDeviceProofIfRequired(request, execution.allowOptionalDeviceProof, stop);
  if (!signed_) return std::unexpected(std::move(signed_).error());
  auto reply = send(*signed_, stop);
  if (!reply) return std::unexpected(std::move(reply).error());
  const int status = reply->response.status;
  if (status < 200 || status > 299) {
    return std::unexpected(AccountClientErrors::httpError(status, pathOf(*signed_), reply->body, execution.secrets,
                                                          execution.isPasskeyRequest,
                                                          execution.usesAuthFormErrorMessages));
  }
  // Reached only with a 2xx status: if 202 is expected, a 200 is an invalid response, while a 404
  // has already become an HTTP error above.
  if (execution.expectedStatusCode && *execution.expectedStatusCode != status) {
    return std::unexpected(AccountClientError(Kind::invalidServerResponse));
  }
  auto document = decoding::parseDocument(reply->body);
  if (!document) return std::unexpected(AccountClientError(Kind::decodingFailed));
  return std::move(*document);
}

AccountResult<AccountTransportReply> AccountClient::dataForDeviceAuthenticatedRequest(const AccountHTTPRequest& request,
                                                                                      std::stop_token stop) const {
  const auto path = pathOf(request);
  // This guard is what keeps unsigned requests out, because the signing step hands back a request
  // unchanged when its path needs no proof. Password recovery is refused here too, as its proof is
  // only optional.
  if (!path || !requiresDeviceProof(*path)) return std::unexpected(unavailableProof());
  auto signed_ = requestWithDeviceProofIfRequired(request, true, stop);
  if (!signed_) return std::unexpected(std::move(signed_).error());
  if (stop.stop_requested()) return std::unexpected(CancellationError{});
  // Calls the transport directly instead of through send, so a reply that completes just as a stop
  // arrives is still returned. A 404 also comes back as an ordinary reply for the caller to judge.
  auto reply = transport_->accountData(*signed_, stop);
  if (!reply) {
    // The transport's failure as it came, but a stop is the caller's cancellation.
    if (reply.error().urlErrorCode == AccountURLErrorCode::cancelled) return std::unexpected(CancellationError{});
    return std::unexpected(mapTransportFailure(reply.error()));
  }
  return std::move(*reply);
}

}  // namespace velmora::mac
