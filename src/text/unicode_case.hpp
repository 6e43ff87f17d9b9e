#pragma once
// Unicode lower-case form of UTF-8 text, for ordering names the way users read them.

#include <string>
#include <string_view>

namespace velmora::text {

// Each character mapped to its lower-case form: the Unicode simple mappings, with U+0130
// becoming "i" and a combining dot above, and a capital sigma at the end of a word becoming
// the final form. An invalid UTF-8 subpart is kept as it is.
std::string unicode_lower(std::string_view s);

}  // namespace velmora::text
