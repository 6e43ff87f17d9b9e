#pragma once
// Layout-preserving text edits of settings XML: every edit splices exact byte ranges of the text
// as read (positions from an XML parse of the same text), so bytes it does not own stay as they
// were. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::lightweight_ide {

// The leading spaces and tabs of the line holding `position`, up to `position`.
std::string line_indent(std::string_view text, std::size_t position);

std::string replace_range(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement);

// The text with `insertion` placed before `position`.
std::string insert_at(std::string_view text, std::size_t position, std::string_view insertion);

// The element start..end named `name` with `child` as its last child, on a line of its own
// indented two spaces deeper than the element's line. Fails with "Lightweight IDE XML has no
// closing </{name}> tag" when the element is neither self-closing nor closed.
Result<std::string> insert_child_element(std::string_view text, std::size_t start, std::size_t end,
                                         std::string_view name, std::string_view child);

// The text without the element start..end; an element alone on its line(s) goes with them.
std::string remove_element_preserving_layout(std::string_view text, std::size_t start, std::size_t end);

}  // namespace velmora::lightweight_ide
