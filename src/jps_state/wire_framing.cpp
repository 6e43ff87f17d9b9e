/*
 * Carries single newline-ended lines over a descriptor, both ways, under size and time limits.
 * Both public readers run the same loop and differ in the callable that waits before a read; the
 * loop takes its chunks from the reader's buffer through the access struct. Responses are encoded
 * first, then sent by alternating poll and non-blocking send against one absolute deadline. Write
 * failures stay typed until the Status wrapper flattens them to text.
 */
#include "jps_state/wire_framing.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "jps_records/build_transcript.hpp"
#include "jps_state/private_files.hpp"

namespace velmora::headless_jps {

using Clock = std::chrono::steady_clock;

struct WireLineReaderAccess {
  // Refills the buffer when empty; `wait` runs before each read and may refuse it.
  template <class Wait>
  static Result<std::string_view> available(WireLineReader& reader, std::string_view label, Wait&& wait) {
    // Equal positions mean that the buffered bytes are used up, so a refill can overwrite the
    // buffer from its start without moving anything.
    if (reader.begin_ == reader.end_) {
      TRY(wait());
      const ssize_t got = ::read(reader.fd_, reader.buffer_.data(), reader.buffer_.size());
      if (got < 0) return VelmoraError::message(fmt::format("cannot read {}: {}", label, os_error_text(errno)));
      // At end of stream `got` is 0, both positions become 0 and the view below is empty;
      // read_line takes that empty view as the end of input.
      reader.begin_ = 0;
      reader.end_ = static_cast<std::size_t>(got);
    }
    return std::string_view(reader.buffer_.data() + reader.begin_, reader.end_ - reader.begin_);
  }
  // `n` must not exceed the size of the view that available just returned; nothing checks it here.
  static void consume(WireLineReader& reader, std::size_t n) { reader.begin_ += n; }
};

namespace {

// Clamps at the maximum instead of wrapping, so an enormous sum still compares as over the bound.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The bound counts the newline: with a bound of 10, nine characters and a newline pass, while ten
// characters without one fail. Bytes behind the newline stay in the reader's buffer.
template <class Wait>
Result<std::string> read_line(WireLineReader& reader, std::size_t bound, std::string_view label, Wait&& wait) {
  std::string line;
  // Capped so that a bound in the megabytes does not allocate that much before data has arrived.
  line.reserve(std::min<std::size_t>(bound, 8192));
  for (;;) {
    const std::string_view chunk = TRY(WireLineReaderAccess::available(reader, label, wait));
    if (chunk.empty()) {
      return VelmoraError::message(line.empty() ? fmt::format("{} is empty", label)
                                                : fmt::format("{} ended before its newline delimiter", label));
    }
    const std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      if (saturating_add(line.size(), newline + 1) > bound) {
        return VelmoraError::message(fmt::format("{} exceeds its safety bound", label));
      }
      line.append(chunk.substr(0, newline + 1));
      WireLineReaderAccess::consume(reader, newline + 1);
      return line;
    }
    // `>=` because the newline still needs one byte: a line that already fills the bound cannot
    // end within it.
    if (saturating_add(line.size(), chunk.size()) >= bound) {
      return VelmoraError::message(fmt::format("{} exceeds its safety bound", label));
    }
    line.append(chunk);
    WireLineReaderAccess::consume(reader, chunk.size());
  }
}

// Uses the clock's maximum as the mark for no deadline, for negative limits and for those too
// large to add. The comparison comes before the addition so that the sum cannot overflow.
Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit.count() < 0 || limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Rounds up, so 0.4 ms left becomes 1 and poll does not report a time-out early. A passed deadline
// gives 0, a check without waiting; no deadline gives -1, poll's endless wait.
int poll_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Completed and Cancelled keep their reason as it is, and Unavailable keeps its stdout text; the
// remaining kinds have both texts cut.
void shorten_outcome(HeadlessJpsBuildOutcome& outcome) {
  using Kind = HeadlessJpsBuildOutcome::Kind;
  if (outcome.kind != Kind::Completed && outcome.kind != Kind::Cancelled) {
    truncate_broker_build_diagnostic(outcome.reason);
  }
  if (outcome.kind != Kind::Unavailable) truncate_broker_build_diagnostic(outcome.stdout_text);
}

}  // namespace

