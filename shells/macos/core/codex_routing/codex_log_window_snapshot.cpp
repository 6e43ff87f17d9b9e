/*
 * Parses log lines into typed records and merges them so that only the newest record per key
 * survives within a record kind. A line is split into tokens, must begin with an exact timestamp,
 * and is then matched by fixed words, by key=value fields or by both. The parsers return views,
 * which become owned strings when a record is kept or handed out. Lines may be offered in whatever
 * sequence, because CodexLogRecordOrder and not arrival decides which record wins. Timestamps stay
 * text while merging and become dates when the accessors build their maps, so a record whose text
 * is no real date still counts in ranks and liveness but is missing from those maps.
 */
#include "codex_routing/codex_log_window_snapshot.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Snapshot = CodexLogWindowSnapshot;

// An optional sign and ASCII digits within the signed 64-bit range, and not negative: every integer
// field of every line kind is a window or web contents id.
std::optional<std::int64_t> nonNegativeInteger(std::string_view text) {
  // The sign is taken off by hand because std::from_chars accepts no plus sign, and no minus sign
  // for an unsigned type.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Runs after the sign is gone, so an empty text, a lone "+" and "--1" are all refused. Leading
  // zeros pass: "007" gives 7.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed as unsigned: a number beyond 64 bits fails in from_chars, and one from
  // 9223372036854775808 up to the unsigned maximum is caught by the comparison below.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude != 0) return std::nullopt;  // "-0" is 0; anything else is below zero
    return 0;
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end of a year.
  y -= m <= 2;
  // Rounds down for negative years, where plain division would round towards zero; this keeps the
  // year within its 400-year era between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The 153/5 slope reproduces the run of 31- and 30-day months without a
  // table: January has month index 10, so 1 January is (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves the zero point from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the era is 4 and the day within it 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, also for days before 1970. It uses the same March-based years, so
// the last step adds one year back for January and February.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days passed so far are taken out before dividing by 365. Without that, the era's last
  // day, 146096, would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// 2000 and 2024 are leap years, 1900 is not.
bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The kept records of a map, newest first; records with equal orders are the same line, so the
// smaller key first only keeps the order total.
template <class Key, class Record>
std::vector<const std::pair<const Key, Record>*> newestFirst(const std::map<Key, Record>& records) {
  // The pointers refer to entries of `records`, so the result may be used only while that map
  // lives and keeps those entries.
  std::vector<const std::pair<const Key, Record>*> ordered;
  for (const auto& item : records) ordered.push_back(&item);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->second.order.isNewer(b->second.order)) return true;
    if (b->second.order.isNewer(a->second.order)) return false;
    return a->first < b->first;
  });
  return ordered;
}

}  // namespace

// ---- Grammar ---------------------------------------------------------------------------------------

namespace {

// The tokens of a line as views: into the line itself when it is well-formed UTF-8 (almost always),
// else into its lossy decoding kept in `decoded`.
void tokenize(std::string_view line, std::string& decoded, std::vector<std::string_view>& tokens) {
  // The tokens point into `line` or `decoded`. Both must outlive them, and a second call with the
  // same `decoded` can invalidate tokens taken from the first.
  tokens.clear();
  unsigned char high = 0;
  for (const char c : line) high |= static_cast<unsigned char>(c);
  std::string_view text = line;
  // ASCII needs no further check; malformed UTF-8 is tokenized as its lossy decoding.
  if ((high & 0x80) != 0 && !text::is_valid_utf8(line)) {
    decoded = text::lossy_utf8(line);
    text = decoded;
  }
  // For lines ending in CR LF. Left in place, the carriage return would stick to the last value,
  // and "true\r" would no longer be read as a boolean.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      // A run of blanks yields no empty token, so the fixed positions the parsers compare count
      // words, not separators.
      if (i > start) tokens.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (text.size() > start) tokens.push_back(text.substr(start));
}

// The key=value fields from token `from` on; false when a key occurs twice.
bool fieldsOf(const std::vector<std::string_view>& tokens, std::size_t from,
              std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  fields.clear();
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const auto token = tokens[i];
    const auto equals = token.find('=');
    // Words without "=", and tokens with an empty key or value, are passed over and not refused.
    // They do not count as an occurrence either: "windowId= windowId=2" gives 2. Later equals
    // signs stay in the value, so "a=b=c" has the value "b=c".
    if (equals == std::string_view::npos || equals == 0 || equals + 1 >= token.size()) continue;
    const auto key = token.substr(0, equals);
    // A repeated key makes the whole line unusable even when both values agree, since nothing
    // tells which one holds. On false, `fields` is left partly filled.
    for (const auto& [seen, value] : fields)
      if (seen == key) return false;
    fields.emplace_back(key, token.substr(equals + 1));
  }
  return true;
}

