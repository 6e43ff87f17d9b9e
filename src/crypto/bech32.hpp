#pragma once
// Bech32 (BIP-173, the original checksum constant 1), as age writes its keys: a human-readable
// part, the separator "1", data in 5-bit groups and a six-character checksum. A text is all lower
// or all upper case, never mixed, at most 90 characters. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::crypto::bech32 {

struct Decoded {
  std::string hrp;                   // lower case
  std::vector<std::uint8_t> groups;  // the 5-bit data groups, checksum removed
  bool upper_case = false;           // the text was written in upper case
};

// The text in lower case. `hrp` must be 1 to 83 printable ASCII characters in lower case and
// `groups` values below 32; nothing otherwise (or when the text would pass 90 characters).
std::optional<std::string> encode(std::string_view hrp, std::span<const std::uint8_t> groups);

// Fails with a message naming the fault: "mixed case", "invalid character", "missing
// separator", "empty human-readable part", "invalid data character", "checksum too short",
// "invalid checksum", "too long".
Result<Decoded> decode(std::string_view text);

// Bytes as 5-bit groups, the last one padded with zero bits.
std::vector<std::uint8_t> to_groups(std::span<const unsigned char> bytes);
// 5-bit groups back as bytes; nothing when the padding is 5 bits or more or not zero.
std::optional<std::string> from_groups(std::span<const std::uint8_t> groups);

}  // namespace velmora::crypto::bech32
