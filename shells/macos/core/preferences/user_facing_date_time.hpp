#pragma once
// Timestamps from the account service (RFC 3339, with or without fractional seconds) shown in the
// user's locale and time zone with the medium date style. Nothing throws: text that is missing,
// blank or not a timestamp gives none.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac::UserFacingDateTimeFormatter {

enum class Style { dateOnly, dateAndTime };

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS", optional fractional seconds, then "Z", "±hh:mm" or "±hhmm".
std::optional<TimePoint> dateFromRFC3339(const std::optional<std::string>& text);
// `locale` an ICU locale identifier ("en_US"), `timeZone` an IANA zone ("Europe/Berlin").
std::optional<std::string> string(const std::optional<std::string>& text, Style style, const std::string& locale,
                                  const std::string& timeZone);

}  // namespace velmora::mac::UserFacingDateTimeFormatter
