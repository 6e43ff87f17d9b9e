#include "codex_routing/codex_log_window_snapshot.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Snapshot = CodexLogWindowSnapshot;

// An optional sign and ASCII digits within the signed 64-bit range, and not negative: every integer
// field of every line kind is a window or web contents id.
std::optional<std::int64_t> nonNegativeInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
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

bool fixedTokens(const std::vector<std::string>& tokens,
                 std::initializer_list<std::pair<std::size_t, std::string_view>> expected) {
  return std::all_of(expected.begin(), expected.end(),
                     [&](const auto& item) { return tokens[item.first] == item.second; });
}

const std::string* field(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> integerField(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto* value = field(fields, key);
  return value ? nonNegativeInteger(*value) : std::nullopt;
}

std::optional<bool> booleanField(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto* value = field(fields, key);
  if (!value) return std::nullopt;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return std::nullopt;
}

// Tokens of a line whose token 0 is an exact timestamp; none otherwise.
std::optional<std::vector<std::string>> timestampedTokens(std::string_view line, std::size_t minimum) {
  auto tokens = CodexLogLineGrammar::lineTokens(line);
  if (tokens.size() < minimum || tokens.empty() || !CodexLogLineGrammar::isExactISOUTCTimestamp(tokens[0]))
    return std::nullopt;
  return tokens;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The kept records of a map, newest first; records with equal orders are the same line, so the
// smaller key first only keeps the order total.
template <class Key, class Record>
std::vector<const std::pair<const Key, Record>*> newestFirst(const std::map<Key, Record>& records) {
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

std::vector<std::string> CodexLogLineGrammar::lineTokens(std::string_view line) {
  std::string text = text::lossy_utf8(line);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '\t') {
      if (i > start) tokens.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

std::optional<std::map<std::string, std::string>> CodexLogLineGrammar::exactFields(
    const std::vector<std::string>& tokens, std::size_t from) {
  std::map<std::string, std::string> fields;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const auto& token = tokens[i];
    const auto equals = token.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 >= token.size()) continue;
    if (!fields.emplace(token.substr(0, equals), token.substr(equals + 1)).second) return std::nullopt;
  }
  return fields;
}

bool CodexLogLineGrammar::isExactISOUTCTimestamp(std::string_view token) {
  std::vector<char32_t> characters;
  while (!token.empty()) {
    char32_t c = 0;
    const auto length = text::decode_one(token, &c);
    if (length == 0) return false;
    characters.push_back(c);
    if (characters.size() > 24) return false;
    token.remove_prefix(length);
  }
  if (characters.size() != 24) return false;
  static constexpr std::array<std::pair<std::size_t, char32_t>, 7> separators = {
      {{4, U'-'}, {7, U'-'}, {10, U'T'}, {13, U':'}, {16, U':'}, {19, U'.'}, {23, U'Z'}}};
  for (std::size_t i = 0; i < 24; ++i) {
    const auto separator = std::find_if(separators.begin(), separators.end(),
                                        [i](const auto& item) { return item.first == i; });
    if (separator != separators.end()) {
      if (characters[i] != separator->second) return false;
      continue;
    }
    const auto type = u_charType(static_cast<UChar32>(characters[i]));
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) return false;
  }
  return true;
}

std::optional<CodexDate> CodexLogLineGrammar::date(std::string_view timestamp) {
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
  if (*day > monthLength || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::int64_t days = daysFromCivil(*year, *month, *day);
  const std::int64_t ms =
      ((days * 24 + *hour) * 60 + *minute) * 60'000 + static_cast<std::int64_t>(*second) * 1000 + *milliseconds;
  return CodexDate(std::chrono::milliseconds(ms));
}

std::string CodexLogLineGrammar::timestampText(CodexDate date) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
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
  const auto tokens = timestampedTokens(line, 13);
  if (!tokens || !fixedTokens(*tokens, {{2, "[electron-message-handler]"},
                                        {3, "IAB_LIFECYCLE"},
                                        {4, "received"},
                                        {5, "browser"},
                                        {6, "sidebar"},
                                        {7, "owner"},
                                        {8, "sync"}}))
    return std::nullopt;
  const auto fields = exactFields(*tokens, 9);
  if (!fields) return std::nullopt;
  const auto windowID = integerField(*fields, "windowId");
  const auto origin = integerField(*fields, "originWebContentsId");
  const auto* conversation = field(*fields, "conversationId");
  const auto* route = field(*fields, "ownerRoutePath");
  if (!windowID || !origin || !conversation || !route) return std::nullopt;
  return CodexOwnerSyncFields{(*tokens)[0], *windowID, *conversation, *origin, *route};
}

std::optional<CodexPrimaryRendererState> CodexLogLineGrammar::parsePrimaryRendererState(std::string_view line) {
  const auto tokens = timestampedTokens(line, 1);
  if (!tokens) return std::nullopt;
  if (tokens->size() >= 9 && fixedTokens(*tokens, {{2, "[browser-session-registry]"},
                                                   {3, "IAB_LIFECYCLE"},
                                                   {4, "removed"},
                                                   {5, "browser"},
                                                   {6, "session"},
                                                   {7, "window"}})) {
    if (const auto fields = exactFields(*tokens, 8))
      if (const auto windowID = integerField(*fields, "windowId"))
        return CodexPrimaryRendererState{(*tokens)[0], *windowID, false, true};
  }
  const auto fields = exactFields(*tokens, 0);
  if (!fields) return std::nullopt;
  const auto* appearance = field(*fields, "rendererWindowAppearance");
  const auto windowID = integerField(*fields, "rendererWindowId");
  const auto visible = booleanField(*fields, "rendererWindowVisible");
  if (!appearance || *appearance != "primary" || !windowID || !visible) return std::nullopt;
  return CodexPrimaryRendererState{(*tokens)[0], *windowID, *visible, false};
}

std::optional<CodexPrimaryRendererFocusState> CodexLogLineGrammar::parsePrimaryRendererFocusState(
    std::string_view line) {
  const auto tokens = timestampedTokens(line, 1);
  if (!tokens) return std::nullopt;
  const auto fields = exactFields(*tokens, 0);
  if (!fields) return std::nullopt;
  const auto* appearance = field(*fields, "rendererWindowAppearance");
  const auto* visible = field(*fields, "rendererWindowVisible");
  const auto windowID = integerField(*fields, "rendererWindowId");
  const auto focused = booleanField(*fields, "rendererWindowFocused");
  if (!appearance || *appearance != "primary" || !visible || *visible != "true" || !windowID || !focused)
    return std::nullopt;
  return CodexPrimaryRendererFocusState{(*tokens)[0], *windowID, *focused};
}

std::optional<CodexCapturedSessionRouteReboundFields> CodexLogLineGrammar::parseCapturedSessionRouteRebound(
    std::string_view line) {
  const auto tokens = timestampedTokens(line, 13);
  if (!tokens || !fixedTokens(*tokens, {{1, "info"},
                                        {2, "[browser-session-registry]"},
                                        {3, "IAB_LIFECYCLE"},
                                        {4, "rebound"},
                                        {5, "captured"},
                                        {6, "session"},
                                        {7, "route"}}))
    return std::nullopt;
  const auto fields = exactFields(*tokens, 8);
  if (!fields) return std::nullopt;
  const auto* conversation = field(*fields, "conversationId");
  const auto owner = integerField(*fields, "ownerWebContentsId");
  const auto previousOwner = integerField(*fields, "previousOwnerWebContentsId");
  const auto previousWindow = integerField(*fields, "previousWindowId");
  const auto window = integerField(*fields, "windowId");
  if (!conversation || !owner || !previousOwner || !previousWindow || !window || *previousWindow == *window)
    return std::nullopt;
  return CodexCapturedSessionRouteReboundFields{(*tokens)[0], *conversation, *owner, *previousOwner, *previousWindow,
                                                *window};
}

// ---- Record order and merging -------------------------------------------------------------------------

bool CodexLogRecordOrder::isNewer(const CodexLogRecordOrder& than) const {
  if (timestamp != than.timestamp) return timestamp > than.timestamp;
  if (modifiedAt != than.modifiedAt) return modifiedAt > than.modifiedAt;
  if (sourcePath != than.sourcePath) return sourcePath > than.sourcePath;
  if (rangeOffset != than.rangeOffset) return rangeOffset > than.rangeOffset;
  return lineIndex > than.lineIndex;
}

bool CodexLogRecordMerger::counts(std::string_view timestamp) const {
  return !minimumTimestamp_ || timestamp >= *minimumTimestamp_;
}

void CodexLogRecordMerger::offer(std::string_view line, const CodexLogRecordOrder& order) {
  const auto keep = [&](auto& records, const auto& key, auto fields) {
    if (!counts(fields.timestamp)) return;
    auto record = typename std::decay_t<decltype(records)>::mapped_type{std::move(fields), order};
    record.order.timestamp = record.fields.timestamp;
    const auto it = records.find(key);
    if (it != records.end() && !record.order.isNewer(it->second.order)) return;
    records.insert_or_assign(key, std::move(record));
  };
  if (auto sync = CodexLogLineGrammar::parseOwnerSync(line)) {
    const auto key = sync->windowID;
    keep(ownerSyncs_, key, std::move(*sync));
  }
  if (auto state = CodexLogLineGrammar::parsePrimaryRendererState(line)) {
    const auto key = state->windowID;
    keep(rendererStates_, key, std::move(*state));
  }
  if (auto rebound = CodexLogLineGrammar::parseCapturedSessionRouteRebound(line)) {
    const auto key = rebound->conversationID;
    keep(rebounds_, key, std::move(*rebound));
  }
}

std::map<std::int64_t, Snapshot::OwnerSync> CodexLogRecordMerger::ownerSyncs() const {
  std::map<std::int64_t, Snapshot::OwnerSync> out;
  std::int64_t rank = 0;
  for (const auto* item : newestFirst(ownerSyncs_)) {
    const auto& f = item->second.fields;
    if (const auto when = CodexLogLineGrammar::date(f.timestamp))
      out.emplace(item->first,
                  Snapshot::OwnerSync{f.windowID, f.conversationID, f.originWebContentsID, f.ownerRoutePath, *when, rank});
    ++rank;
  }
  return out;
}

std::map<std::int64_t, Snapshot::PrimaryRendererVisibility> CodexLogRecordMerger::rendererVisibilities() const {
  std::map<std::int64_t, Snapshot::PrimaryRendererVisibility> out;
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
    out[id] = state == rendererStates_.end() || sync.order.isNewer(state->second.order) ||
              state->second.fields.isVisible;
  }
  for (const auto& [id, state] : rendererStates_)
    if (!ownerSyncs_.contains(id)) out[id] = state.fields.isVisible;
  return out;
}

std::set<std::int64_t> CodexLogRecordMerger::liveWindowIDs() const {
  std::set<std::int64_t> out;
  for (const auto& [id, live] : liveness())
    if (live) out.insert(id);
  return out;
}

}  // namespace velmora::mac
