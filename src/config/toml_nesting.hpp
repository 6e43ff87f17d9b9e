#pragma once
// The nesting pre-scan of a TOML document (internal to src/config), run before the TOML
// library sees the text: the library builds, walks and frees its tree by recursion, so a key
// of thousands of dotted parts or a header of thousands of parts would exhaust the stack.
//
// Levels: each part of a dotted key or of a table header is one level below the table it is
// written in; an array of tables adds one level for the array; the elements of an array (even
// none) sit one level below it. Strings and comments are skipped as TOML reads them. One
// linear pass without allocation beyond the open arrays and inline tables (at most the bound).

#include <cstddef>
#include <string_view>

namespace velmora::config::detail {

inline constexpr std::size_t kMaxTomlNesting = 128;

// True when some value of the document lies more than `bound` levels deep. Text that is not
// TOML is scanned as far as it can be; the TOML reader judges it afterwards.
bool toml_nesting_exceeds(std::string_view text, std::size_t bound = kMaxTomlNesting);

}  // namespace velmora::config::detail
