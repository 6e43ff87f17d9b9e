#pragma once
// Line splitting and small text forms shared by the profile scan and the build rules, and the
// order-keeping list append of the inventory.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::ide_runtime {

// Appends `value` unless an equal string (byte for byte) is already in the list.
void push_unique_string(std::vector<std::string>& list, std::string value);

}  // namespace velmora::ide_runtime

namespace velmora::ide_runtime::detail {

// Lines split at line feeds, a carriage return before a line feed dropped; a final line
// feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

// Words separated by Unicode white space.
std::vector<std::string_view> white_space_words(std::string_view text);

// Every part between occurrences of `separator`, empty parts kept.
std::vector<std::string_view> split_on(std::string_view text, char separator);

// Removes one pair of matching quotes (' or ") around a text of at least two characters.
std::string_view strip_one_quote_pair(std::string_view text) noexcept;

// Removes every leading and trailing `c` / every trailing `c`.
std::string_view trim_matches(std::string_view text, char c) noexcept;
std::string_view trim_end_matches(std::string_view text, char c) noexcept;

// One or more "."-separated groups of ASCII digits, none empty.
bool is_dotted_digit_groups(std::string_view text);

}  // namespace velmora::ide_runtime::detail
