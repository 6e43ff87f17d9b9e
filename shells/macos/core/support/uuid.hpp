#pragma once
// Random identifiers in the textual UUID form (version 4, upper-case hexadecimal as the platform
// writes them), and reading one back.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

// A fresh random UUID, such as "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Falls back to the
// process's own pseudo-random source only if the kernel's refuses.
std::string makeUUID();

// The canonical lower-case text of a UUID written in either case; nothing for any other text.
std::optional<std::string> canonicalLowercaseUUID(std::string_view text);

}  // namespace velmora::mac
