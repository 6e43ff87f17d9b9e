// The one translation unit that includes Boost.Beast: its HTTP/1.1 request parser, fed by our
// own sockets with deadlines, and its table of reason phrases.

#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "rt/task.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::http {
namespace beast_http = boost::beast::http;

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  const auto reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  const std::string_view text(reason.data(), reason.size());
  if (text == "<unknown-status>") return {};
  return text;
}

std::string status_text(long status) {
  const std::string_view reason = reason_phrase(static_cast<int>(status));
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

std::string_view RequestHead::path() const {
  const std::string_view whole(target);
  return whole.substr(0, whole.find('?'));
}

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1'000};
constexpr std::size_t kDrainLimit = 1024 * 1024;

// Reads what is there (waiting until the deadline): the bytes appended, 0 at end of stream.
Result<std::size_t> read_some(int fd, std::string& into, rt::Deadline deadline, const rt::Interrupt& interrupt) {
  for (;;) {
    char chunk[kReadChunk];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (got == 0) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return VelmoraError::io_last();
    pollfd pfd{fd, POLLIN, 0};
    const rt::Wake wake = TRY(rt::wait_fds(std::span(&pfd, 1), deadline, interrupt));
    if (wake != rt::Wake::ready) return IoError::custom(IoKind::timed_out, "the peer was too slow");
  }
}

Status write_all(int fd, std::string_view bytes, rt::Deadline deadline, const rt::Interrupt& interrupt) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return VelmoraError::io_last();
    pollfd pfd{fd, POLLOUT, 0};
    const rt::Wake wake = TRY(rt::wait_fds(std::span(&pfd, 1), deadline, interrupt));
    if (wake != rt::Wake::ready) return IoError::custom(IoKind::timed_out, "the peer was too slow");
  }
  return ok();
}

std::string serialize(const ServerResponse& response, bool head_only, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const Header& header : response.headers) out += fmt::format("{}: {}\r\n", header.name, header.value);
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

// After an answer that left the request unread: stop sending, read and drop what the peer still
// sends for a moment, so it sees the answer rather than a reset.
void half_close_and_drain(int fd, const rt::Interrupt& interrupt) {
  ::shutdown(fd, SHUT_WR);
  const rt::Deadline until = rt::Deadline::after(kDrainTime);
  std::string sink;
  std::size_t total = 0;
  while (total < kDrainLimit) {
    sink.clear();
    auto got = read_some(fd, sink, until, interrupt);
    if (!got || *got == 0) return;
    total += *got;
  }
}

class Connection {
 public:
  Connection(platform::UniqueFd fd, std::shared_ptr<Handler> handler, const ServerLimits& limits, std::stop_token stop)
      : fd_(std::move(fd)), handler_(std::move(handler)), limits_(limits), interrupt_{.stop = std::move(stop)} {}

  void run() {
    while (serve_one()) {
    }
  }

 private:
  using Parser = beast_http::request_parser<beast_http::string_body>;

  // Feeds what is buffered to the parser; false when it needs more bytes.
  bool feed(Parser& parser, boost::beast::error_code& ec) {
    while (!pending_.empty()) {
      const std::size_t used = parser.put(boost::asio::const_buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      if (ec == beast_http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (parser.is_done() || (parser.is_header_done() && !header_seen_)) return true;
      if (used == 0) return false;
    }
    return false;
  }

  bool answer(const ServerResponse& response, bool head_only, bool close) {
    const auto written = write_all(fd_.get(), serialize(response, head_only, close),
                                   rt::Deadline::after(limits_.request_timeout), interrupt_);
    return written.has_value() && !close;
  }

  bool refuse(const ServerResponse& response) {
    (void)answer(response, false, true);
    half_close_and_drain(fd_.get(), interrupt_);
    return false;
  }

  // One request; false when the connection is to close.
  bool serve_one() {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    header_seen_ = false;
    rt::Deadline deadline =
        pending_.empty() ? rt::Deadline::after(limits_.idle_timeout) : rt::Deadline::after(limits_.request_timeout);
    bool started = !pending_.empty();
    boost::beast::error_code ec;
    // The header.
    while (!parser.is_header_done()) {
      if (feed(parser, ec)) {
        if (ec) return parse_failure(ec);
        continue;
      }
      auto got = read_some(fd_.get(), pending_, deadline, interrupt_);
      if (!got || *got == 0) return false;
      if (!started) {
        started = true;
        deadline = rt::Deadline::after(limits_.request_timeout);
      }
    }
    header_seen_ = true;
    const auto& message = parser.get();
    RequestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message)
      head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    if (const auto length = parser.content_length()) head.content_length = *length;
    const bool head_only = message.method() == beast_http::verb::head;

    if (auto early = handler_->on_head(head)) return refuse(*early);
    if (head.content_length && *head.content_length > limits_.body_limit) {
      return refuse(handler_->on_body_too_large(head));
    }
    parser.body_limit(limits_.body_limit);
    if (const std::string* expect = head.header("Expect"); expect && text::ascii_iequals(*expect, "100-continue")) {
      if (!write_all(fd_.get(), "HTTP/1.1 100 Continue\r\n\r\n", deadline, interrupt_)) return false;
    }
    // The body.
    while (!parser.is_done()) {
      if (feed(parser, ec)) {
        if (ec == beast_http::error::body_limit) return refuse(handler_->on_body_too_large(head));
        if (ec) return parse_failure(ec);
        continue;
      }
      auto got = read_some(fd_.get(), pending_, deadline, interrupt_);
      if (!got || *got == 0) return false;
    }
    const bool keep_alive = parser.get().keep_alive();
    ServerRequest request{std::move(head), parser.release().body()};
    const ServerResponse response = handler_->on_request(std::move(request));
    return answer(response, head_only, !keep_alive);
  }

  bool parse_failure(const boost::beast::error_code& ec) {
    if (ec == beast_http::error::header_limit) return refuse({431, {}, {}});
    return refuse({400, {}, {}});
  }

  platform::UniqueFd fd_;
  std::shared_ptr<Handler> handler_;
  ServerLimits limits_;
  rt::Interrupt interrupt_;
  std::string pending_;
  bool header_seen_ = false;
};

struct Connections {
  std::mutex mutex;
  std::list<rt::Task> tasks;
  std::atomic<std::size_t> active{0};

