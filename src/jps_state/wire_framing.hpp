#pragma once
// Line framing of the broker socket: one compact JSON object and a newline each way per
// connection. The bounded reader (time-limited, or blocking under the stream's own time-outs:
// one body), the response encoder with its 4 MiB cap and diagnostic shortening, the response
// writer with its typed failure, and the client's request-line rule.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "jps_records/wire_messages.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t kRequestLineBound = 1'048'576;
inline constexpr std::size_t kResponseLineBound = 4'194'304;
inline constexpr std::chrono::seconds kWireWriteLimit{2};

// A buffered reader over one connection's read side, created for one line: bytes after the
// line stay in it and go with it.
class WireLineReader {
 public:
  explicit WireLineReader(int fd) noexcept : fd_(fd) {}
  int fd() const noexcept { return fd_; }

 private:
  friend struct WireLineReaderAccess;
  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The line with its newline, or the reader's failure text. The time-limited form waits in poll
// until `limit` after the call (an unrepresentable limit is none); the blocking form waits in
// read under the stream's receive time-out.
Result<std::string> read_bounded_wire_line_before(WireLineReader& reader, std::size_t bound, std::string_view label,
                                                  std::chrono::nanoseconds limit);
Result<std::string> read_bounded_wire_line_sync(WireLineReader& reader, std::size_t bound, std::string_view label);

struct BrokerWireResponseWriteError {
  enum class Case : std::uint8_t { Encode, ExceedsBound, TimedOut, Io };
  Case kind = Case::Io;
  std::string detail;  // the encoder's or the system's text
  std::string text() const;
};

// One response line, shortened once when a Build outcome's texts make it reach the bound.
std::variant<std::string, BrokerWireResponseWriteError> encode_broker_wire_response(const BrokerWireResponse& response);
// The whole line written within 2 seconds; nothing is written when encoding fails.
std::optional<BrokerWireResponseWriteError> write_wire_response_preserving_error(int fd,
                                                                                 const BrokerWireResponse& response);
Status write_wire_response(int fd, const BrokerWireResponse& response);

// The request line ("cannot encode broker request: {}", "broker request exceeds the safety bound").
Result<std::string> encode_broker_request_line(const BrokerWireRequest& request);
// Writes all of `bytes` before the deadline (poll + send without SIGPIPE): "timed out" or the errno.
enum class WriteAllFailure : std::uint8_t { none, timed_out, io };
WriteAllFailure write_all_before(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                                 int& error_number);

}  // namespace velmora::headless_jps
