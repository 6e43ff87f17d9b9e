#pragma once
// Unicode normalization form D and the full lower-case mapping, through ICU's common library,
// loaded on first use (libicuuc) so runs that never compare archive names don't load it.

#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

// UTF-8 in, UTF-8 out; input that is not UTF-8 fails, as does a missing ICU.
Result<std::string> unicode_nfd(std::string_view utf8);
// Every character replaced by its full lower-case mapping (root locale).
Result<std::string> unicode_full_lower(std::string_view utf8);

}  // namespace velmora::platform
