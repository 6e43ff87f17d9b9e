#pragma once
// The checks parse() runs before it builds a tree (internal to the module): the parser-work
// census and the nesting pre-scan. Both are single linear passes without allocation.

#include <cstddef>
#include <optional>
#include <string_view>

#include "xml_metadata/xml_metadata.hpp"

namespace velmora::xml_metadata::detail {

// The '<' and '=' of a whole text, as the census counted them.
struct MarkupCounts {
  std::size_t lt = 0;
  std::size_t eq = 0;
};

// Counts bytes, '<', '=' and "xmlns" in 64 KiB chunks and fails once the work estimate
// 1024*(E + 2L) + 32768 + 8B + 8(X + 1)^2 reaches the bound. On success the counts of '<' and
// '=' go to `counts` when given, so the tree builder need not count them again.
std::optional<Error> check_parser_work(std::string_view text, MarkupCounts* counts = nullptr) noexcept;

// Fails when a start tag opens while 127 elements are open (comments, CDATA sections and
// processing instructions skipped; quoted '>' ignored). Ends quietly at anything it can't
// follow: the reader judges that.
std::optional<Error> check_nesting(std::string_view text) noexcept;

}  // namespace velmora::xml_metadata::detail
