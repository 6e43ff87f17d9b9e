#pragma once
// Keeping command output within a UTF-8 byte budget without losing either end: the first part,
// a marker for the omitted middle, and the newest part. Pure functions, callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac::CommandOutputRetention {

inline constexpr std::int64_t maximumUTF8Bytes = 262144;
inline constexpr std::int64_t retainedPrefixUTF8Bytes = 32768;
inline constexpr std::string_view truncationMarker = "\n\n[... earlier command output omitted ...]\n\n";

// The text cut to at most `maximumUTF8Bytes`: head, marker, newest tail.
std::string bounded(std::string_view text, std::int64_t maximumUTF8Bytes = CommandOutputRetention::maximumUTF8Bytes);
// The retained form of `existing` followed by `addition`, without building the whole
// concatenation first.
std::string appending(std::string_view addition, std::string_view existing,
                      std::int64_t maximumUTF8Bytes = CommandOutputRetention::maximumUTF8Bytes);
// The text without the lines that start with one of the non-empty prefixes.
std::string removingLines(const std::vector<std::string>& prefixes, std::string_view text);

// The longest head / tail of at most `maximumBytes` that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::int64_t maximumBytes);
std::string_view utf8Suffix(std::string_view text, std::int64_t maximumBytes);

}  // namespace velmora::mac::CommandOutputRetention
