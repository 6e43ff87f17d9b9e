/*
 * Carries out account HTTP requests and reports each as a reply or a typed failure. A caller gets
 * a transport for its origin from the shared pool; accountData then borrows an idle exchange or
 * opens one, performs the request and gives the exchange back only after a complete reply.
 * Transfer failures are translated to the platform's URL error codes, while an HTTP error status
 * is still a reply. The idle list and the pool's entries are each guarded by a mutex, which is not
 * held during a transfer.
 */
#include "account_client/account_http_transport.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "account_client/account_client_error.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Names match ignoring ASCII case. A match keeps its position and original spelling and only its
// value changes, so setting "content-type" over "Content-Type" does not send the field twice.
void AccountHTTPRequest::setHeader(std::string_view name, std::string value) {
  for (auto& field : headers) {
    if (text::ascii_iequals(field.name, name)) {
      field.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

// The failure's kind is tested before its curl code, so a stop or a time-out is recognised
// whatever code came with it. Codes not listed become unknown.
int accountURLErrorCode(const http::TransferFailure& failure) {
  using namespace AccountURLErrorCode;
  if (failure.kind == http::TransferFailure::Kind::stopped) return cancelled;
  if (failure.kind == http::TransferFailure::Kind::timed_out) return timedOut;
  switch (failure.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return timedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return networkConnectionLost;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return badURL;
    case CURLE_PEER_FAILED_VERIFICATION:
      return serverCertificateUntrusted;
    // Kept apart from the connection errors above, because isNetworkUnavailable does not accept
    // secureConnectionFailed.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return secureConnectionFailed;
    default:
      break;
  }
  return unknown;
}

http::ClientSettings RedirectRejectingAccountHTTPTransport::secureConfiguration() {
  http::ClientSettings settings;
  settings.keep_cookies = false;
  // Device proofs sign the path as written: it must reach the server unchanged.
  settings.path_as_is = true;
  settings.connect_timeout = std::chrono::milliseconds(15'000);
  // Each request brings its own time-out as the exchange's deadline.
  settings.total_timeout = std::chrono::hours(24);
  // libcurl reads neither variable itself; OpenSSL's trust settings are what a user sets.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') settings.ca_file = file;
  // As with the file, an empty variable counts as unset and leaves the default in place.
  if (const char* directory = std::getenv("SSL_CERT_DIR"); directory != nullptr && *directory != '\0')
    settings.ca_directory = directory;
  return settings;
}

// The environment is read once, here. A later change to the variables affects only transports
// created afterwards.
RedirectRejectingAccountHTTPTransport::RedirectRejectingAccountHTTPTransport() : settings_(secureConfiguration()) {}

RedirectRejectingAccountHTTPTransport::~RedirectRejectingAccountHTTPTransport() = default;

// Moves the most recently returned exchange out of the list, so two concurrent calls cannot hold
// the same one. No value means the caller must open its own.
std::optional<http::Exchange> RedirectRejectingAccountHTTPTransport::takeIdleExchange() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  http::Exchange exchange = std::move(idle_.back());
  idle_.pop_back();
  return exchange;
}

void RedirectRejectingAccountHTTPTransport::returnIdleExchange(http::Exchange exchange) {
  constexpr std::size_t kIdleKept = 8;
  std::lock_guard lock(mutex_);
  // With eight already waiting, a ninth is not stored and is destroyed with the parameter.
  if (idle_.size() < kIdleKept) idle_.push_back(std::move(exchange));
}

std::expected<AccountTransportReply, AccountTransportFailure> RedirectRejectingAccountHTTPTransport::accountData(
    const AccountHTTPRequest& request, std::stop_token stop) {
  using Failure = AccountTransportFailure;
  // An early stop and an empty URL are answered before an exchange is taken, so neither uses one
  // up.
  if (stop.stop_requested()) return std::unexpected(Failure{Failure::Kind::urlError, AccountURLErrorCode::cancelled, ""});
  if (request.url.empty()) return std::unexpected(Failure{Failure::Kind::urlError, AccountURLErrorCode::badURL, ""});
  std::optional<http::Exchange> exchange = takeIdleExchange();
  if (!exchange) {
    auto opened = http::Exchange::open(settings_);
    if (!opened) {
      return std::unexpected(Failure{Failure::Kind::urlError, AccountURLErrorCode::unknown, opened.error().text});
    }
    exchange.emplace(std::move(*opened));
  }
  http::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = request.url;
  outgoing.headers = request.headers;
  // Only the headers the request names go out: libcurl's default "Accept: */*" is withheld.
  if (!http::find_header(outgoing.headers, "Accept")) outgoing.headers.push_back({"Accept", ""});
  outgoing.body = request.body;
  rt::Interrupt interrupt;
  interrupt.stop = stop;
  auto performed =
      exchange->perform(outgoing, request.responseBodyLimit, rt::Deadline::after(request.timeout), interrupt);
  if (!performed) {
    // A failed exchange may hold a broken connection: it is dropped, not kept.
    return std::unexpected(Failure{Failure::Kind::urlError, accountURLErrorCode(performed.error()), performed.error().text});
  }
  // Has its own failure kind, and its code 0 is not a URL error code. Returning here also drops
  // the exchange, as the read failure below does.
  if (performed->body_state == http::BodyState::over_limit) {
    return std::unexpected(Failure{Failure::Kind::oversizedBody, 0, "the reply body passed its limit"});
  }
  if (performed->body_state == http::BodyState::read_failed) {
    return std::unexpected(Failure{Failure::Kind::urlError, AccountURLErrorCode::networkConnectionLost, ""});
  }
  AccountTransportReply reply{std::move(performed->body),
                              {static_cast<int>(performed->status), std::move(performed->headers)}};
  // Only a transfer that passed all the checks above gets here, so the idle list holds no exchange
  // with a partly read body.
  returnIdleExchange(std::move(*exchange));
  return reply;
}

AccountHTTPTransportPool& AccountHTTPTransportPool::shared() {
  // Never deleted, so no destructor runs at exit while another thread may still be using the pool.
  // Initialisation of the local static is thread-safe.
  static AccountHTTPTransportPool* const pool = new AccountHTTPTransportPool();
  return *pool;
}

// Entries are ordered from least to most recently used. With A, B, C stored, asking for A gives B,
// C, A; if the pool is then full, a new D removes B. A removed transport lives on while a caller
// still holds its pointer.
std::shared_ptr<RedirectRejectingAccountHTTPTransport> AccountHTTPTransportPool::transport(const std::string& origin) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == origin) {
      // Moved out before the erase, which invalidates the iterator.
      auto entry = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(entry));
      return entries_.back().second;
    }
  }
  if (entries_.size() >= capacity) entries_.erase(entries_.begin());
  entries_.emplace_back(origin, std::make_shared<RedirectRejectingAccountHTTPTransport>());
  return entries_.back().second;
}

}  // namespace velmora::mac
