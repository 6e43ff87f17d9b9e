#pragma once
// The resident memory of a bound broker compiler, asked of the project's build broker.
//
// The broker does not answer resident-memory probes yet, so `observe` answers nothing: admission
// then gives the compiler no resident credit and reserves its whole outstanding claim, which
// is the conservative reading. The socket steps of a probe, each bounded by its deadline, are
// below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {
struct ActiveCompilerMemoryTarget;
}  // namespace velmora::build_memory_admission

namespace velmora::headless_jps::active_resident_memory::native {

// Bounded by the earlier of `deadline` and 200 ms after the call.
std::optional<std::uint64_t> observe(const build_memory_admission::ActiveCompilerMemoryTarget& target,
                                     rt::Clock::time_point deadline);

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
