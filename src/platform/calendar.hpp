#pragma once
// Proleptic Gregorian calendar arithmetic, free of any time zone: what turns a written date
// into a count of days since the Unix epoch.

#include <cstdint>

namespace velmora::platform {

// Days from 1970-01-01 to the date (negative before it). `month` is 1 to 12 and `day` 1 to
// days_in_month; other values give meaningless results.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// The number of days of `month` (1 to 12) in `year`, February 29 in leap years.
unsigned days_in_month(std::int64_t year, unsigned month) noexcept;

}  // namespace velmora::platform
