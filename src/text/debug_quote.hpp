#pragma once
// Texts as diagnostics show them, so that a value's exact bytes survive into a one-line dump.

#include <string>
#include <string_view>

namespace velmora::text {

// The text in double quotes, with `"`, `\`, line feed, carriage return and tab escaped as
// \", \\, \n, \r and \t, and every other control byte (and DEL) as \u{hex}. Other bytes are
// kept as they are.
std::string debug_quoted(std::string_view s);

}  // namespace velmora::text