std::optional<std::string_view> fieldIn(const std::vector<std::pair<std::string_view, std::string_view>>& fields,
                                        std::string_view key) {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

// Indexes the tokens without a bounds check, so callers must first make sure that the highest
// position listed exists.
bool fixedAt(const std::vector<std::string_view>& tokens,
             std::initializer_list<std::pair<std::size_t, std::string_view>> expected) {
  return std::all_of(expected.begin(), expected.end(),
                     [&](const auto& item) { return tokens[item.first] == item.second; });
}

// The parsed kinds as views into the line (made owning only for a record that is kept).
struct OwnerSyncView {
  std::string_view timestamp;
  std::int64_t windowID;
  std::string_view conversationID;
  std::int64_t originWebContentsID;
  std::string_view ownerRoutePath;
};
// An explicit removal is stored with isVisible false, so code that looks at visibility alone
// treats the window as gone.
struct RendererStateView {
  std::string_view timestamp;
  std::int64_t windowID;
  bool isVisible;
  bool isExplicitRemoval;
};
// Made only from lines of visible primary windows; a line about a hidden window gives no focus
// record, not an unfocused one.
struct FocusView {
  std::string_view timestamp;
  std::int64_t windowID;
  bool isFocused;
};
struct ReboundView {
  std::string_view timestamp;
  std::string_view conversationID;
  std::int64_t ownerWebContentsID, previousOwnerWebContentsID, previousWindowID, windowID;
};

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
using Tokens = std::vector<std::string_view>;

// A missing field and a malformed or negative one both give nullopt, so callers need one check for
// either.
std::optional<std::int64_t> integerIn(const Fields& fields, std::string_view key) {
  const auto value = fieldIn(fields, key);
  return value ? nonNegativeInteger(*value) : std::nullopt;
}

// Only the exact lower-case words count; "True" or "1" is treated like a missing field.
std::optional<bool> booleanIn(const Fields& fields, std::string_view key) {
  const auto value = fieldIn(fields, key);
  if (!value) return std::nullopt;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return std::nullopt;
}

// Enough tokens for the kind; token 0 was checked to be an exact timestamp by the caller.
bool timestamped(const Tokens& tokens, std::size_t minimum) { return tokens.size() >= minimum && !tokens.empty(); }

// The tokens of a line that starts with an exact timestamp; false for any other line.
bool tokenizeTimestamped(std::string_view line, std::string& decoded, Tokens& tokens) {
  tokenize(line, decoded, tokens);
  return !tokens.empty() && CodexLogLineGrammar::isExactISOUTCTimestamp(tokens[0]);
}

std::optional<OwnerSyncView> ownerSyncOf(const Tokens& tokens, Fields& fields) {
  // Thirteen tokens are nine leading ones plus the four required fields. Token 1 is not compared,
  // so it may hold any word. The count is tested before fixedAt, which relies on it.
  if (!timestamped(tokens, 13) || !fixedAt(tokens, {{2, "[electron-message-handler]"},
                                                     {3, "IAB_LIFECYCLE"},
                                                     {4, "received"},
                                                     {5, "browser"},
                                                     {6, "sidebar"},
                                                     {7, "owner"},
                                                     {8, "sync"}}))
    return std::nullopt;
  // Parsing starts behind the fixed words. Further fields are allowed and may stand in any order,
  // but a repeated one still refuses the line.
  if (!fieldsOf(tokens, 9, fields)) return std::nullopt;
  const auto windowID = integerIn(fields, "windowId");
  const auto origin = integerIn(fields, "originWebContentsId");
  const auto conversation = fieldIn(fields, "conversationId");
  const auto route = fieldIn(fields, "ownerRoutePath");
  if (!windowID || !origin || !conversation || !route) return std::nullopt;
  return OwnerSyncView{tokens[0], *windowID, *conversation, *origin, *route};
}

std::optional<RendererStateView> rendererStateOf(const Tokens& tokens, Fields& fields) {
  if (!timestamped(tokens, 1)) return std::nullopt;
  // A line is first tried as a removal, which needs its eight leading tokens and at least one
  // field. If its fields repeat a key or hold no usable windowId, it falls through to the
  // appearance form below instead of failing here.
  if (tokens.size() >= 9 && fixedAt(tokens, {{2, "[browser-session-registry]"},
                                             {3, "IAB_LIFECYCLE"},
                                             {4, "removed"},
                                             {5, "browser"},
                                             {6, "session"},
                                             {7, "window"}}) &&
      fieldsOf(tokens, 8, fields))
    if (const auto windowID = integerIn(fields, "windowId")) return RendererStateView{tokens[0], *windowID, false, true};
  // This form has no fixed words, so fields are gathered from the whole line; the timestamp holds
  // no "=" and is passed over.
  if (!fieldsOf(tokens, 0, fields)) return std::nullopt;
  const auto appearance = fieldIn(fields, "rendererWindowAppearance");
  const auto windowID = integerIn(fields, "rendererWindowId");
  const auto visible = booleanIn(fields, "rendererWindowVisible");
  // Comparing an empty optional with "primary" counts as unequal, so a line without an appearance
  // is refused together with those of other window kinds.
  if (appearance != "primary" || !windowID || !visible) return std::nullopt;
  return RendererStateView{tokens[0], *windowID, *visible, false};
}

std::optional<FocusView> focusOf(const Tokens& tokens, Fields& fields) {
  if (!timestamped(tokens, 1) || !fieldsOf(tokens, 0, fields)) return std::nullopt;
  const auto windowID = integerIn(fields, "rendererWindowId");
  const auto focused = booleanIn(fields, "rendererWindowFocused");
  // Visibility must be stated as true. A line that omits it proves nothing about focus and is
  // dropped.
  if (fieldIn(fields, "rendererWindowAppearance") != "primary" || fieldIn(fields, "rendererWindowVisible") != "true" ||
      !windowID || !focused)
    return std::nullopt;
  return FocusView{tokens[0], *windowID, *focused};
}

std::optional<ReboundView> reboundOf(const Tokens& tokens, Fields& fields) {
  // Unlike for an owner sync, token 1 must be "info". Eight leading tokens and five required
  // fields make the minimum of 13.
  if (!timestamped(tokens, 13) || !fixedAt(tokens, {{1, "info"},
                                                     {2, "[browser-session-registry]"},
                                                     {3, "IAB_LIFECYCLE"},
                                                     {4, "rebound"},
                                                     {5, "captured"},
                                                     {6, "session"},
                                                     {7, "route"}}))
    return std::nullopt;
  if (!fieldsOf(tokens, 8, fields)) return std::nullopt;
  const auto conversation = fieldIn(fields, "conversationId");
  const auto owner = integerIn(fields, "ownerWebContentsId");
  const auto previousOwner = integerIn(fields, "previousOwnerWebContentsId");
  const auto previousWindow = integerIn(fields, "previousWindowId");
  const auto window = integerIn(fields, "windowId");
  // A rebound describes a move between windows, so a line naming the same window before and after
  // is not one.
  if (!conversation || !owner || !previousOwner || !previousWindow || !window || *previousWindow == *window)
    return std::nullopt;
  return ReboundView{tokens[0], *conversation, *owner, *previousOwner, *previousWindow, *window};
}

}  // namespace

