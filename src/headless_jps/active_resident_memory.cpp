/*
 * Talks to a Unix stream socket under a deadline: connect_before yields a non-blocking descriptor,
 * exchange_before sends a request on it and reads one line back, and both turn to wait_socket when
 * the kernel has nothing ready. The deadline is a fixed instant, not a length of time, so retries
 * do not extend it. Time-outs and errors give the same empty result. The observe function uses
 * none of this and has no value to give.
 */
#include "headless_jps/active_resident_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "platform/unix_socket_address.hpp"

namespace velmora::headless_jps::active_resident_memory::native {
namespace {

constexpr std::size_t kReadChunk = 512;
constexpr std::int64_t kLargestPollMillis = 2'147'483'646;

bool before(rt::Clock::time_point deadline) { return rt::Clock::now() < deadline; }

}  // namespace

std::optional<std::uint64_t> observe(const build_memory_admission::ActiveCompilerMemoryTarget&, rt::Clock::time_point) {
  return std::nullopt;
}

bool wait_socket(int fd, short events, rt::Clock::time_point deadline) {
  for (;;) {
    const auto remaining = deadline - rt::Clock::now();
    if (remaining <= rt::Clock::duration::zero()) return false;
    // The cast drops fractions, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead of
    // returning at once on 0. The cap leaves room for that 1, so the sum is at most 2147483647 and
    // still fits poll's int.
    const std::int64_t millis =
        std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count(),
                               kLargestPollMillis) +
        1;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(millis));
    // Readiness seen only after the deadline counts as a time-out, so the clock is read before the
    // result of poll.
    if (!before(deadline)) return false;
    if (rc > 0) return (entry.revents & (POLLERR | POLLNVAL)) == 0;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::optional<platform::UniqueFd> connect_before(std::string_view socket_path, rt::Clock::time_point deadline) {
  if (!before(deadline)) return std::nullopt;
  if (socket_path.size() > platform::kUnixSocketPathLimit || socket_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto address = platform::unix_socket_address(std::string(socket_path));
  if (!address) return std::nullopt;
  // Writes go out with MSG_NOSIGNAL, Linux's stand-in for SO_NOSIGPIPE.
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  for (;;) {
    if (::connect(fd.get(), address->get(), address->length) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A full listen backlog: a Unix socket does not queue the attempt, so try again shortly.
      if (!before(deadline)) return std::nullopt;
      // The pause is cut to the time left, so the last retry does not sleep a full millisecond
      // past the deadline.
      std::this_thread::sleep_for(
          std::min<rt::Clock::duration>(std::chrono::milliseconds(1), deadline - rt::Clock::now()));
      continue;
    }
    if (errno != EINPROGRESS || !wait_socket(fd.get(), POLLOUT, deadline)) return std::nullopt;
    int pending = 0;
    socklen_t length = sizeof pending;
    // Becoming writable only means the attempt has ended; SO_ERROR tells whether it succeeded,
    // with 0 for a connected socket.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || length != sizeof pending ||
        pending != 0) {
      return std::nullopt;
    }
    break;
  }
  if (!before(deadline)) return std::nullopt;
  return fd;
}

// The descriptor has to be non-blocking, or send and read could wait past the deadline. The
// request must already carry its line feed, as none is added here.
std::optional<std::string> exchange_before(int fd, std::string_view request, rt::Clock::time_point deadline) {
  if (request.empty() || request.size() > kExchangeByteLimit) return std::nullopt;
  while (!request.empty()) {
    if (!before(deadline)) return std::nullopt;
    const ssize_t written = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (written > 0) {
      // A send may take only part of the request; the loop goes on with the rest.
      request.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return std::nullopt;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_socket(fd, POLLOUT, deadline)) return std::nullopt;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  std::string received;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    if (!before(deadline)) return std::nullopt;
    // Once 32768 bytes have arrived without a line feed, the room is 0 and the exchange fails.
    // Reading with that size would return 0 and look like the peer's end.
    const std::size_t room = std::min(chunk.size(), kExchangeByteLimit - received.size());
    if (room == 0) return std::nullopt;
    const ssize_t got = ::read(fd, chunk.data(), room);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_socket(fd, POLLIN, deadline)) return std::nullopt;
      } else if (errno != EINTR) {
        return std::nullopt;
      }
      continue;
    }
    if (got == 0) return std::nullopt;
    received.append(chunk.data(), static_cast<std::size_t>(got));
    const auto line_feed = received.find('\n');
    if (line_feed == std::string::npos) continue;
    // The line feed must be the last byte received: "ok\n" gives "ok", while "ok\nx" gives
    // nothing.
    if (line_feed + 1 != received.size() || !before(deadline)) return std::nullopt;
    received.pop_back();
    return received;
  }
}

}  // namespace velmora::headless_jps::active_resident_memory::native
