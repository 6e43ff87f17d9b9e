#pragma once
// The builder's compact event packets: a fixed big-endian header that repeats the channel identity,
// then the event's project-relative path. The engine checks a packet against the identity it holds
// and expands it into the textual event record its reader handles like any other.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"

namespace velmora::headless_jps::compact_event_transport {

inline constexpr std::string_view kProtocolVersion = "buildmain-terminal-hook.v8";
inline constexpr std::size_t kHeaderBytes = 110;
inline constexpr std::size_t kPreloadHeaderBytes = 126;
inline constexpr std::size_t kPacketBound = 65'535;

struct NotCompact {};
using Expansion = std::variant<NotCompact, std::string>;

// NotCompact for a body that does not start with "VLBE"; else the record text or the first check
// that failed.
Result<Expansion> expand_event(std::string_view packet, std::string_view expected_nonce,
                               std::string_view expected_session, std::string_view expected_generation);

// A canonical lower-case 8-4-4-4-12 UUID as 16 bytes ("BuildMain compact event expected UUID is invalid").
Result<std::array<unsigned char, 16>> decode_uuid(std::string_view text);

}  // namespace velmora::headless_jps::compact_event_transport