std::vector<std::string> CodexLogLineGrammar::lineTokens(std::string_view line) {
  std::string decoded;
  Tokens tokens;
  tokenize(line, decoded, tokens);
  // Copies the tokens because the views may point into the local `decoded`, which ends with this
  // call.
  return {tokens.begin(), tokens.end()};
}

std::optional<std::map<std::string, std::string>> CodexLogLineGrammar::exactFields(
    const std::vector<std::string>& tokens, std::size_t from) {
  const Tokens views(tokens.begin(), tokens.end());
  Fields fields;
  // A duplicate key gives nullopt, while tokens without a usable field give an empty map; callers
  // can tell the two apart.
  if (!fieldsOf(views, from, fields)) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : fields) out.emplace(key, value);
  return out;
}

// Checks the shape only, not the calendar: "9999-99-99T99:99:99.999Z" passes here and is refused
// by date().
bool CodexLogLineGrammar::isExactISOUTCTimestamp(std::string_view token) {
  static constexpr std::string_view pattern = "0000-00-00T00:00:00.000Z";
  static constexpr std::array<std::pair<std::size_t, char32_t>, 7> separators = {
      {{4, U'-'}, {7, U'-'}, {10, U'T'}, {13, U':'}, {16, U':'}, {19, U'.'}, {23, U'Z'}}};
  // The usual case, settled without decoding: a pure ASCII token of 24 bytes gets its answer here,
  // good or bad. Other tokens go on to the check by characters.
  if (token.size() == 24) {
    bool ascii = true, matches = true;
    for (std::size_t i = 0; i < 24; ++i) {
      const char c = token[i];
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      matches = matches && (pattern[i] == '0' ? c >= '0' && c <= '9' : c == pattern[i]);
    }
    if (ascii) return matches;
  }
  const auto separatorAt = [](std::size_t i) -> std::optional<char32_t> {
    for (const auto& [at, c] : separators)
      if (at == i) return c;
    return std::nullopt;
  };
  // Characters beyond ASCII: any with the Unicode numeric property counts as a digit.
  std::vector<char32_t> characters;
  while (!token.empty()) {
    char32_t c = 0;
    const auto length = text::decode_one(token, &c);
    if (length == 0) return false;
    characters.push_back(c);
    // Stops at the 25th character, so a very long first token costs no more than a short one.
    if (characters.size() > 24) return false;
    token.remove_prefix(length);
  }
  if (characters.size() != 24) return false;
  for (std::size_t i = 0; i < 24; ++i) {
    if (const auto separator = separatorAt(i)) {
      if (characters[i] != *separator) return false;
      continue;
    }
    const auto type = u_charType(static_cast<UChar32>(characters[i]));
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) return false;
  }
  return true;
}

