/*
 * Parses RFC 3339 timestamps strictly into time points and formats them through ICU for a given
 * locale and time zone. The parser reads fixed columns up to the seconds, then an optional
 * fraction and a required offset, and turns the result into UTC. Absent, blank or malformed text
 * gives none all the way out, so callers never receive a partly read date.
 */
#include "preferences/user_facing_date_time.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>

#include "text/text.hpp"

namespace velmora::mac::UserFacingDateTimeFormatter {

namespace {

// Reads `count` digits at `at`.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  // The length check covers the whole field, so truncated text yields none instead of reading past
  // its end.
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool expect(std::string_view s, std::size_t at, char c) { return at < s.size() && s[at] == c; }

std::optional<TimePoint> parse(std::string_view s) {
  using namespace std::chrono;
  // The fields sit at fixed positions in "2024-05-01T12:30:00"; the separators between them are
  // checked next.
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !expect(s, 4, '-') || !expect(s, 7, '-') ||
      !expect(s, 10, 'T') || !expect(s, 13, ':') || !expect(s, 16, ':')) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() refuses days the month lacks, such as February 30, and a leap second written as 60
  // is refused as well.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (expect(s, at, '.')) {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const std::size_t count = end - at - 1;
    // Nine digits is nanosecond precision, and the largest such value, 999999999, still fits the
    // int that digits() builds.
    if (count == 0 || count > 9) return std::nullopt;
    std::int64_t nanos = *digits(s, at + 1, count);
    // Scales the digits up to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    fraction = nanoseconds(nanos);
    at = end;
  }
  minutes offset{0};
  if (expect(s, at, 'Z')) {
    ++at;
  } else if (expect(s, at, '+') || expect(s, at, '-')) {
    const int sign = s[at] == '-' ? -1 : 1;
    const auto hours = digits(s, at + 1, 2);
    // The colon in the offset is optional, so "+05:30" and "+0530" give the same result.
    const std::size_t minuteAt = expect(s, at + 3, ':') ? at + 4 : at + 3;
    const auto mins = digits(s, minuteAt, 2);
    if (!hours || !mins || *hours > 23 || *mins > 59) return std::nullopt;
    offset = sign * (std::chrono::hours(*hours) + minutes(*mins));
    at = minuteAt + 2;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00.
  return sys_days(date) + std::chrono::hours(*hour) + minutes(*minute) + seconds(*second) + fraction - offset;
}

}  // namespace

std::optional<TimePoint> dateFromRFC3339(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = velmora::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return parse(trimmed);
}

std::optional<std::string> string(const std::optional<std::string>& text, Style style, const std::string& locale,
                                  const std::string& timeZone) {
  const auto date = dateFromRFC3339(text);
  if (!date) return std::nullopt;
  std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, style == Style::dateAndTime ? icu::DateFormat::kShort : icu::DateFormat::kNone,
      icu::Locale(locale.c_str())));
  if (!formatter) return std::nullopt;
  // The formatter takes ownership of the zone. ICU answers an unrecognised zone ID with a zone
  // that behaves like GMT, so such an ID still produces text.
  formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  // ICU dates count milliseconds since the epoch, so finer fractions are dropped here.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  icu::UnicodeString out;
  formatter->format(static_cast<UDate>(millis), out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace velmora::mac::UserFacingDateTimeFormatter
