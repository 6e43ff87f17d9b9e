/*
 * Parses date-times by fixed position: nineteen characters of date and time, an optional fraction,
 * then a zone that must end the text. The fields are range-checked before any arithmetic and
 * combined into microseconds since 1970 in UTC.
 */
#include "account/account_timestamps.hpp"

#include <cstdint>

#include "platform/calendar.hpp"

namespace velmora::mac {
namespace {

// Reads exactly `count` digits. The length test comes first, so callers may pass a position past
// the end; on failure `value` may hold a partial number.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<AccountInstant> parseInternetDateTime(std::string_view text, bool withFraction) {
  // yyyy-MM-ddTHH:mm:ss, 19 characters, then the fraction, then the zone.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must stay ahead of the direct indexing of text[4] and later characters.
  if (!digitsAt(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day) || text[10] != 'T' || !digitsAt(text, 11, 2, hour) ||
      text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it. A leap second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > platform::days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (withFraction) {
    if (at >= text.size() || text[at] != '.') return std::nullopt;
    ++at;
    const std::size_t first = at;
    // Each digit is worth a tenth of the one before: "25" gives 200000 + 50000 = 250000
    // microseconds. After six digits the scale is 0, so further digits are read but add nothing.
    std::int64_t scale = 100000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      micros += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    int offsetHours = 0, offsetMins = 0;
    if (!digitsAt(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digitsAt(text, at + 4, 2, offsetMins) || offsetHours > 23 || offsetMins > 59) {
      return std::nullopt;
    }
    offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t days = platform::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 09:30 at "+02:00" is 120 minutes ahead, so it becomes
  // 07:30.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return AccountInstant(std::chrono::microseconds(seconds * 1'000'000 + micros));
}

std::optional<AccountInstant> parseAccountTimestamp(std::string_view text) {
  if (auto withFraction = parseInternetDateTime(text, true)) return withFraction;
  return parseInternetDateTime(text, false);
}

}  // namespace velmora::mac
