#pragma once
// Text helpers shared by the whole engine: UTF-8 validity and lossy decoding, Unicode
// white-space trimming, ASCII case mapping.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;
// How many bytes of `bytes` equal `byte` (eight at a time).
std::size_t count_byte(std::string_view bytes, char byte) noexcept;

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD
// (the Unicode "substitution of maximal subparts" practice).
std::string lossy_utf8(std::string_view bytes);

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Removes leading and trailing Unicode white space from valid UTF-8 text
// (an invalid sequence is never white space and stops the trim).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// The non-empty runs between Unicode white space, in order; bytes that are not valid UTF-8
// belong to a token.
std::vector<std::string_view> split_white_space(std::string_view s);

std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// `s` ends with `suffix`, A to Z folded on both sides.
bool ascii_iends_with(std::string_view s, std::string_view suffix) noexcept;

// True when byte offset i of UTF-8 text starts a character (or is the end).
bool is_char_boundary(std::string_view s, std::size_t i) noexcept;

// Length in bytes of the well-formed UTF-8 sequence at the start of s, or 0 when s starts
// with an invalid subpart (or is empty). Writes the code point when valid.
std::size_t decode_one(std::string_view s, char32_t* code_point) noexcept;

// The code point whose well-formed UTF-8 sequence ends exactly at byte `end`; nothing when the
// bytes before `end` do not end with one.
std::optional<char32_t> code_point_before(std::string_view s, std::size_t end) noexcept;

// Whether the text holds an invalid UTF-8 sequence or a control character (U+0000 to U+001F,
// U+007F to U+009F), as identity texts (names, paths, attributes read from outside) may not.
bool has_control_or_invalid(std::string_view s) noexcept;

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace velmora::text
