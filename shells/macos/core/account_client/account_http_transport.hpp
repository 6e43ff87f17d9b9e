#pragma once
// How the account client reaches its server: one prepared request in, the body and the response
// out. The production transport, RedirectRejectingAccountHTTPTransport, keeps no cookies,
// credentials or cache, uses no proxy, requires TLS 1.2 with the system's certificate trust
// (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR honoured; verification is never off), never follows a
// redirect (a 3xx comes back as the response), bounds every reply body while it is read, and
// reuses its connections. Transports are shared per origin through the process-wide pool, which
// keeps the four most recently asked-for origins.
//
// Every call blocks the calling thread until the reply, the request's time-out (the whole
// exchange), or the stop token. Any number of calls may run at once on one transport.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace velmora::mac {

struct AccountHTTPRequest {
  static constexpr std::size_t defaultResponseBodyLimit = 4 * 1024 * 1024;

  std::string url;  // absolute; empty for a request without a URL
  std::string method = "GET";
  std::vector<http::Header> headers;
  std::optional<std::string> body;
  // The body's SHA-256 (lower-case hex) when the caller has computed it already, as a chunk upload
  // has for its digest header, so the device proof does not hash a large body a second time.
  std::optional<std::string> bodySHA256;
  std::chrono::milliseconds timeout{60'000};
  // Reload from the origin, ignoring local data; this client keeps no cache, so it is a marker of
  // what the request asks for.
  bool reloadIgnoringLocalCache = false;
  // A reply body longer than this ends the exchange as an invalid response.
  std::size_t responseBodyLimit = defaultResponseBodyLimit;

  // Sets a header field, replacing one of the same name (names compare without case).
  void setHeader(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
};

struct AccountHTTPResponse {
  int status = 0;
  std::vector<http::Header> headers;
  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
};

struct AccountTransportReply {
  std::string body;
  AccountHTTPResponse response;
};

// A transport failure: the platform's URL error code (AccountURLErrorCode), or a reply body over
// the request's limit.
struct AccountTransportFailure {
  enum class Kind { urlError, oversizedBody };
  Kind kind = Kind::urlError;
  int urlErrorCode = 0;
  std::string detail;
};

class AccountHTTPTransport {
 public:
  virtual ~AccountHTTPTransport() = default;
  // A stopped token ends the exchange as cancelled (URL error -999).
  virtual std::expected<AccountTransportReply, AccountTransportFailure> accountData(const AccountHTTPRequest& request,
                                                                                 std::stop_token stop) = 0;
};

class RedirectRejectingAccountHTTPTransport final : public AccountHTTPTransport {
 public:
  RedirectRejectingAccountHTTPTransport();
  ~RedirectRejectingAccountHTTPTransport() override;

  // The exchange settings: no cookie engine, no proxy, TLS 1.2 at least, redirects never
  // followed, the CA file and directory OpenSSL's environment names.
  static http::ClientSettings secureConfiguration();

  std::expected<AccountTransportReply, AccountTransportFailure> accountData(const AccountHTTPRequest& request,
                                                                         std::stop_token stop) override;

 private:
  std::optional<http::Exchange> takeIdleExchange();
  void returnIdleExchange(http::Exchange exchange);

  http::ClientSettings settings_;
  std::mutex mutex_;
  std::vector<http::Exchange> idle_;  // each holds its open connections
};

class AccountHTTPTransportPool {
 public:
  static constexpr std::size_t capacity = 4;
  static AccountHTTPTransportPool& shared();

  // The origin's transport, made the most recently used; a new one (evicting the least recently
  // used origin when four are held) when it has none.
  std::shared_ptr<RedirectRejectingAccountHTTPTransport> transport(const std::string& origin);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<RedirectRejectingAccountHTTPTransport>>> entries_;
};

// libcurl's result code as the platform's URL error code.
int accountURLErrorCode(const http::TransferFailure& failure);

}  // namespace velmora::mac