  void reap() {
    std::lock_guard lock(mutex);
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished()) {
        it->join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  ~Connections() {
    std::lock_guard lock(mutex);
    for (rt::Task& task : tasks) task.request_stop();
    tasks.clear();  // joins
  }
};

void refuse_busy(int fd, Handler& handler) {
  const std::string bytes = serialize(handler.on_busy(), false, true);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

void serve_connection(platform::UniqueFd fd, std::shared_ptr<Handler> handler, const ServerLimits& limits,
                      std::stop_token stop) {
  Connection(std::move(fd), std::move(handler), limits, std::move(stop)).run();
}

Result<Listener> Listener::bind(const Endpoint& endpoint) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, endpoint.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, endpoint.ip.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    length = sizeof(sockaddr_in6);
  } else {
    return IoError::custom(IoKind::invalid_input, "invalid socket address");
  }
  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return VelmoraError::io_last();
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return VelmoraError::io_last();
  if (::listen(fd.get(), 128) != 0) return VelmoraError::io_last();
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return VelmoraError::io_last();
  const std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                               : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(std::move(fd), port);
}

Status serve(Listener listener, std::shared_ptr<Handler> handler, ServerLimits limits, std::stop_token stop) {
  Connections connections;
  const rt::Interrupt interrupt{.stop = stop};
  while (!stop.stop_requested()) {
    pollfd pfd{listener.fd(), POLLIN, 0};
    const rt::Wake wake =
        TRY(rt::wait_fds(std::span(&pfd, 1), rt::Deadline::after(std::chrono::seconds(1)), interrupt));
    connections.reap();
    if (wake == rt::Wake::stopped) break;
    if (wake != rt::Wake::ready) continue;
    platform::UniqueFd fd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE) {
        continue;
      }
      return VelmoraError::io_last();
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connections.active.load() >= limits.max_connections) {
      refuse_busy(fd.get(), *handler);
      continue;
    }
    connections.active.fetch_add(1);
    auto task = rt::Task::spawn("http-connection",
                                [&connections, handler, limits, fd = std::move(fd)](std::stop_token token) mutable {
                                  serve_connection(std::move(fd), handler, limits, std::move(token));
                                  connections.active.fetch_sub(1);
                                });
    if (!task) {
      connections.active.fetch_sub(1);
      continue;
    }
    std::lock_guard lock(connections.mutex);
    connections.tasks.push_back(std::move(*task));
  }
  return ok();
}

struct RunningServer::State {
  std::stop_source stop;
  std::optional<rt::Task> task;
};

Result<RunningServer> RunningServer::start(const Endpoint& endpoint, std::shared_ptr<Handler> handler,
                                           ServerLimits limits) {
  Listener listener = TRY(Listener::bind(endpoint));
  const std::uint16_t port = listener.port();
  auto state = std::make_unique<State>();
  state->task.emplace(TRY(rt::Task::spawn("http-server", [listener = std::move(listener), handler = std::move(handler),
                                                          limits](std::stop_token stop) mutable {
    (void)serve(std::move(listener), std::move(handler), limits, std::move(stop));
  })));
  return RunningServer(std::move(state), port, endpoint.ip);
}

RunningServer::RunningServer(std::unique_ptr<State> state, std::uint16_t port, std::string ip)
    : state_(std::move(state)), port_(port), ip_(std::move(ip)) {}
RunningServer::RunningServer(RunningServer&&) noexcept = default;
RunningServer& RunningServer::operator=(RunningServer&&) noexcept = default;
RunningServer::~RunningServer() {
  if (state_ && state_->task) {
    state_->task->request_stop();
    state_->task->join();
  }
}

std::string RunningServer::origin() const {
  if (ip_.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", ip_, port_);
  return fmt::format("http://{}:{}", ip_, port_);
}

}  // namespace velmora::http
