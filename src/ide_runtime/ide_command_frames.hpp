#pragma once
// The two wire formats of an IDE's command endpoint. Loopback: frames of a 2-byte big-endian
// length and Java modified UTF-8 (NUL as C0 80, characters above U+FFFF as two 3-byte
// surrogates), read in sequences closed by a "---" frame. Unix: packets of the marker
// 00 FA CA DE, a 2-byte total length (6..16384) and up to 16 fields of a 2-byte length and UTF-8.
// Every read is bounded before it allocates.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// Reads exactly `out.size()` bytes, or fails (an early end is an unexpected-end-of-file I/O error).
using ExactReader = std::function<Status(std::span<char> out)>;

// The whole frame (length and payload) of a UTF-8 text.
Result<std::string> encode_java_modified_utf_frame(std::string_view text);
// The UTF-8 text of one frame's payload.
Result<std::string> decode_java_modified_utf(std::string_view payload);
Result<std::string> read_java_modified_utf(const ExactReader& read);
// The strings before the "---" frame; at most 16 frames are read.
Result<std::vector<std::string>> read_java_modified_utf_sequence(const ExactReader& read);

Result<std::string> encode_macos_unix_ide_script_packet(const std::vector<std::string>& fields);
Result<std::vector<std::string>> read_macos_unix_ide_script_packet(const ExactReader& read);

// An exit code field: an optional "+" or "-", then ASCII digits, inside the signed 32-bit range.
std::optional<std::int32_t> parse_ide_script_exit_code(std::string_view text) noexcept;

}  // namespace velmora::ide_runtime
