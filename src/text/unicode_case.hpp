#pragma once
// Unicode lower- and upper-case forms of UTF-8 text: ordering names the way users read them,
// capitalising display names.

#include <string>
#include <string_view>

namespace velmora::text {

// Each character mapped to its lower-case form: the Unicode simple mappings, with U+0130
// becoming "i" and a combining dot above, and a capital sigma at the end of a word becoming
// the final form. An invalid UTF-8 subpart is kept as it is.
std::string unicode_lower(std::string_view s);

// Each character mapped to its full upper-case form, which may be several characters ("ß"
// becomes "SS"). An invalid UTF-8 subpart is kept as it is.
std::string unicode_upper(std::string_view s);
// Appends the full upper-case form of one character.
void append_unicode_upper(std::string& out, char32_t c);

}  // namespace velmora::text
