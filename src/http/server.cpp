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

#include <sys/eventfd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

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

// Codes outside 100 to 999 give an empty view, and so does Beast's "<unknown-status>" placeholder,
// so callers test for emptiness alone. 503 gives "Service Unavailable"; 299 gives an empty view,
// which serialize() writes as a status line with nothing after the code and its space.
std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  const auto reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  const std::string_view text(reason.data(), reason.size());
  if (text == "<unknown-status>") return {};
  return text;
}

std::string status_text(long status) {
  // Beast also names three unregistered codes (444, 499, 599); a standard reason phrase has none.
  const bool registered = status != 444 && status != 499 && status != 599;
  const std::string_view reason = registered ? reason_phrase(static_cast<int>(status)) : std::string_view();
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

// Without a '?' find() gives npos and substr() keeps the whole target; "/a?b=1" gives "/a". The
// view points into `target`, so it must not outlive this head or a change to it.
std::string_view RequestHead::path() const {
  const std::string_view whole(target);
  return whole.substr(0, whole.find('?'));
}

namespace {

using Parser = beast_http::request_parser<beast_http::string_body>;

constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes taken from one connection per wake-up, so one fast peer cannot starve the others.
constexpr std::size_t kReadPerWake = 64 * 1024;
// Connections beyond this number stay in the kernel's backlog, and the next poll reports the
// listener as readable again.
constexpr std::size_t kAcceptPerWake = 64;
// Draining ends at whichever comes first: this time, kDrainLimit bytes, or the peer's end of
// stream.
constexpr std::chrono::milliseconds kDrainTime{1'000};
constexpr std::size_t kDrainLimit = 1024 * 1024;
// How long accepting pauses when the process has no descriptor left and no slot can be freed.
constexpr std::chrono::milliseconds kDescriptorPause{100};

// The length is written for every answer, because a peer on a kept-alive connection finds the end
// of the body by it. For a HEAD request it still states the size of the body that is left out. The
// handler's headers are copied as they are, so they should not carry a Content-Length of their
// own.
std::string serialize(const ServerResponse& response, bool head_only, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const Header& header : response.headers) out += fmt::format("{}: {}\r\n", header.name, header.value);
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

// A request whose length two headers could state differently, or whose coding we cannot read, is
// refused rather than framed one way here and another way by whatever sits in front of us.
bool ambiguously_framed(const RequestHead& head) {
  std::size_t codings = 0;
  bool chunked_only = true;
  bool length = false;
  for (const Header& header : head.headers) {
    if (text::ascii_iequals(header.name, "Transfer-Encoding")) {
      ++codings;
      chunked_only = chunked_only && text::ascii_iequals(text::trim(header.value), "chunked");
    } else if (text::ascii_iequals(header.name, "Content-Length")) {
      length = true;
    }
  }
  // A lone "Transfer-Encoding: chunked" passes, as does any request without a coding. "gzip,
  // chunked" is refused because the whole trimmed value is compared, and so is a coding beside a
  // Content-Length or a second coding header.
  return codings > 0 && (length || codings > 1 || !chunked_only);
}

// Answers a connection that gets no slot, without ever blocking the polling thread: one send
// attempt, then the socket is left to the caller, who still owns and closes it.
void refuse_busy(int fd, Handler& handler) {
  const std::string bytes = serialize(handler.on_busy(), false, true);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Closing a TCP socket with unread input can send a reset that makes the peer lose the answer,
  // so whatever has already arrived is read and dropped first.
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// Where a connection is in its current request.
enum class Phase {
  head,      // waiting for, or reading, a request header
  body,      // reading the body of a request its header let through
  handling,  // the whole request is with the handler on a worker
  writing,   // the answer is going out
  draining,  // answered without reading the request: dropping what the peer still sends
};

// What answered() does once the last byte of an answer is out: wait for the next request, close,
// or half-close and go on reading for a while.
enum class After { keep, close, drain };

// Touched by the polling thread alone; workers get a copy of the id and the request, never a
// reference to this. A closed connection stays in the map until sweep(), so references held
// further up the call stack remain valid.
struct Connection {
  // Counted up and not reused, unlike descriptor numbers, so a late answer cannot reach a newer
  // connection.
  std::uint64_t id = 0;
  platform::UniqueFd fd;
  Phase phase = Phase::head;
  bool served_before = false;  // kept alive after an answer
  bool head_started = false;   // a byte of the current request has arrived
  rt::Deadline deadline = rt::Deadline::never();
  rt::Clock::time_point since{};  // when it began to wait for its request, or its phase began: the eviction order
  std::string pending;            // read and not yet parsed
  // A Beast parser handles one message, so fresh_parser() replaces it for each request on the
  // connection.
  std::optional<Parser> parser;
  RequestHead head;
  bool head_only = false;
  // Taken from the parsed request just before it goes to a worker, and read again when the answer
  // comes back.
  bool keep_alive = true;
  // May hold an interim "100 Continue" while the body is still being read, so it can be non-empty
  // outside the writing phase.
  std::string out;  // not yet sent
  After after = After::keep;
  std::size_t drained = 0;
  bool peer_done = false;  // end of stream read
  bool closed = false;
};

struct Job {
  std::uint64_t id;
  ServerRequest request;
};

struct Completion {
  std::uint64_t id;
  ServerResponse response;
};

// Runs on_request on worker threads, made as requests need them and kept for later ones (never
// more than one per connection); answers go back to the polling thread through `done`.
class Workers {
 public:
  Workers(std::shared_ptr<Handler> handler, std::function<void(Completion)> done)
      : handler_(std::move(handler)), done_(std::move(done)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Queued jobs are dropped and running ones finish. The lock is released before the threads are
  // joined, because each worker needs it to see `closing_` and leave.
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    threads_.clear();  // each waits for the request in its hands
  }

  // False when no worker exists and none can be made.
  bool submit(Job job) {
    std::lock_guard lock(mutex_);
    // A waiting worker counts as idle until it has woken, so each queued job already has a claim
    // on one of them. With one idle and none queued the worker is reused; with one idle and one
    // queued a further thread is made. If that fails while other workers exist, the job waits in
    // the queue for one of them.
    if (idle_ <= jobs_.size()) {
      auto task = rt::Task::spawn("http-worker", [this](std::stop_token stop) { work(std::move(stop)); });
      if (task) {
        threads_.push_back(std::move(*task));
      } else if (threads_.empty()) {
        return false;
      }
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

 private:
  // The lock is held except while a request is handled, so `idle_`, `jobs_` and `closing_` are
  // read and changed together.
  void work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woke = wake_.wait(lock, stop, [&] { return closing_ || !jobs_.empty(); });
      --idle_;
      // The wait gives false when a stop was requested and nothing is queued. `closing_` is tested
      // as well, since it ends the wait with the queue already cleared and front() would have
      // nothing to return.
      if (!woke || closing_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      ServerResponse response;
      try {
        response = handler_->on_request(std::move(job.request));
      } catch (...) {
        // An exception leaving the thread function would end the process. It becomes a bare 500,
        // so the connection, which has no deadline while it is being handled, still gets its
        // answer.
        response = {500, {}, {}};
      }
      // Called without `mutex_`, so this lock and the one on the completions are never held
      // together.
      done_({job.id, std::move(response)});
      lock.lock();
    }
  }

  std::shared_ptr<Handler> handler_;
  std::function<void(Completion)> done_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::list<rt::Task> threads_;
};

// One thread runs the loop and owns every connection; handlers run on the workers. The two sides
// meet in `completions_` and the eventfd: a worker stores its answer and writes to the descriptor,
// which wakes the poll. A connection goes from head to body to handling to writing, then back to
// head, into draining, or closed.
class Reactor {
 public:
  // Without a listener it serves only the connections it is given and returns once they are closed.
  Reactor(Listener* listener, std::shared_ptr<Handler> handler, const ServerLimits& limits, std::stop_token stop)
      : listener_(listener),
        handler_(std::move(handler)),
        limits_(limits),
        interrupt_{.stop = std::move(stop)},
        notifier_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        workers_(handler_, [this](Completion done) { complete(std::move(done)); }) {}

  Status run() {
    if (!notifier_) return VelmoraError::io_last();
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (;;) {
      const auto now = rt::Clock::now();
      if (!shutting_down_ && interrupt_.stop_requested()) begin_shutdown(now);
      // After the grace period run() returns even with connections open. The members' destructors
      // then wait for the workers and close what is left.
      if (shutting_down_ && (connections_.empty() || grace_end_.passed(now))) return ok();
      if (listener_ == nullptr && connections_.empty()) return ok();

      // The list is rebuilt on every pass: the notifier at index 0, the listener at index 1 if it
      // is being polled, then the connections in the order of `polled`.
      fds.clear();
      polled.clear();
      fds.push_back({notifier_.get(), POLLIN, 0});
      const bool accepting = listener_ != nullptr && !shutting_down_ && accept_pause_.passed(now);
      if (accepting) fds.push_back({listener_->fd(), POLLIN, 0});
      rt::Deadline deadline = shutting_down_ ? grace_end_ : rt::Deadline::never();
      if (!accepting && !shutting_down_) deadline = deadline.earliest(accept_pause_);
      for (auto& [id, connection] : connections_) {
        deadline = deadline.earliest(connection->deadline);
        const short events = interest(*connection);
        // A connection being handled must stay out of the list: poll reports a hang-up even when
        // no event is asked for, which would wake the loop again and again until the answer is
        // ready.
        if (events == 0) continue;
        fds.push_back({connection->fd.get(), events, 0});
        polled.push_back(connection.get());
      }
      // With a listener and three connections this is 5 - 3 = 2; without the listener it is 1.
      const std::size_t first_connection = fds.size() - polled.size();
      // Once shutdown has begun the stop request stays set, so waiting with the interrupt would
      // return at once each time. From then on only events and deadlines end the wait.
      const rt::Wake wake = TRY(rt::wait_fds(fds, deadline, shutting_down_ ? rt::Interrupt::none() : interrupt_));
      if (wake == rt::Wake::stopped) continue;

      if (fds[0].revents != 0) take_completions();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        const short revents = fds[first_connection + i].revents;
        // An earlier step of the same pass may have closed this connection; its descriptor is then
        // gone, but the object lives until sweep().
        if (revents != 0 && !polled[i]->closed) on_ready(*polled[i], revents);
      }
      if (accepting && (fds[1].revents & POLLIN) != 0) TRY(accept_waiting());
      // The clock is read afresh because the steps above may have taken time and set new
      // deadlines.
      expire(rt::Clock::now());
      sweep();
    }
  }

 private:
  static short interest(const Connection& c) {
    switch (c.phase) {
      case Phase::head:
        return POLLIN;
      case Phase::body:
        // Output can be pending here only as the rest of a "100 Continue", which must go out while
        // the body comes in.
        return static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT));
      case Phase::handling:
        return 0;
      case Phase::writing:
        // Input is not polled while an answer goes out, so further requests wait in the kernel's
        // buffer and a peer that does not read its answers is slowed down.
        return POLLOUT;
      case Phase::draining:
        return POLLIN;
    }
    return 0;
  }

  // Called on a worker thread.
  void complete(Completion done) {
    {
      // The answer is stored before the eventfd is written, so the polling thread finds it when it
      // wakes.
      std::lock_guard lock(completions_mutex_);
      completions_.push_back(std::move(done));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(notifier_.get(), &one, sizeof one);
  }

  void take_completions() {
    std::uint64_t value = 0;
    // Reading resets the counter, so several answers may share one wake-up. It must come before
    // the swap: an answer stored after the swap then leaves its own signal behind, whereas the
    // reverse order could swallow that signal and strand the answer.
    [[maybe_unused]] const auto got = ::read(notifier_.get(), &value, sizeof value);
    std::vector<Completion> done;
    {
      std::lock_guard lock(completions_mutex_);
      done.swap(completions_);
    }
    for (Completion& completion : done) {
      const auto found = connections_.find(completion.id);
      if (found == connections_.end() || found->second->closed) continue;
      Connection& c = *found->second;
      // During shutdown every answer closes its connection, whatever the request asked for.
      respond(c, completion.response, c.keep_alive && !shutting_down_ ? After::keep : After::close);
    }
  }

  // New connections stop first, then those without a request in progress are closed; the rest have
  // until `grace_end_` to finish.
  void begin_shutdown(rt::Clock::time_point now) {
    shutting_down_ = true;
    grace_end_ = rt::Deadline::after(limits_.shutdown_grace, now);
    if (listener_ != nullptr) listener_->close();
    for (auto& [id, connection] : connections_) {
      if (!in_progress(*connection)) close(*connection);
    }
    sweep();
  }

  // A request whose header has been read; one still arriving is not yet in progress.
  static bool in_progress(const Connection& c) {
    return c.phase == Phase::body || c.phase == Phase::handling || c.phase == Phase::writing;
  }

  Status accept_waiting() {
    for (std::size_t i = 0; i < kAcceptPerWake; ++i) {
      platform::UniqueFd fd(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        // The peer gave up before it was accepted, or a signal came in between; the next one in
        // the backlog is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ok();
        // The waiting connection stays in the backlog and is reported again on the next pass. If
        // nothing could be evicted, the listener is left out of the poll for a moment, as it would
        // otherwise stay readable and keep the loop spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Free a slot that has not earned its descriptor, or wait a moment for one.
          if (!evict_one()) accept_pause_ = rt::Deadline::after(kDescriptorPause);
          return ok();
        }
        return VelmoraError::io_last();
      }
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // `live_` leaves out connections closed but not yet swept, so an eviction makes room at
      // once: at a limit of 100 it drops to 99 and adopt() brings it back to 100.
      if (live_ >= limits_.max_connections && !evict_one()) {
        refuse_busy(fd.get(), *handler_);
        continue;
      }
      adopt(std::move(fd));
    }
    return ok();
  }

 public:
  // Takes a connected, non-blocking stream socket as a new connection awaiting its first byte.
  void adopt(platform::UniqueFd fd) {
    auto connection = std::make_unique<Connection>();
    connection->id = next_id_++;
    connection->fd = std::move(fd);
    connection->since = rt::Clock::now();
    // This limit covers only the wait for a first byte; advance() then replaces it with the
    // header's own.
    connection->deadline = rt::Deadline::after(limits_.first_byte_timeout, connection->since);
    fresh_parser(*connection);
    connections_.emplace(connection->id, std::move(connection));
    ++live_;
  }

 private:

  // Closes the connection with the weakest claim to its slot; false when every slot holds a
  // request with its handler.
  bool evict_one() {
    // The highest rank goes first, and among equals the one with the oldest `since`. Kept-alive
    // connections waiting idle rank 5, answered ones being drained 4, those with no complete
    // header 3, a body being read 2, an answer being sent 1. Of two idle connections waiting 10 s
    // and 3 s, the first is closed.
    Connection* victim = nullptr;
    int victim_rank = 0;
    for (auto& [id, connection] : connections_) {
      Connection& c = *connection;
      if (c.closed) continue;
      int rank = 0;
      if (c.phase == Phase::head && !c.head_started && c.served_before) {
        rank = 5;
      } else if (c.phase == Phase::draining) {
        rank = 4;
      } else if (c.phase == Phase::head) {
        rank = 3;
      } else if (c.phase == Phase::body) {
        rank = 2;
      } else if (c.phase == Phase::writing) {
        rank = 1;
      }
      // Rank 0 is left for the handling phase, where a worker is already busy with the request.
      if (rank == 0) continue;
      if (victim == nullptr || rank > victim_rank || (rank == victim_rank && c.since < victim->since)) {
        victim = &c;
        victim_rank = rank;
      }
    }
    if (victim == nullptr) return false;
    close(*victim);
    return true;
  }

  void fresh_parser(Connection& c) const {
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    // The body's limit is set once on_head has seen the header.
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Releases the descriptor at once but leaves the map entry to sweep(), since callers may be
  // iterating over the map or still hold the reference. The early return keeps `live_` from being
  // lowered twice.
  void close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    c.fd.reset();
    --live_;
  }

  void sweep() {
    std::erase_if(connections_, [](const auto& entry) { return entry.second->closed; });
  }

  void expire(rt::Clock::time_point now) {
    for (auto& [id, connection] : connections_) {
      // A connection whose handler is still at work waits for its answer; the others' time is up.
      if (!connection->closed && connection->phase != Phase::handling && connection->deadline.passed(now)) {
        close(*connection);
      }
    }
  }

  // Writing comes first, because a finished answer can change the phase, and the reading below
  // depends on the new one.
  void on_ready(Connection& c, short revents) {
    if ((revents & POLLNVAL) != 0) return close(c);
    if (!c.out.empty() && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      if (!flush(c)) return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    if (c.phase == Phase::draining) {
      drain(c);
      return;
    }
    // The flush above may have started a request that was already buffered, which puts the
    // connection into handling; its input then waits.
    if (c.phase != Phase::head && c.phase != Phase::body) return;
    std::size_t taken = 0;
    // The amount is checked before each read, so a pass can exceed 64 KiB by less than one 16 KiB
    // chunk. What remains in the kernel is reported by the next poll.
    while (taken < kReadPerWake) {
      char chunk[kReadChunk];
      const ssize_t got = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
      if (got > 0) {
        c.pending.append(chunk, static_cast<std::size_t>(got));
        taken += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0) return close(c);
      // The peer may have closed only its sending side, so a request completed by the bytes
      // already read is still answered.
      c.peer_done = true;
      break;
    }
    advance(c);
    close_if_nothing_more_comes(c);
  }

  // After the peer's end of stream only requests it completed are answered.
  void close_if_nothing_more_comes(Connection& c) {
    if (c.peer_done && !c.closed && (c.phase == Phase::head || c.phase == Phase::body)) close(c);
  }

  // Reads and drops input after a refusal so that closing does not reset the connection before the
  // peer has read its answer. `drained` adds up over several calls; an empty socket returns to the
  // poll, where the deadline set in answered() still applies.
  void drain(Connection& c) {
    for (;;) {
      char sink[kReadChunk];
      const ssize_t got = ::recv(c.fd.get(), sink, sizeof sink, 0);
      if (got > 0) {
        c.drained += static_cast<std::size_t>(got);
        if (c.drained >= kDrainLimit) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;
    }
    close(c);
  }

  // Feeds what is buffered to the parser; false when it needs more bytes.
  static bool feed(Connection& c, boost::beast::error_code& ec) {
    Parser& parser = *c.parser;
    while (!c.pending.empty()) {
      // Remembered so that feed() stops right when the header becomes complete; on_header() can
      // then judge the request before any of its body is parsed.
      const bool header_was_done = parser.is_header_done();
      const std::size_t used = parser.put(boost::asio::const_buffer(c.pending.data(), c.pending.size()), ec);
      // Only the bytes the parser consumed are removed. An unfinished line stays and is offered
      // again with the next bytes, and the start of a following request stays for answered().
      c.pending.erase(0, used);
      if (ec == beast_http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
      if (parser.is_done() || (parser.is_header_done() && !header_was_done)) return true;
      // Without progress or an error the loop would offer the same bytes forever.
      if (used == 0) return false;
    }
    return false;
  }

  void advance(Connection& c) {
    boost::beast::error_code ec;
    if (c.phase == Phase::head) {
      if (!c.head_started && !c.pending.empty()) {
        c.head_started = true;
        // Set once at the first byte and not renewed by later ones, so a header sent in slow drips
        // still has to be whole within `header_timeout`.
        c.deadline = rt::Deadline::after(limits_.header_timeout);
      }
      if (!feed(c, ec)) return;
      if (ec) return parse_failure(c, ec);
      if (!c.parser->is_header_done()) return;
      if (!on_header(c)) return;
    }
    if (c.phase != Phase::body) return;
    // A request without a body is done as soon as its header is. Feeding it would either wait for
    // bytes that never come or hand this parser the next request.
    if (!c.parser->is_done()) {
      if (!feed(c, ec)) return;
      // Reached by chunked bodies, whose size is not known beforehand; a declared length over the
      // limit was already refused in on_header().
      if (ec == beast_http::error::body_limit) return respond(c, handler_->on_body_too_large(c.head), After::drain);
      if (ec) return parse_failure(c, ec);
      if (!c.parser->is_done()) return;
    }
    // Must be read before release(), which moves the message out of the parser.
    c.keep_alive = c.parser->get().keep_alive();
    ServerRequest request{std::move(c.head), c.parser->release().body()};
    c.phase = Phase::handling;
    // The handler may take as long as it needs; respond() sets a deadline again for sending the
    // answer.
    c.deadline = rt::Deadline::never();
    if (!workers_.submit({c.id, std::move(request)})) respond(c, handler_->on_busy(), After::close);
  }

  // The header is whole: true when its body is to be read.
  bool on_header(Connection& c) {
    const auto& message = c.parser->get();
    RequestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message)
      head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    if (const auto length = c.parser->content_length()) head.content_length = *length;
    // Set before any of the refusals below, so that a refused HEAD request gets no body either.
    c.head_only = message.method() == beast_http::verb::head;
    // Framing is checked before the handler sees the head, and the handler may refuse before the
    // size is looked at. Each refusal leaves the body unread, so the connection is drained and
    // closed rather than kept for another request.
    if (ambiguously_framed(head)) {
      respond(c, {400, {}, {}}, After::drain);
      return false;
    }
    if (auto early = handler_->on_head(head)) {
      respond(c, *early, After::drain);
      return false;
    }
    // A body of exactly the limit is accepted.
    if (head.content_length && *head.content_length > limits_.body_limit) {
      respond(c, handler_->on_body_too_large(head), After::drain);
      return false;
    }
    c.parser->body_limit(limits_.body_limit);
    if (const std::string* expect = head.header("Expect"); expect && text::ascii_iequals(*expect, "100-continue")) {
      // Sent only after every check has passed, so a client that holds its body back gets either
      // the refusal or the go-ahead.
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    c.head = std::move(head);
    c.phase = Phase::body;
    c.since = rt::Clock::now();
    c.deadline = rt::Deadline::after(limits_.request_timeout, c.since);
    // The phase is already body, so finishing this flush does not count as an answer sent. A false
    // result means the connection was closed.
    return c.out.empty() || flush(c);
  }

  void parse_failure(Connection& c, const boost::beast::error_code& ec) {
    // 431 tells the peer that its header was too large; any other syntax error, in the header or
    // in a chunked body, gives 400.
    respond(c, {ec == beast_http::error::header_limit ? 431 : 400, {}, {}}, After::drain);
  }

  // The answer is appended because part of a "100 Continue" may still be unsent. The phase has to
  // be set before flush(), which calls answered() only while writing. On return the connection may
  // be closed or already in its next request, so callers must not assume it is still writing.
  void respond(Connection& c, const ServerResponse& response, After after) {
    c.out += serialize(response, c.head_only, after != After::keep);
    c.after = after;
    c.phase = Phase::writing;
    c.since = rt::Clock::now();
    c.deadline = rt::Deadline::after(limits_.request_timeout, c.since);
    (void)flush(c);
  }

  // Sends what it can; false when the connection closed.
  bool flush(Connection& c) {
    // A full socket buffer counts as success: the rest stays in `out` and POLLOUT brings the
    // connection back here. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
    // SIGPIPE.
    while (!c.out.empty()) {
      const ssize_t sent = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        c.out.erase(0, static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      close(c);
      return false;
    }
    if (c.phase == Phase::writing) answered(c);
    return !c.closed;
  }

  void answered(Connection& c) {
    const auto now = rt::Clock::now();
    if (c.after == After::drain) {
      ::shutdown(c.fd.get(), SHUT_WR);
      // The sending side is shut first, so the peer sees the end of the answer while its remaining
      // input is still being read.
      c.phase = Phase::draining;
      c.since = now;
      c.deadline = rt::Deadline::after(kDrainTime, now);
      return;
    }
    // Shutdown may have begun after this answer was marked to keep the connection.
    if (c.after == After::close || shutting_down_) return close(c);
    // Kept alive: the next request, which may be buffered already.
    c.phase = Phase::head;
    c.served_before = true;
    c.head_started = false;
    c.head = {};
    c.head_only = false;
    fresh_parser(c);
    c.since = now;
    c.deadline = rt::Deadline::after(limits_.idle_timeout, now);
    // These bytes have already left the kernel, so no poll would report them; the buffered request
    // has to be started from here.
    if (!c.pending.empty()) advance(c);
    close_if_nothing_more_comes(c);
  }

  Listener* listener_;
  std::shared_ptr<Handler> handler_;
  ServerLimits limits_;
  rt::Interrupt interrupt_;
  platform::UniqueFd notifier_;
  std::mutex completions_mutex_;
  // Guarded by `completions_mutex_`; the members below it belong to the polling thread.
  std::vector<Completion> completions_;
  // Held by pointer so that a connection keeps its address when the map grows.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::size_t live_ = 0;
  std::uint64_t next_id_ = 0;
  bool shutting_down_ = false;
  rt::Deadline grace_end_ = rt::Deadline::never();
  // Starts at the clock's epoch, which has long passed, so a reactor with a listener accepts from
  // its first pass.
  rt::Deadline accept_pause_ = rt::Deadline::at(rt::Clock::time_point{});
  // Last: its destructor joins the workers, whose answers reach the members above.
  Workers workers_;
};

}  // namespace

void serve_connection(platform::UniqueFd fd, std::shared_ptr<Handler> handler, const ServerLimits& limits,
                      std::stop_token stop) {
  // The reactor's read and write loops run until the socket would block, so a blocking descriptor
  // would stall them. If the mode cannot be set, the function returns and the descriptor is closed
  // with its owner.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  Reactor reactor(nullptr, std::move(handler), limits, std::move(stop));
  // Must come before run(), which returns at once when it has neither a listener nor a connection.
  reactor.adopt(std::move(fd));
  (void)reactor.run();
}

// The text is tried as an IPv4 literal, then as IPv6; inet_pton() gives 1 only for a valid one.
// Names are not looked up, so a host name gives `invalid_input`.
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
  // Keeps an IPv6 wildcard socket from taking IPv4 connections as well, whatever the system's
  // default is.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return VelmoraError::io_last();
  if (::listen(fd.get(), 128) != 0) return VelmoraError::io_last();
  // With port 0 the kernel picks a free one, so the real port is read back from the socket.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return VelmoraError::io_last();
  const std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                               : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Listener(std::move(fd), port);
}

Status serve(Listener listener, std::shared_ptr<Handler> handler, ServerLimits limits, std::stop_token stop) {
  // The reactor keeps a pointer to the listener, which as a parameter outlives this local.
  Reactor reactor(&listener, std::move(handler), limits, std::move(stop));
  return reactor.run();
}

struct RunningServer::State {
  std::stop_source stop;
  std::optional<rt::Task> task;
};

Result<RunningServer> RunningServer::start(const Endpoint& endpoint, std::shared_ptr<Handler> handler,
                                           ServerLimits limits) {
  // Binding happens on the caller's thread, so a port in use is reported by start() itself. Once
  // start() has returned, peers can connect even if the new thread is not polling yet: the kernel
  // queues them.
  Listener listener = TRY(Listener::bind(endpoint));
  // Read before the listener is moved into the task below.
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
  // A moved-from object has no state and nothing to stop. Otherwise the destructor blocks until
  // the server thread has ended, which can take the shutdown grace and the time of handlers still
  // running.
  if (state_ && state_->task) {
    state_->task->request_stop();
    state_->task->join();
  }
}

std::string RunningServer::origin() const {
  // A colon marks an IPv6 literal, which needs brackets in a URL so that its own colons are not
  // taken for the one before the port.
  if (ip_.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", ip_, port_);
  return fmt::format("http://{}:{}", ip_, port_);
}

}  // namespace velmora::http