Result<std::string> read_bounded_wire_line_before(WireLineReader& reader, std::size_t bound, std::string_view label,
                                                  std::chrono::nanoseconds limit) {
  // Fixed once for the whole line, so a peer that sends one byte at a time gets no extra time per
  // read.
  const Clock::time_point deadline = deadline_after(limit);
  const std::string timed_out = fmt::format("timed out while reading {}", label);
  return read_line(reader, bound, label, [&]() -> Status {
    for (;;) {
      pollfd fd{reader.fd(), POLLIN, 0};
      const int ready = ::poll(&fd, 1, poll_ms(deadline));
      // A positive result also covers hang-up and error events; the read that follows then reports
      // the end or the failure.
      if (ready > 0) return ok();
      if (ready == 0) return VelmoraError::message(timed_out);
      // An interrupted poll goes round again with the remaining time computed afresh.
      if (errno != EINTR) return VelmoraError::message(fmt::format("cannot read {}: {}", label, os_error_text(errno)));
    }
  });
}

Result<std::string> read_bounded_wire_line_sync(WireLineReader& reader, std::size_t bound, std::string_view label) {
  return read_line(reader, bound, label, []() -> Status { return ok(); });
}

// An Encode failure returns its detail without a prefix; Io leaves the switch to get the common
// prefix.
std::string BrokerWireResponseWriteError::text() const {
  switch (kind) {
    case Case::Encode:
      return detail;
    case Case::ExceedsBound:
      return "broker response exceeds the safety bound";
    case Case::TimedOut:
      return "timed out while writing broker response";
    case Case::Io:
      break;
  }
  return "cannot write broker response: " + detail;
}

std::variant<std::string, BrokerWireResponseWriteError> encode_broker_wire_response(
    const BrokerWireResponse& response) {
  using Error = BrokerWireResponseWriteError;
  auto text = encode_broker_wire_response_json(response);
  if (!text) return Error{Error::Case::Encode, text.error().text()};
  // Text of exactly the bound is already too long, because the newline is appended later: bound
  // minus one byte of JSON makes a full line.
  if (text->size() >= kResponseLineBound) {
    // Shortening works on a copy, so the caller's response keeps its full texts. A body other than
    // Build is encoded again unshortened.
    BrokerWireResponse copy = response;
    if (auto* build = std::get_if<BrokerWireResponse::Build>(&copy.body)) shorten_outcome(build->outcome);
    text = encode_broker_wire_response_json(copy);
    if (!text) return Error{Error::Case::Encode, text.error().text()};
    if (text->size() >= kResponseLineBound) return Error{Error::Case::ExceedsBound, {}};
  }
  text->push_back('\n');
  return std::move(*text);
}

// `error_number` is set only when the result is io. Part of the bytes may have gone out before a
// failure or time-out, so the peer can be left with an incomplete line.
WriteAllFailure write_all_before(int fd, std::string_view bytes, Clock::time_point deadline, int& error_number) {
  while (!bytes.empty()) {
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, poll_ms(deadline));
    if (ready == 0) return WriteAllFailure::timed_out;
    if (ready < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return WriteAllFailure::io;
    }
    // Poll's answer can be out of date by now; MSG_DONTWAIT turns a would-be block into EAGAIN,
    // which returns to poll and its deadline. MSG_NOSIGNAL makes a closed peer an EPIPE error
    // instead of a signal.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_number = errno;
      return WriteAllFailure::io;
    }
    // The view is not empty here, so zero means no progress; it is reported as a broken pipe
    // instead of looping on.
    if (sent == 0) {
      error_number = EPIPE;
      return WriteAllFailure::io;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return WriteAllFailure::none;
}

std::optional<BrokerWireResponseWriteError> write_wire_response_preserving_error(int fd,
                                                                                 const BrokerWireResponse& response) {
  using Error = BrokerWireResponseWriteError;
  auto line = encode_broker_wire_response(response);
  if (auto* failed = std::get_if<Error>(&line)) return std::move(*failed);
  int error_number = 0;
  // The write limit starts after encoding, so a slow encode does not use up sending time.
  switch (write_all_before(fd, std::get<std::string>(line), Clock::now() + kWireWriteLimit, error_number)) {
    case WriteAllFailure::none:
      return std::nullopt;
    case WriteAllFailure::timed_out:
      return Error{Error::Case::TimedOut, {}};
    case WriteAllFailure::io:
      break;
  }
  return Error{Error::Case::Io, os_error_text(error_number)};
}

Status write_wire_response(int fd, const BrokerWireResponse& response) {
  if (auto failed = write_wire_response_preserving_error(fd, response)) return VelmoraError::message(failed->text());
  return ok();
}

Result<std::string> encode_broker_request_line(const BrokerWireRequest& request) {
  auto text = encode_broker_wire_request(request);
  if (!text) return VelmoraError::message("cannot encode broker request: " + text.error().text());
  // Same rule as for responses: the newline needs the last byte of the bound.
  if (text->size() >= kRequestLineBound) return VelmoraError::message("broker request exceeds the safety bound");
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace velmora::headless_jps
