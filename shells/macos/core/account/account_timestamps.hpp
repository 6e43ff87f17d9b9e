#pragma once
// The account service's timestamps: RFC 3339 internet date-times, "2025-03-01T09:30:00Z" or with
// an offset "+02:00", optionally with fractional seconds ("09:30:00.250Z"). Nothing else is a
// timestamp: no bare date, no space in place of "T", no missing zone, no lower-case "t" or "z".
// Pure functions, any thread.

#include <chrono>
#include <optional>
#include <string_view>

namespace velmora::mac {

// An instant on the UTC time line, to the microsecond (fraction digits beyond are dropped).
using AccountInstant = std::chrono::sys_time<std::chrono::microseconds>;

// The internet date-time form with fractional seconds (one digit at least) when `withFraction`,
// else the form without them; each form refuses the other.
std::optional<AccountInstant> parseInternetDateTime(std::string_view text, bool withFraction);

// With fractional seconds first, then without: the rule of every expiry the service sends.
std::optional<AccountInstant> parseAccountTimestamp(std::string_view text);

}  // namespace velmora::mac
