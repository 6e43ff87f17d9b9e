#pragma once
// The resident memory of a bound broker compiler, asked of the project's build broker: the probe
// and its answer, the checks both ends share, and the client. An answer counts only when the
// broker's durable fence, the broker and compiler instances and the socket endpoint stayed the
// same from before the request until after the answer; anything else is no value, and admission
// then reserves the compiler's whole outstanding claim.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_memory/active_compiler_memory_target.hpp"
#include "jps_state/broker_fence.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps::active_resident_memory {

// The probe. Travels as a compact JSON object with exactly these keys, in this order.
struct Request {
  std::string nonce;  // a fresh version-4 UUID
  ActiveCompilerMemoryTarget target;
  std::string generation;  // the fence's generation fingerprint
  std::string session;     // the fence's session id
  friend bool operator==(const Request&, const Request&) = default;

  // Only while a Build request of this generation and session was confirmed delivered to this
  // very compiler of this very broker.
  bool matches_fence(const DurableBrokerFence& fence) const;
};

// The answer: the probe as the broker received it and the compiler's resident bytes, null when
// the broker has none (a missing key reads as null).
struct Response {
  Request request;
  std::optional<std::uint64_t> resident_bytes;
  friend bool operator==(const Response&, const Response&) = default;
};

// Compact JSON objects; the decoders refuse a missing, repeated or unknown key.
std::string encode_request(const Request& request);
Result<Request> decode_request(std::string_view text);
std::string encode_response(const Response& response);
Result<Response> decode_response(std::string_view text);

}  // namespace velmora::headless_jps::active_resident_memory

namespace velmora::headless_jps::active_resident_memory::native {

// The broker's attested resident bytes of the target's compiler, or none. Bounded by the earlier
// of `deadline` and 200 ms after the call; reports nothing and never retries. The broker's paths
// are the effective account's unless `account_home` names another home.
std::optional<std::uint64_t> observe(const ActiveCompilerMemoryTarget& target, rt::Clock::time_point deadline,
                                     const std::optional<std::filesystem::path>& account_home = std::nullopt);

// The bounds of one probe exchange: the request line and everything read back.
inline constexpr std::size_t kExchangeByteLimit = 32768;

// One connected, non-blocking, close-on-exec Unix stream socket to `socket_path` (at most 103
// bytes, no NUL), or none once the deadline passes. A full listen backlog is retried until then.
std::optional<platform::UniqueFd> connect_before(std::string_view socket_path, rt::Clock::time_point deadline);

// Writes the whole request (1 to 32768 bytes, its line feed included) and reads exactly one line
// back within 32768 bytes in all; the line without its line feed, or none on a time-out, an
// error, the peer's end before a line feed, or any byte after it.
std::optional<std::string> exchange_before(int fd, std::string_view request, rt::Clock::time_point deadline);

// Whether the descriptor became ready for `events` before the deadline; an error or invalid
// descriptor is not ready, a hang-up alone is.
bool wait_socket(int fd, short events, rt::Clock::time_point deadline);

}  // namespace velmora::headless_jps::active_resident_memory::native
