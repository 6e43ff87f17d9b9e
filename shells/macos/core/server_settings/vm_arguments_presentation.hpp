#pragma once
// The VM arguments text of a run configuration (one line) as one logical argument per line, for
// display and editing, without breaking quoted values or "${name}" placeholders. Quotes are kept
// and a backslash means nothing; a text that cannot be split safely is shown unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac::IDEApplicationVMArgumentsPresentation {

// None for an unclosed quote or placeholder; an empty list for an empty or blank text.
std::optional<std::vector<std::string>> logicalArguments(std::string_view text);
std::string oneArgumentPerLine(std::string_view text);

}  // namespace velmora::mac::IDEApplicationVMArgumentsPresentation
