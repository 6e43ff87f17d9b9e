/*
 * Builds compact binary event packets byte by byte and checks what expand_event makes of them: a
 * tab-separated text record, a NotCompact marker for input in another format, or a named error.
 * Packet::bytes lays the fields out in wire order, and expand folds the three outcomes into one
 * string that a test can compare directly. The refusal tests spoil one part of a packet at a time,
 * because only one error comes back and another fault could hide the one under test.
 */
#include "jps_watch/compact_event_transport.hpp"

#include <gtest/gtest.h>

#include "text/base64url.hpp"

namespace velmora::headless_jps::compact_event_transport {
namespace {

const std::string kNonce(64, 'a');
const std::string kSession = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string kGeneration = std::string(32, '1') + std::string(32, 'f');

// Writes big-endian, highest byte first: 4242 in four bytes gives 00 00 10 92. Bits above the
// given width are dropped silently.
void put(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Needs an even count of hex digits without separators. A UUID has to lose its dashes first: the
// pair "-4" would parse as minus four and raise no error.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Packet {
  unsigned kind = 0;
  std::uint64_t pid = 4242;
  std::uint64_t sequence = 7;
  std::uint64_t event_id = 99;
  std::uint32_t flags = 0x10400;
  std::string phase;  // 16 bytes for preload kinds
  std::string path = "out/A.class";

  // The fixed header is 110 bytes: magic 4, version 1, kind 1, nonce 32, session 16, generation
  // 32, PID 4, sequence 8, event id 8 and flags 4. Phase and path follow without length fields, so
  // the path runs to the end of the packet.
  std::string bytes() const {
    std::string out = "VLBE";
    out.push_back(1);
    out.push_back(static_cast<char>(kind));
    out += hex_bytes(kNonce);
    std::string session = kSession;
    std::erase(session, '-');
    out += hex_bytes(session);
    out += hex_bytes(kGeneration);
    put(out, pid, 4);
    put(out, sequence, 8);
    put(out, event_id, 8);
    put(out, flags, 4);
    return out + phase + path;
  }
};

std::string expand(const std::string& packet, const std::string& session = kSession) {
  auto expanded = expand_event(packet, kNonce, session, kGeneration);
  if (!expanded) return "error: " + expanded.error().text();
  if (std::holds_alternative<NotCompact>(*expanded)) return "not compact";
  return std::get<std::string>(*expanded);
}

TEST(HeadlessJpsCompactEvents, ExpandsToTheTextualRecord) {
  const std::string prefix =
      "buildmain-terminal-hook.v8\t" + kNonce + "\t" + kSession + "\t" + kGeneration + "\t4242\t7\t";
  EXPECT_EQ(expand(Packet{}.bytes()), prefix + "MARK_REL\t99\t10400\t" + text::base64url_encode("out/A.class"));
  Packet root;
  root.kind = 1;
  root.path = "";
  EXPECT_EQ(expand(root.bytes()), prefix + "IGNORE_REL\t99\t10400\t");
  Packet preload;
  preload.kind = 2;
  for (int i = 0; i < 16; ++i) preload.phase.push_back(static_cast<char>(i));
  EXPECT_EQ(expand(preload.bytes()), prefix + "PRELOAD_MARK_REL\t00010203-0405-0607-0809-0a0b0c0d0e0f\t99\t10400\t" +
                                         text::base64url_encode("out/A.class"));
  // Either case of the expected nonce and generation is accepted and echoed as held.
  auto upper = expand_event(Packet{}.bytes(), std::string(64, 'A'), kSession, kGeneration);
  ASSERT_TRUE(upper);
  EXPECT_NE(std::get<std::string>(*upper).find(std::string(64, 'A')), std::string::npos);
}

TEST(HeadlessJpsCompactEvents, RefusesMalformedPackets) {
  EXPECT_EQ(expand("VLB"), "not compact");
  EXPECT_EQ(expand("HELLO\tx"), "not compact");
  const std::string full = Packet{}.bytes();
  // One byte short of the 110-byte header.
  EXPECT_EQ(expand(full.substr(0, 109)), "error: BuildMain compact event header/version is invalid");
  std::string version = full;
  version[4] = 2;
  EXPECT_EQ(expand(version), "error: BuildMain compact event header/version is invalid");
  Packet kind4;
  kind4.kind = 4;
  EXPECT_EQ(expand(kind4.bytes()), "error: BuildMain compact event kind is invalid");
  Packet short_preload;
  short_preload.kind = 2;
  short_preload.path = "";
  short_preload.phase = std::string(15, '\0');
  EXPECT_EQ(expand(short_preload.bytes()), "error: BuildMain compact preload event is truncated");
  std::string nonce = full;
  // Offset 6 is the first nonce byte, after magic, version and kind; 0xAA becomes 0xAB.
  nonce[6] ^= 1;
  EXPECT_EQ(expand(nonce), "error: BuildMain compact event identity is invalid");
  std::string upper_session = kSession;
  for (char& c : upper_session) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(expand(full, upper_session), "error: BuildMain compact event expected UUID is invalid");
  EXPECT_EQ(expand_event(full, "xyz", kSession, kGeneration).error().text(),
            "BuildMain compact event expected nonce is invalid");
  EXPECT_EQ(expand_event(full, kNonce, kSession, "g").error().text(),
            "BuildMain compact event expected generation is invalid");

  for (int field = 0; field < 4; ++field) {
    Packet packet;
    if (field == 0) packet.sequence = 0;
    if (field == 1) packet.event_id = 0;
    // The first id that no longer fits a signed 64-bit integer.
    if (field == 2) packet.event_id = 1ull << 63;
    if (field == 3) packet.pid = 1;
    EXPECT_EQ(expand(packet.bytes()), "error: BuildMain compact event PID/sequence/id is invalid") << field;
  }
  Packet not_utf8;
  not_utf8.path = "\xff";
  EXPECT_EQ(expand(not_utf8.bytes()), "error: BuildMain compact event path is not UTF-8");
  Packet long_path;
  // The packet itself is 49,110 bytes, but base64url turns the path into about 65,334 characters,
  // so the expanded text needs its own size check.
  long_path.path = std::string(49'000, 'a');
  EXPECT_EQ(expand(long_path.bytes()), "error: BuildMain compact event expansion exceeds packet bound");
  Packet too_long;
  // The path alone fills the bound and the header pushes the packet over it, so the refusal comes
  // from the header check and not from the expansion.
  too_long.path = std::string(kPacketBound, 'a');
  EXPECT_EQ(expand(too_long.bytes()), "error: BuildMain compact event header/version is invalid");
}

}  // namespace
}  // namespace velmora::headless_jps::compact_event_transport
