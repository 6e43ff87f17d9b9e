/*
 * Turns one binary event packet into the tab-separated text record of the same event. A packet
 * without the magic prefix is answered with NotCompact, which is not an error; after that, a
 * failed check ends in an error and no partial record. Sizes are checked before fixed offsets are
 * read, then nonce, session and generation are compared with the expected ones, and only then are
 * the numbers, phase and path decoded. Nothing is remembered between packets.
 */
#include "jps_watch/compact_event_transport.hpp"

#include <fmt/format.h>

#include <cstring>

#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps::compact_event_transport {

namespace {

constexpr std::uint64_t kMaxPositive = (std::uint64_t{1} << 63) - 1;
// Indexed by the packet's kind byte, 0 to 3, so the order is part of the packet format. The two
// preload names must stay at 2 and 3, because expand_event tells preload events by the bit of
// value 2.
constexpr std::array<std::string_view, 4> kKindNames = {"MARK_REL", "IGNORE_REL", "PRELOAD_MARK_REL",
                                                        "PRELOAD_IGNORE_REL"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits of either case into bytes; false for anything else.
bool decode_hex(std::string_view text, unsigned char* out, std::size_t bytes) {
  if (text.size() != bytes * 2) return false;
  for (std::size_t i = 0; i < bytes; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// Does no bounds check: the caller must have made sure that offset + width lies inside the packet.
// The cast keeps bytes from 0x80 up from being sign-extended; the bytes 01 02 give 258.
std::uint64_t big_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Length without padding: 4 bytes give 4 + 2 = 6 characters, 5 bytes give 4 + 3 = 7.
std::size_t base64url_length(std::size_t bytes) {
  const std::size_t remainder = bytes % 3;
  return bytes / 3 * 4 + (remainder == 0 ? 0 : remainder + 1);
}

VelmoraError packet_failure(std::string_view text) { return VelmoraError::message(std::string(text)); }

}  // namespace

Result<std::array<unsigned char, 16>> decode_uuid(std::string_view text) {
  std::array<unsigned char, 16> out{};
  const auto invalid = [] { return packet_failure("BuildMain compact event expected UUID is invalid"); };
  if (text.size() != 36) return invalid();
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return invalid();
    if (dash) continue;
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return invalid();
    digits.push_back(text[i]);
  }
  // Cannot fail here: 36 characters less 4 dashes leave 32 checked digits, exactly the 16 bytes
  // asked for.
  decode_hex(digits, out.data(), out.size());
  return out;
}

Result<Expansion> expand_event(std::string_view packet, std::string_view expected_nonce,
                               std::string_view expected_session, std::string_view expected_generation) {
  if (packet.size() < 4 || packet.substr(0, 4) != "VLBE") return Expansion{NotCompact{}};
  if (packet.size() < kHeaderBytes || packet.size() > kPacketBound || static_cast<unsigned char>(packet[4]) != 1) {
    return packet_failure("BuildMain compact event header/version is invalid");
  }
  const auto kind = static_cast<unsigned char>(packet[5]);
  if (kind > 3) return packet_failure("BuildMain compact event kind is invalid");
  const bool preload = (kind & 2) != 0;
  // The size check above guarantees just 110 bytes, while the phase takes another 16.
  if (preload && packet.size() < kPreloadHeaderBytes) {
    return packet_failure("BuildMain compact preload event is truncated");
  }
  unsigned char nonce[32];
  unsigned char generation[32];
  if (!decode_hex(expected_nonce, nonce, sizeof nonce)) {
    return packet_failure("BuildMain compact event expected nonce is invalid");
  }
  if (!decode_hex(expected_generation, generation, sizeof generation)) {
    return packet_failure("BuildMain compact event expected generation is invalid");
  }
  const auto session = TRY(decode_uuid(expected_session));
  if (std::memcmp(packet.data() + 6, nonce, 32) != 0 || std::memcmp(packet.data() + 38, session.data(), 16) != 0 ||
      std::memcmp(packet.data() + 54, generation, 32) != 0) {
    return packet_failure("BuildMain compact event identity is invalid");
  }
  const std::uint64_t pid = big_endian(packet, 86, 4);
  const std::uint64_t sequence = big_endian(packet, 90, 8);
  const std::uint64_t event_id = big_endian(packet, 98, 8);
  const auto flags = static_cast<std::uint32_t>(big_endian(packet, 106, 4));
  // The upper limit keeps sequence and event id within a signed 64-bit integer.
  if (pid < 2 || sequence < 1 || sequence > kMaxPositive || event_id < 1 || event_id > kMaxPositive) {
    return packet_failure("BuildMain compact event PID/sequence/id is invalid");
  }
  std::string phase;
  if (preload) {
    const auto hex = [&](std::size_t from, std::size_t to) {
      std::string out;
      for (std::size_t i = from; i < to; ++i) out += fmt::format("{:02x}", static_cast<unsigned char>(packet[110 + i]));
      return out;
    };
    // The tab is part of the phase text, so an ordinary event gets no empty field between its kind
    // and its event id.
    phase = fmt::format("{}-{}-{}-{}-{}\t", hex(0, 4), hex(4, 6), hex(6, 8), hex(8, 10), hex(10, 16));
  }
  const std::string_view path = packet.substr(preload ? kPreloadHeaderBytes : kHeaderBytes);
  if (!text::is_valid_utf8(path)) return packet_failure("BuildMain compact event path is not UTF-8");
  std::string record =
      fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}{}\t{:x}\t", kProtocolVersion, expected_nonce, expected_session,
                  expected_generation, pid, sequence, kKindNames[kind], phase, event_id, flags);
  // Worked out before encoding, because base64url lengthens the path by a third: a 60,000-byte
  // path fits in a packet but would need 80,000 characters, so it is refused.
  if (record.size() + base64url_length(path.size()) >= 65'536) {
    return packet_failure("BuildMain compact event expansion exceeds packet bound");
  }
  record += text::base64url_encode(path);
  return Expansion{std::move(record)};
}

}  // namespace velmora::headless_jps::compact_event_transport
