#pragma once
// A small HTTP/1.1 server for loopback peers: the control server of `serve-control`, and the
// fake providers of the tests. Boost.Beast parses the requests (in server.cpp only); the sockets,
// deadlines and threads are ours. One thread polls the listener and every connection, reads and
// parses requests and writes answers; a connection takes a worker thread only while its complete
// request is with `Handler::on_request`, so a peer that sends nothing holds no thread.
//
// Per connection, request after request (keep-alive, pipelining in order):
//   - a new connection must send its first byte within `first_byte_timeout`, and a request's header
//     must be whole within `header_timeout` of its first byte; a connection waiting for its next
//     request is closed after `idle_timeout`; a header above `header_limit` bytes is answered
//     431, a malformed request 400 (so is one that carries both Transfer-Encoding and
//     Content-Length, or a Transfer-Encoding other than chunked), and the connection closes;
//   - `Handler::on_head` sees the header before any body byte is read; an answer from it goes out
//     at once with "Connection: close", the body is never read, and the connection is half-closed
//     and drained so the peer reads the answer instead of a reset;
//   - a declared body above `body_limit` (or a chunked one that grows past it) is answered by
//     `Handler::on_body_too_large`, likewise without reading on; the body must be whole within
//     `request_timeout` of the header, and an answer must be taken within `request_timeout`;
//   - "Expect: 100-continue" gets its interim answer only after on_head let the request through;
//   - `Handler::on_request` gets the whole request and its answer is sent; a HEAD answer carries
//     no body.
// At `max_connections` connections a new one takes the slot of another that has not earned it:
// the longest-idle kept-alive connection first, then one being drained after its answer, then the
// oldest still short of a whole request, then one whose answer is not being taken. Only when
// every slot holds a request with its handler does a new connection get `Handler::on_busy` and
// close.
// on_head, on_body_too_large and on_busy run on the polling thread and must not block;
// on_request runs on a worker thread, several at a time.
// When stop is requested the listener closes and connections without a request in progress close
// at once; requests in progress get `shutdown_grace` to be answered (with "Connection: close").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "http/client.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::http {

struct Endpoint {
  std::string ip;  // a literal address, without brackets
  std::uint16_t port = 0;
};

struct ServerLimits {
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 64 * 1024;
  std::chrono::milliseconds first_byte_timeout{2'000};
  std::chrono::milliseconds header_timeout{5'000};
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::size_t max_connections = 512;
  std::chrono::milliseconds shutdown_grace{0};
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent (path and query)
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // The target up to its query.
  std::string_view path() const;
};

struct ServerRequest {
  RequestHead head;
  std::string body;
};

struct ServerResponse {
  int status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are added
  std::string body;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::optional<ServerResponse> on_head(const RequestHead& /*head*/) { return std::nullopt; }
  virtual ServerResponse on_request(ServerRequest request) = 0;
  virtual ServerResponse on_body_too_large(const RequestHead& /*head*/) { return {413, {}, {}}; }
  virtual ServerResponse on_busy() { return {503, {}, {}}; }
};

// A bound, listening TCP socket.
class Listener {
 public:
  // Binds and listens on the address. Fails with the system's error (address in use, ...), or
  // Io invalid_input for an address that is not a literal IP.
  static Result<Listener> bind(const Endpoint& endpoint);
  std::uint16_t port() const noexcept { return port_; }
  int fd() const noexcept { return fd_.get(); }
  // Stops listening: connections not yet accepted are refused.
  void close() noexcept { fd_.reset(); }

 private:
  Listener(platform::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Serves the listener's connections on the calling thread until `stop` is requested (then as the
// header says, and the worker threads are joined) or polling or accepting fails (its error).
Status serve(Listener listener, std::shared_ptr<Handler> handler, ServerLimits limits, std::stop_token stop);

// Serves one accepted connection (a stream socket) on the calling thread, request after request,
// until it is to close (the peer's end, a refusal, a failed read or write, `stop`); then closes it.
void serve_connection(platform::UniqueFd fd, std::shared_ptr<Handler> handler, const ServerLimits& limits,
                      std::stop_token stop);

// A server running on a thread of its own until it is dropped: for tests' loopback peers.
class RunningServer {
 public:
  static Result<RunningServer> start(const Endpoint& endpoint, std::shared_ptr<Handler> handler,
                                     ServerLimits limits = {});
  RunningServer(RunningServer&&) noexcept;
  RunningServer& operator=(RunningServer&&) noexcept;
  ~RunningServer();

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}" for the address it was started on.
  std::string origin() const;

  struct State;

 private:
  RunningServer(std::unique_ptr<State> state, std::uint16_t port, std::string ip);
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::string ip_;
};

// The standard reason phrase of a status code, empty for an unknown one.
std::string_view reason_phrase(int status);

}  // namespace velmora::http
