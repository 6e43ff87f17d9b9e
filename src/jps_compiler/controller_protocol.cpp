/*
 * Turns a controller's output bytes into queued lines and writes commands to its input pipe. A
 * detached thread splits what it reads at newlines and pushes each line, or a final error, into
 * the shared channel; the text can then be classified by recognisers that keep no state. The
 * writers run on the caller's thread with the descriptor passed in. Stage and commit share one
 * deadline-bounded write loop, while cancel makes a single attempt and reports failure instead of
 * waiting.
 */
#include "jps_compiler/controller_protocol.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "jps_state/owned_child_settlement.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace {

constexpr std::string_view kPrefix = "VLJPS\t";

// Refills the buffer only once it is used up, so one read may yield several lines and a long line
// may span many reads. Where the stream ends in an error, that item is pushed right before the
// return, so nothing follows it.
void run_reader(platform::UniqueFd output, const std::shared_ptr<ProtocolChannel>& channel) {
  std::array<char, 8192> buffer{};
  std::size_t start = 0;
  std::size_t end = 0;
  std::string line;
  bool more = true;
  while (more) {
    bool complete = false;
    while (!complete) {
      if (start == end) {
        const ssize_t n = ::read(output.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          channel->try_push(ProtocolError{fmt::format("JPS controller output failed: {}", std::strerror(errno))});
          return;
        }
        if (n == 0) {
          more = false;
          break;
        }
        start = 0;
        end = static_cast<std::size_t>(n);
      }
      const char* from = buffer.data() + start;
      const char* newline = static_cast<const char*>(std::memchr(from, '\n', end - start));
      // Counts the newline, so the limit does too: 1,048,575 bytes plus a newline pass, one byte
      // more fails.
      const std::size_t taken = newline ? static_cast<std::size_t>(newline - from) + 1 : end - start;
      if (line.size() + taken > kControllerLineLimit) {
        channel->try_push(ProtocolError{"JPS controller emitted an oversized line"});
        return;
      }
      line.append(from, taken);
      start += taken;
      complete = newline != nullptr;
    }
    // Output that ends without a newline still delivers its last piece as a line. A blank line is
    // delivered too, because complete is true for it.
    if (!complete && line.empty()) return;  // the end of the output
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!text::is_valid_utf8(line)) {
      channel->try_push(ProtocolError{"JPS controller emitted a non-UTF-8 protocol line"});
      return;
    }
    if (channel->try_push(ProtocolLine{std::exchange(line, {})}) != ProtocolChannel::Offer::queued) return;
  }
}

std::string errno_text(int error) { return std::strerror(error); }

// Writes everything within `limit`, in pieces a ready pipe takes without blocking.
Status write_all_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  while (written < bytes.size()) {
    // The time left is recomputed each round, so partial writes and interrupted calls do not
    // extend the limit. Less than one whole millisecond counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      const auto shown =
          limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000) : fmt::format("{} ms", limit.count());
      return VelmoraError::message(fmt::format("the JPS controller did not read it within {}", shown));
    }
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return VelmoraError::message(errno_text(errno));
    if (polled == 0) continue;
    if ((ready.revents & POLLOUT) == 0) return VelmoraError::message(errno_text(EPIPE));
    // A larger write could block on a blocking descriptor even after poll reported room, which
    // would defeat the deadline. With a PIPE_BUF of 4096, 10,000 bytes go out as 4096, 4096 and
    // 1808.
    const std::size_t piece = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data() + written, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return VelmoraError::message(errno_text(errno));
    written += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

void spawn_protocol_reader(platform::UniqueFd output, std::shared_ptr<ProtocolChannel> channel) {
  // run_reader takes the descriptor by value, so it is closed before the senders are. The shared
  // pointer keeps the channel alive for as long as the detached thread runs.
  std::thread([output = std::move(output), channel = std::move(channel)]() mutable {
    run_reader(std::move(output), channel);
    channel->close_senders();
  }).detach();
}

// Terminators must already be stripped, as run_reader does: READY with a trailing carriage return
// would be Other. A bare PORT prefix still counts as Port, so the number needs its own check.
ControllerLineKind recognize_controller_line(std::string_view line) {
  if (line == "VLJPS\tREADY") return ControllerLineKind::Ready;
  if (line == "VLJPS\tSTAGED") return ControllerLineKind::Staged;
  if (line == "VLJPS\tDELIVERED") return ControllerLineKind::Delivered;
  if (line.starts_with("VLJPS\tPORT\t")) return ControllerLineKind::Port;
  if (line.size() > 13 && line.starts_with("VLJPS\tFAILURE\t")) return ControllerLineKind::Failure;
  if (line.size() >= 17 && line.starts_with("VLJPS\tDIAGNOSTIC\t")) return ControllerLineKind::Diagnostic;
  if (line.size() >= 13 && line.starts_with("VLJPS\tRESULT\t")) return ControllerLineKind::Result;
  return ControllerLineKind::Other;
}

std::string_view controller_result_completion(std::string_view line) {
  constexpr std::string_view result = "VLJPS\tRESULT\t";
  return line.starts_with(result) ? line.substr(result.size()) : std::string_view{};
}

bool is_canceled_result(std::string_view line) { return line == "VLJPS\tRESULT\tCANCELED"; }

Status write_stage_payload(int input, std::string_view payload, std::chrono::milliseconds limit) {
  if (auto written = write_all_within(input, payload, limit); !written) {
    return VelmoraError::message("cannot stage JPS build request: " + written.error().text());
  }
  return ok();
}

Status write_commit(int input, std::chrono::milliseconds limit) {
  if (auto written = write_all_within(input, "COMMIT\n", limit); !written) {
    return VelmoraError::message("cannot commit staged JPS build request: " + written.error().text());
  }
  return ok();
}

Status send_cancel(int input) {
  const int flags = ::fcntl(input, F_GETFL);
  if (flags < 0) {
    return VelmoraError::message(
        fmt::format("cannot inspect JPS controller pipe flags before cancellation: {}", errno_text(errno)));
  }
  const bool changed = (flags & O_NONBLOCK) == 0;
  if (changed && ::fcntl(input, F_SETFL, flags | O_NONBLOCK) != 0) {
    return VelmoraError::message(
        fmt::format("cannot make JPS controller cancellation pipe nonblocking: {}", errno_text(errno)));
  }
  constexpr std::string_view command = "CANCEL\n";
  std::optional<std::string> failure;
  // Seven bytes fit within PIPE_BUF, so a pipe takes them whole or not at all; a full pipe gives
  // EAGAIN, which is reported, not retried. The failure is kept rather than returned so that the
  // flags are restored first.
  const ssize_t n = ::write(input, command.data(), command.size());
  if (n < 0) {
    failure = fmt::format("cannot cancel JPS build without blocking: {}", errno_text(errno));
  } else if (static_cast<std::size_t>(n) != command.size()) {
    failure = fmt::format("nonblocking JPS cancellation wrote an incomplete record ({}/{})", n, command.size());
  }
  if (changed && ::fcntl(input, F_SETFL, flags) != 0) {
    const std::string restore =
        fmt::format("cannot restore JPS controller pipe flags after cancellation: {}", errno_text(errno));
    return VelmoraError::message(failure ? combine_reason(*failure, restore) : restore);
  }
  if (failure) return VelmoraError::message(*failure);
  return ok();
}

}  // namespace velmora::headless_jps
