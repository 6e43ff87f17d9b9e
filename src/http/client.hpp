#pragma once
// The engine's HTTP client, on libcurl: one exchange (an easy handle driven through a multi
// handle in slices of 50 ms) carries requests one after another, so a stop request or the
// caller's deadline ends a request promptly. Every engine caller that speaks HTTP goes through
// it (the login probe, the notification channels).
//
// What the settings fix for every request: connection time-out, a whole-request time-out from
// connecting until the body has been read, no redirect is ever followed (a 3xx answer comes back
// as it is, with its Location in `redirect_url`), no proxy whatever the environment says, only
// http and https, TLS 1.2 at least, no user agent, no "Expect: 100-continue". An exchange may keep
// cookies in memory between its requests.
//
// Response bodies are bounded: a declared Content-Length above the caller's limit, or data that
// would pass it, ends the transfer at once (`BodyState::over_limit`, the status and headers
// still known); a transfer that broke off after the status line gives `BodyState::read_failed`.
// A failure before a status arrived, and a time-out at any point, is a TransferFailure with
// libcurl's own text.
//
// An Exchange is used by one thread at a time; ClientSettings are plain values that many
// threads share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::http {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{10'000};
  bool keep_cookies = false;
  // A download of unknown length runs without the whole-request time-out; the low-speed bound
  // below and the caller's interrupt end it instead.
  bool unbounded_total = false;
  // A transfer below `low_speed_bytes` per second for `low_speed_time` fails as timed out (0: off).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // A CA bundle in place of the system's (empty: the system's), and libcurl CONNECT_TO entries
  // ("HOST:PORT:ADDRESS:PORT"), for tests that serve a named host on loopback.
  std::string ca_file{};
  std::vector<std::string> connect_to{};
};

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// The value of the first header named `name` (ASCII case ignored), or null.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as the request body (with the method; "POST" with a body and no content type header
  // gets libcurl's form content type).
  std::optional<std::string> body;
  // Called on the calling thread after each piece of the body was appended, with the bytes
  // received so far and the declared Content-Length, if any.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> declared)> on_body{};
  // A 3xx answer's body is not read: the transfer ends once its headers are in (the response
  // keeps status and headers, body_state read_failed).
  bool skip_redirect_body = false;
  // The body buffer is not reserved from the declared length.
  bool no_reserve = false;
};

enum class BodyState : std::uint8_t { complete, over_limit, read_failed };

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, names as received
  std::optional<std::string> redirect_url;
  std::string body;
  BodyState body_state = BodyState::complete;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct TransferFailure {
  enum class Kind : std::uint8_t { setup, transport, timed_out, stopped };
  Kind kind = Kind::transport;
  std::string text;  // libcurl's description (setup: ours)
};

class Exchange {
 public:
  static std::expected<Exchange, TransferFailure> open(const ClientSettings& settings);

  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();

  // One request. Its time-out is the smaller of the settings' total time-out and what is left of
  // `deadline`. Blocks the calling thread until the response is complete, the time-out passes,
  // or the interrupt fires.
  std::expected<Response, TransferFailure> perform(const Request& request, std::size_t body_limit,
                                                   rt::Deadline deadline = rt::Deadline::never(),
                                                   const rt::Interrupt& interrupt = rt::Interrupt::none());

  struct State;

 private:
  explicit Exchange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether an exchange can be opened with these settings.
bool client_available(const ClientSettings& settings);

// "{code} {reason phrase}" as HTTP registers it ("503 Service Unavailable"); an unknown code gives
// "{code} <unknown status code>".
std::string status_text(long status);

}  // namespace velmora::http