std::optional<CodexDate> CodexLogLineGrammar::date(std::string_view timestamp) {
  // The shape check counts characters, this one bytes. A timestamp with digits beyond ASCII has
  // the right shape but more than 24 bytes, so it gets no date.
  if (timestamp.size() != 24 || !isExactISOUTCTimestamp(timestamp)) return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (timestamp[i] < '0' || timestamp[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(timestamp[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
             minute = number(14, 2), second = number(17, 2), milliseconds = number(20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milliseconds) return std::nullopt;
  static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const unsigned monthLength = lengths[*month - 1] + (*month == 2 && isLeap(*year) ? 1 : 0);
  // Second 60 is refused, so a leap second has no date. 29 February passes in leap years only.
  if (*day > monthLength || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::int64_t days = daysFromCivil(*year, *month, *day);
  // "1970-01-02T00:00:01.500Z" is day 1, giving 86,400,000 + 1000 + 500 = 86,401,500 ms.
  const std::int64_t ms =
      ((days * 24 + *hour) * 60 + *minute) * 60'000 + static_cast<std::int64_t>(*second) * 1000 + *milliseconds;
  return CodexDate(std::chrono::milliseconds(ms));
}

std::string CodexLogLineGrammar::timestampText(CodexDate date) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
  // Rounds down before 1970 too, so the rest of the day is never negative: -1 ms is day -1 with
  // 86,399,999 ms left, written "1969-12-31T23:59:59.999Z".
  const std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
  std::int64_t rest = ms - days * 86'400'000;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3'600'000), static_cast<long long>(rest / 60'000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return text;
}

std::optional<CodexOwnerSyncFields> CodexLogLineGrammar::parseOwnerSync(std::string_view line) {
  std::string decoded;
  Tokens tokens;
  Fields fields;
  // The parser indexes token 0 as a timestamp, so it runs only after tokenizeTimestamped has
  // accepted the line; the other public parse methods follow the same order.
  const auto sync = tokenizeTimestamped(line, decoded, tokens) ? ownerSyncOf(tokens, fields) : std::nullopt;
  if (!sync) return std::nullopt;
  // The text is copied here because the views may refer to `decoded`, which is gone after the
  // return.
  return CodexOwnerSyncFields{std::string(sync->timestamp), sync->windowID, std::string(sync->conversationID),
                              sync->originWebContentsID, std::string(sync->ownerRoutePath)};
}

std::optional<CodexPrimaryRendererState> CodexLogLineGrammar::parsePrimaryRendererState(std::string_view line) {
  std::string decoded;
  Tokens tokens;
  Fields fields;
  const auto state = tokenizeTimestamped(line, decoded, tokens) ? rendererStateOf(tokens, fields) : std::nullopt;
  if (!state) return std::nullopt;
  return CodexPrimaryRendererState{std::string(state->timestamp), state->windowID, state->isVisible,
                                   state->isExplicitRemoval};
}

std::optional<CodexPrimaryRendererFocusState> CodexLogLineGrammar::parsePrimaryRendererFocusState(
    std::string_view line) {
  std::string decoded;
  Tokens tokens;
  Fields fields;
  const auto focus = tokenizeTimestamped(line, decoded, tokens) ? focusOf(tokens, fields) : std::nullopt;
  if (!focus) return std::nullopt;
  return CodexPrimaryRendererFocusState{std::string(focus->timestamp), focus->windowID, focus->isFocused};
}

std::optional<CodexCapturedSessionRouteReboundFields> CodexLogLineGrammar::parseCapturedSessionRouteRebound(
    std::string_view line) {
  std::string decoded;
  Tokens tokens;
  Fields fields;
  const auto rebound = tokenizeTimestamped(line, decoded, tokens) ? reboundOf(tokens, fields) : std::nullopt;
  if (!rebound) return std::nullopt;
  return CodexCapturedSessionRouteReboundFields{std::string(rebound->timestamp),  std::string(rebound->conversationID),
                                                rebound->ownerWebContentsID,       rebound->previousOwnerWebContentsID,
                                                rebound->previousWindowID,          rebound->windowID};
}

// Returned lines are views into `bytes`, without their line feed, and their offsets count from the
// start of `bytes`. A line is kept when it contains at least one of `words`; with no words,
// nothing is returned.
std::vector<CodexLogLineGrammar::LocatedLine> CodexLogLineGrammar::completeLinesHolding(
    std::string_view bytes, bool dropsFirstLine, std::span<const std::string_view> words) {
  std::vector<LocatedLine> lines;
  std::size_t begin = 0;
  // With this flag, "ab\ncd\nef" gives only "cd" at offset 3: "ab" may be the tail of a longer
  // line, and "ef" has no line feed yet.
  if (dropsFirstLine) {
    const auto first = bytes.find('\n');
    if (first == std::string_view::npos) return lines;
    begin = first + 1;
  }
  const auto last = bytes.rfind('\n');
  if (last == std::string_view::npos || last < begin) return lines;
  // Only [begin, end) holds complete lines; each ends with a line feed before `end`.
  const std::size_t end = last + 1;
  for (std::size_t start = begin; start < end;) {
    // Always finds a line feed, since the byte before `end` is one; the pointer therefore needs no
    // null check.
    const auto* feed = static_cast<const char*>(std::memchr(bytes.data() + start, '\n', end - start));
    const auto length = static_cast<std::size_t>(feed - bytes.data()) - start;
    const auto line = bytes.substr(start, length);
    if (std::any_of(words.begin(), words.end(), [&](std::string_view word) { return line.find(word) != line.npos; }))
      lines.push_back({start, line});
    start += length + 1;
  }
  return lines;
}

// ---- Record order and merging -------------------------------------------------------------------------

bool CodexLogRecordOrder::isNewer(const CodexLogRecordOrder& than) const {
  // Timestamps compare as text, which for four-digit ASCII dates is also the order in time. The
  // later keys settle lines of the same millisecond. Equal orders make neither side newer.
  if (timestamp != than.timestamp) return timestamp > than.timestamp;
  if (modifiedAt != than.modifiedAt) return modifiedAt > than.modifiedAt;
  if (sourcePath != than.sourcePath) return sourcePath > than.sourcePath;
  if (rangeOffset != than.rangeOffset) return rangeOffset > than.rangeOffset;
  return lineIndex > than.lineIndex;
}

bool CodexLogRecordMerger::counts(std::string_view timestamp) const {
  // Compares text and includes the minimum itself; without a minimum, every timestamp counts.
  return !minimumTimestamp_ || timestamp >= *minimumTimestamp_;
}

void CodexLogRecordMerger::offerCompleteLines(std::string_view bytes, bool dropsFirstLine,
                                              const CodexLogRecordOrder& range) {
  // Here a line's index is its byte offset within the range, not a line count. It grows along the
  // range just the same, which is all the order needs.
  const auto lines = CodexLogLineGrammar::completeLinesHolding(bytes, dropsFirstLine, recordWords);
  // Last line first: an older record of a key kept already is then dropped without being copied.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    offer(line->text, range, static_cast<std::int64_t>(line->offset));
}

void CodexLogRecordMerger::offer(std::string_view line, const CodexLogRecordOrder& range, std::int64_t lineIndex) {
  auto& tokens = scratch_.tokens;
  auto& fields = scratch_.fields;
  // The scratch buffers are reused from line to line, so the views below hold only until the next
  // offer; whatever is kept must be copied before returning.
  if (!tokenizeTimestamped(line, scratch_.decoded, tokens) || !counts(tokens[0])) return;
  const std::string_view timestamp = tokens[0];
  // The order compares before anything is copied: an older line is dropped as it is.
  const auto isNewerThanKept = [&](const auto& records, const auto& key) {
    const auto it = records.find(key);
    if (it == records.end()) return true;
    const auto& kept = it->second.order;
    // Repeats the comparison of CodexLogRecordOrder::isNewer on views. The two must change
    // together, or the kept record would disagree with the ranks. A tie returns false, so offering
    // the same line twice changes nothing.
    if (timestamp != kept.timestamp) return timestamp > std::string_view(kept.timestamp);
    if (range.modifiedAt != kept.modifiedAt) return range.modifiedAt > kept.modifiedAt;
    if (range.sourcePath != kept.sourcePath) return range.sourcePath > kept.sourcePath;
    if (range.rangeOffset != kept.rangeOffset) return range.rangeOffset > kept.rangeOffset;
    return lineIndex > kept.lineIndex;
  };
  const auto orderOf = [&] {
    return CodexLogRecordOrder{std::string(timestamp), range.modifiedAt, range.sourcePath, range.rangeOffset, lineIndex};
  };
  // The three kinds are tried independently, and each parser refills `fields`. The views from an
  // earlier one stay valid because they point to the line's text, not into that vector.
  if (const auto sync = ownerSyncOf(tokens, fields); sync && isNewerThanKept(ownerSyncs_, sync->windowID))
    ownerSyncs_.insert_or_assign(sync->windowID,
                                 OwnerSyncRecord{{std::string(sync->timestamp), sync->windowID,
                                                  std::string(sync->conversationID), sync->originWebContentsID,
                                                  std::string(sync->ownerRoutePath)},
                                                 orderOf()});
  if (const auto state = rendererStateOf(tokens, fields); state && isNewerThanKept(rendererStates_, state->windowID))
    rendererStates_.insert_or_assign(
        state->windowID,
        RendererStateRecord{{std::string(state->timestamp), state->windowID, state->isVisible, state->isExplicitRemoval},
                            orderOf()});
  if (const auto rebound = reboundOf(tokens, fields)) {
    // Rebounds are keyed by conversation, not by window, so a conversation moved from window 1 to
    // 2 and then to 3 keeps only the move to 3.
    const std::string key(rebound->conversationID);
    if (isNewerThanKept(rebounds_, key))
      rebounds_.insert_or_assign(key, ReboundRecord{{std::string(rebound->timestamp), key, rebound->ownerWebContentsID,
                                                     rebound->previousOwnerWebContentsID, rebound->previousWindowID,
                                                     rebound->windowID},
                                                    orderOf()});
  }
}

std::map<std::int64_t, Snapshot::OwnerSync> CodexLogRecordMerger::ownerSyncs() const {
  std::map<std::int64_t, Snapshot::OwnerSync> out;
  std::int64_t rank = 0;
  // Rank 0 is the newest. The result is a map sorted by window id, so the rank is what carries the
  // recency order to the caller.
  for (const auto* item : newestFirst(ownerSyncs_)) {
    const auto& f = item->second.fields;
    if (const auto when = CodexLogLineGrammar::date(f.timestamp))
      out.emplace(item->first,
                  Snapshot::OwnerSync{f.windowID, f.conversationID, f.originWebContentsID, f.ownerRoutePath, *when, rank});
    // Counts undated records too, so ranks can have gaps: if the second of three has no valid
    // date, the others get 0 and 2. Only their order has a meaning.
    ++rank;
  }
  return out;
}

std::map<std::int64_t, Snapshot::PrimaryRendererVisibility> CodexLogRecordMerger::rendererVisibilities() const {
  std::map<std::int64_t, Snapshot::PrimaryRendererVisibility> out;
  // No rank is given here, so map order is enough and the records need no sorting.
  for (const auto& [key, record] : rendererStates_) {
    const auto& f = record.fields;
    if (const auto when = CodexLogLineGrammar::date(f.timestamp))
      out.emplace(key, Snapshot::PrimaryRendererVisibility{f.windowID, f.isVisible, *when, f.isExplicitRemoval});
  }
  return out;
}

std::map<std::string, Snapshot::CapturedSessionRouteRebound> CodexLogRecordMerger::rebounds() const {
  std::map<std::string, Snapshot::CapturedSessionRouteRebound> out;
  std::int64_t rank = 0;
  for (const auto* item : newestFirst(rebounds_)) {
    const auto& f = item->second.fields;
    if (const auto when = CodexLogLineGrammar::date(f.timestamp))
      out.emplace(item->first,
                  Snapshot::CapturedSessionRouteRebound{f.conversationID, f.ownerWebContentsID,
                                                        f.previousOwnerWebContentsID, f.previousWindowID, f.windowID,
                                                        *when, rank});
    ++rank;
  }
  return out;
}

std::map<std::int64_t, bool> CodexLogRecordMerger::liveness() const {
  std::map<std::int64_t, bool> out;
  for (const auto& [id, sync] : ownerSyncs_) {
    const auto state = rendererStates_.find(id);
    // An owner sync newer than the window's last renderer state outweighs it: removed at
    // 10:00:00.000 and synced at 10:00:01.000 means live. The other way round, the removal holds
    // and the window is not live. With no state at all, the sync alone is enough.
    out[id] = state == rendererStates_.end() || sync.order.isNewer(state->second.order) ||
              state->second.fields.isVisible;
  }
  // Windows without an owner sync have nothing to outweigh their state, so its visibility decides.
  // The check keeps this loop from overwriting the answers above.
  for (const auto& [id, state] : rendererStates_)
    if (!ownerSyncs_.contains(id)) out[id] = state.fields.isVisible;
  return out;
}

// Windows known to be not live are left out just like unknown ones; liveness() keeps the two
// apart.
std::set<std::int64_t> CodexLogRecordMerger::liveWindowIDs() const {
  std::set<std::int64_t> out;
  for (const auto& [id, live] : liveness())
    if (live) out.insert(id);
  return out;
}

}  // namespace velmora::mac
