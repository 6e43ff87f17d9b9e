/*
 * Finds the matches of a query in a run of log lines, pulled one at a time so that both public
 * searches share the same code. searchLines checks the query and the limits, then hands over to
 * the literal or the regular-expression search, which reads each line as ASCII bytes or UTF-16 and
 * collects ranges until a match beyond the limit turns up. The line source returns null when the
 * text ends, but also after a failed page or a stopped token, so the transcript search keeps flags
 * for those two and checks them before it returns the result.
 */
#include "server_ops/server_log_search.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "support/unicode.hpp"

namespace velmora::mac {

namespace {

using ErrorKind = ServerLogSearchError::Kind;
using Clock = std::chrono::steady_clock;

// The lines of a search, one at a time; none at the end.
using LineSource = std::function<const ServerLogLine*()>;

// The matches kept so far, in line order, and how many may be kept; searchLines has raised the
// limit to at least 1.
struct Collector {
  std::vector<ServerLogSearchOccurrence> occurrences;
  std::size_t limit;
};

// A failure carries no matches: whatever was collected before it is dropped.
ServerLogSearchResult failed(ErrorKind kind) { return {{}, false, ServerLogSearchError{kind, 0}}; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Writes the text with ASCII letters lower-cased to `out` (of the same size), eight bytes at a time;
// returns whether the text is all ASCII.
bool asciiLowercased(std::string_view text, char* out) {
  // The same byte repeated in all eight lanes, so that one 64-bit operation works on eight
  // characters.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Gathers the high bits of the whole text; one test at the end replaces a check per byte.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    high |= word;
    // With the high bits cleared, the sums below stay within their own byte: the largest is 0x7F +
    // 0x3F = 0xBE, so nothing carries into the next character.
    const std::uint64_t seven = word & ~highs;
    const std::uint64_t aboveZ = seven + (0x7F - 'Z') * ones;       // high bit set from 'Z' + 1 on
    const std::uint64_t fromA = seven + (0x80 - 'A') * ones;        // high bit set from 'A' on
    // For 'Q' (0x51) fromA is 0x90 and aboveZ 0x76, so the mark 0x80 stays and the case bit 0x20
    // gives 0x71, 'q'. For '[' (0x5B) aboveZ is 0x80 and cancels the mark.
    const std::uint64_t upper = (fromA & ~aboveZ) & ~word & highs;  // 'A' to 'Z', ASCII only
    word |= upper >> 2;                                             // 0x80 >> 2 is the case bit
    std::memcpy(out + i, &word, sizeof word);
  }
  // The last zero to seven bytes do not fill a word and are handled singly by the same rule.
  for (; i < text.size(); ++i) {
    high |= static_cast<unsigned char>(text[i]);
    out[i] = asciiLower(text[i]);
  }
  return (high & highs) == 0;
}

// ICU puts U+FFFD in place of malformed UTF-8, so ranges in such a line count the units of the
// converted text.
icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Simple case folding scalar by scalar, keeping every scalar's UTF-16 length so that offsets in the
// folded text are offsets in the original.
icu::UnicodeString folded(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  // Steps by whole scalars, so a surrogate pair is folded as one character and not as two halves.
  for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    // A fold that needs a different number of code units is not applied, because it would shift
    // every later range in the line.
    out.append(U16_LENGTH(f) == U16_LENGTH(c) ? f : c);
  }
  return out;
}

// truncated means that a match beyond the limit was seen; reaching the limit exactly is still
// done.
enum class LineOutcome { done, truncated, cancelled };

// One line's literal matches: `find(from)` gives the next match position at or after `from`, or -1.
template <class Find>
LineOutcome literalMatches(std::uint64_t sequence, std::int64_t textLength, std::int64_t queryLength, Find&& find,
                           Collector& collector, const std::stop_token& cancellation) {
  std::int64_t from = 0;
  while (from <= textLength) {
    if (cancellation.stop_requested()) return LineOutcome::cancelled;
    const std::int64_t at = find(from);
    if (at < 0) break;
    // Tested once a further match is known and before it is stored: with a limit of 2, two matches
    // end as done, and a third gives truncated with the first two kept.
    if (collector.occurrences.size() >= collector.limit) return LineOutcome::truncated;
    const auto range = ServerLogTextRange::make(at, queryLength);
    if (!range) break;
    collector.occurrences.push_back({sequence, *range});
    // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, not at 1. The step of at least 1
    // keeps the loop moving.
    from = at + std::max<std::int64_t>(queryLength, 1);
  }
  return LineOutcome::done;
}

// The query is prepared once in each form it may be needed in, since the byte or the UTF-16 path
// is chosen anew for each line.
ServerLogSearchResult literalSearch(const LineSource& next, const std::string& query, bool isCaseSensitive,
                                    std::size_t limit, const std::stop_token& cancellation) {
  Collector collector{{}, limit};
  const bool asciiQuery = unicode::isASCII(query);
  std::string loweredQuery;
  for (const char c : query) loweredQuery += asciiLower(c);
  const icu::UnicodeString query16 = isCaseSensitive ? utf16(query) : folded(utf16(query));
  std::string buffer;
  while (const ServerLogLine* line = next()) {
    // A stopped token has no kind of its own and is reported as evaluationTimedOut, here as in the
    // regular-expression search.
    if (cancellation.stop_requested()) return failed(ErrorKind::evaluationTimedOut);
    LineOutcome outcome;
    // ASCII text: byte offsets are UTF-16 offsets, and folding is lower-casing (done in the same
    // pass that finds out whether the line is ASCII).
    bool ascii = asciiQuery;
    // One non-ASCII character in the query or the line rules out the byte path. In "é k" the k is
    // at byte 3 but at UTF-16 unit 2, so a byte offset would be the wrong range.
    if (ascii && !isCaseSensitive) {
      buffer.resize(line->text.size());
      ascii = asciiLowercased(line->text, buffer.data());
    } else if (ascii) {
      ascii = unicode::isASCII(line->text);
    }
    if (ascii) {
      const std::string_view haystack = isCaseSensitive ? std::string_view(line->text) : std::string_view(buffer);
      const std::string_view needle = isCaseSensitive ? std::string_view(query) : std::string_view(loweredQuery);
      outcome = literalMatches(
          line->sequence, static_cast<std::int64_t>(haystack.size()), static_cast<std::int64_t>(needle.size()),
          [&](std::int64_t from) {
            const auto at = haystack.find(needle, static_cast<std::size_t>(from));
            return at == std::string_view::npos ? std::int64_t{-1} : static_cast<std::int64_t>(at);
          },
          collector, cancellation);
    } else {
      const icu::UnicodeString text = isCaseSensitive ? utf16(line->text) : folded(utf16(line->text));
      outcome = literalMatches(
          line->sequence, text.length(), query16.length(),
          [&](std::int64_t from) {
            // The search position may equal the length after a match at the very end; nothing can
            // follow it.
            if (from >= text.length()) return std::int64_t{-1};
            return static_cast<std::int64_t>(text.indexOf(query16, static_cast<std::int32_t>(from)));
          },
          collector, cancellation);
    }
    if (outcome == LineOutcome::cancelled) return failed(ErrorKind::evaluationTimedOut);
    if (outcome == LineOutcome::truncated) return {std::move(collector.occurrences), true, std::nullopt};
  }
  return {std::move(collector.occurrences), false, std::nullopt};
}

// The budget both regular-expression callbacks check: a stopped token or the deadline passed.
struct Budget {
  const std::stop_token* cancellation;
  Clock::time_point deadline;
  // Stays set once it is set, so the line loop can still see it after the matcher has returned.
  bool timedOut = false;
  std::uint32_t calls = 0;

  bool exhausted() {
    if (cancellation->stop_requested() || Clock::now() >= deadline) timedOut = true;
    return timedOut;
  }
  // The progress callback runs for every position tried; the clock is read every 256 calls.
  bool exhaustedSometimes() { return (++calls & 0xFF) == 0 ? exhausted() : cancellation->stop_requested(); }
};

// ICU goes on while the callback returns true and gives up with U_REGEX_STOPPED_BY_CALLER on
// false, hence the negation. The cast drops const because the check writes to the Budget, which is
// itself not a const object.
UBool U_CALLCONV onMatchSteps(const void* context, int32_t) {
  return static_cast<UBool>(!static_cast<Budget*>(const_cast<void*>(context))->exhausted());
}
UBool U_CALLCONV onFindProgress(const void* context, int64_t) {
  return static_cast<UBool>(!static_cast<Budget*>(const_cast<void*>(context))->exhaustedSometimes());
}

// The longest run of ASCII characters that every match of the pattern contains, lower-cased when
// matching ignores case; empty when there is none or the pattern is not plain enough to tell
// (alternation at the top, inline flags, quoting, escapes that take arguments). Runs are taken at the
// top level only; a character followed by a quantifier ends its run without joining it.
std::string requiredLiteral(std::string_view p, bool isCaseSensitive) {
  // In "error: (\d+) timeouts?" the runs are "error: " and " timeout", as the "s" is optional; the
  // second is longer and is returned.
  std::string best, run;
  bool lastInRun = false;
  const auto endRun = [&] {
    // A strict comparison, so the earlier of two equally long runs is kept.
    if (run.size() > best.size()) best = run;
    run.clear();
    lastInRun = false;
  };
  const auto isLetterOrDigit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Escapes without arguments (classes, anchors, control characters); the rest are refused.
  const std::string_view plainEscapes = "dDsSwWbBhHvVRXGAzZntrfea";
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const char e = p[++i];
      if (isLetterOrDigit(e)) {
        // An escape such as \x or \Q changes how the characters after it are read, so the whole
        // pattern gives no required text.
        if (plainEscapes.find(e) == std::string_view::npos) return {};
        endRun();
      } else if (depth == 0 && e >= 0x20 && e < 0x7F) {
        // An escaped punctuation mark stands for itself: "\." adds a dot to the run.
        run += isCaseSensitive ? e : asciiLower(e);
        lastInRun = true;
      } else {
        endRun();
      }
      continue;
    }
    switch (c) {
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?') {
          const char n = i + 2 < p.size() ? p[i + 2] : '\0';
          // Lets through non-capturing, atomic and named groups and lookarounds. Their text is
          // skipped since depth is above 0, so a negative lookahead cannot add text that a match
          // must not have.
          if (n != ':' && n != '=' && n != '!' && n != '<' && n != '>') return {};
        }
        ++depth;
        endRun();
        break;
      case ')':
        if (--depth < 0) return {};
        endRun();
        break;
      case '|':
        // With "foo|bar" neither word is in every match. Inside a group the bar changes nothing,
        // as no run is taken there.
        if (depth == 0) return {};
        break;
      case '[': {
        // A set, nested sets and escapes included; one that starts with ']' is refused.
        std::size_t at = i + 1;
        if (at < p.size() && p[at] == '^') ++at;
        if (at < p.size() && p[at] == ']') return {};
        int sets = 1;
        for (i = at; i < p.size() && sets > 0; ++i) {
          if (p[i] == '\\') {
            if (i + 1 < p.size() && (p[i + 1] == 'c' || p[i + 1] == 'Q')) return {};
            ++i;
          } else if (p[i] == '[') {
            ++sets;
          } else if (p[i] == ']') {
            --sets;
          }
        }
        if (sets > 0) return {};
        // The set loop leaves i one past the closing bracket and the outer loop adds one more, so
        // one is taken back.
        --i;
        endRun();
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{':
        // The quantifier applies to the last character alone: "abc?" requires "ab". After a group,
        // a set or a class there is nothing to remove.
        if (lastInRun) run.pop_back();
        endRun();
        if (c == '{') {
          // Skips the counts, so that the digits of "{2,5}" are not taken for literal text.
          const auto close = p.find_first_not_of("0123456789,", i + 1);
          if (close == std::string_view::npos || p[close] != '}') return {};
          i = close;
        }
        break;
      default:
        if (depth == 0 && c >= 0x20 && c < 0x7F && c != '.' && c != '^' && c != '$' && c != ']' && c != '}') {
          run += isCaseSensitive ? c : asciiLower(c);
          lastInRun = true;
        } else if (depth == 0) {
          endRun();
        }
    }
  }
  endRun();
  return best;
}

ServerLogSearchResult regularExpressionSearch(const LineSource& next, const std::string& query, bool isCaseSensitive,
                                              std::size_t limit, double duration, const std::stop_token& cancellation) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(utf16(query), isCaseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, parseError, status));
  // Compiling comes before the duration check, so a malformed pattern is reported as such even
  // with no time allowed.
  if (U_FAILURE(status) || !pattern) return failed(ErrorKind::invalidRegularExpression);
  if (!std::isfinite(duration) || duration <= 0) return failed(ErrorKind::evaluationTimedOut);
  // The cap keeps the conversion to clock ticks in range: 1e9 seconds are 1e18 nanoseconds, which
  // fits 64 bits, while a huge double would not.
  const auto budgetLength = std::chrono::duration<double>(std::min(duration, 1e9));
  Budget budget{&cancellation, Clock::now() + std::chrono::duration_cast<Clock::duration>(budgetLength)};
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return failed(ErrorKind::invalidRegularExpression);
  // The match callback covers long work at one position, such as heavy backtracking; the find
  // callback covers the walk from one starting position to the next.
  matcher->setMatchCallback(onMatchSteps, &budget, status);
  matcher->setFindProgressCallback(onFindProgress, &budget, status);

  Collector collector{{}, limit};
  // Lines without the pattern's required text are passed over: all of them when matching respects
  // case (ASCII bytes stand only for themselves in UTF-8), ASCII lines only when it ignores case
  // (elsewhere a letter may match another script's letter, as "k" matches the Kelvin sign).
  const std::string required = requiredLiteral(query, isCaseSensitive);
  std::string lowered;
  // Each line as UTF-16 in one reused buffer (ASCII is widened byte by byte): the matcher's fast
  // path works on UTF-16 text.
  std::vector<UChar> units;
  icu::UnicodeString wide;
  while (const ServerLogLine* line = next()) {
    // Checked for each line, including those passed over below, so the time spent reading lines
    // counts against the budget too.
    if (budget.exhausted()) break;
    // ICU calls do nothing when handed a failed status, so an error from one line must not carry
    // over to the next.
    status = U_ZERO_ERROR;
    const std::string& text = line->text;
    bool ascii;
    if (!required.empty() && !isCaseSensitive) {
      lowered.resize(text.size());
      ascii = asciiLowercased(text, lowered.data());
      if (ascii && std::string_view(lowered).find(required) == std::string_view::npos) continue;
    } else {
      if (!required.empty() && std::string_view(text).find(required) == std::string_view::npos) continue;
      ascii = unicode::isASCII(text);
    }
    if (ascii) {
      units.resize(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) units[i] = static_cast<unsigned char>(text[i]);
      // Makes wide a read-only alias of units without copying. units must stay unchanged while the
      // matcher works on this line; it is refilled before the next reset.
      wide.setTo(false, units.data(), static_cast<std::int32_t>(units.size()));
    } else {
      wide = utf16(text);
    }
    matcher->reset(wide);
    bool truncated = false;
    while (matcher->find(status)) {
      const std::int64_t start = matcher->start64(status);
      const std::int64_t end = matcher->end64(status);
      // Matches of no length are left out: "x*" on "abc" gives no occurrence. ICU itself moves on
      // after an empty match, so the loop still ends.
      if (U_FAILURE(status) || end <= start) continue;
      if (collector.occurrences.size() >= collector.limit) {
        truncated = true;
        break;
      }
      if (const auto range = ServerLogTextRange::make(start, end - start)) {
        collector.occurrences.push_back({line->sequence, *range});
      }
    }
    // Both tests are needed: a stopped token seen between two clock reads ends the match without
    // setting timedOut, and then the status alone tells. This comes before the truncation test, so
    // a timeout wins.
    if (budget.timedOut || status == U_REGEX_STOPPED_BY_CALLER) {
      budget.timedOut = true;
      break;
    }
    if (truncated) return {std::move(collector.occurrences), true, std::nullopt};
  }
  if (budget.timedOut) return failed(ErrorKind::evaluationTimedOut);
  return {std::move(collector.occurrences), false, std::nullopt};
}

ServerLogSearchResult searchLines(const LineSource& next, const ServerLogSearchQuery& q,
                                  const std::stop_token& cancellation) {
  // An empty query is an empty result and not an error, and no line is read for it.
  if (q.query.empty()) return ServerLogSearchResult::empty();
  // Zero or negative limits count as 1. The length is in bytes, so "é" already exceeds a limit of
  // 1.
  const std::int64_t queryLimit = std::max<std::int64_t>(q.maximumQueryUTF8Bytes, 1);
  if (static_cast<std::int64_t>(q.query.size()) > queryLimit) {
    return {{}, false, ServerLogSearchError{ErrorKind::queryTooLong, queryLimit}};
  }
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(q.maximumMatches, 1));
  if (q.mode == ServerLogSearchMode::literal)
    return literalSearch(next, q.query, q.isCaseSensitive, limit, cancellation);
  return regularExpressionSearch(next, q.query, q.isCaseSensitive, limit, q.maximumRegexEvaluationDuration,
                                 cancellation);
}

}  // namespace

std::string_view rawValue(ServerLogSearchMode mode) {
  return mode == ServerLogSearchMode::literal ? "literal" : "regularExpression";
}

// The exact inverse of rawValue; text in another case or with spaces around it gives none.
std::optional<ServerLogSearchMode> serverLogSearchModeFromRawValue(std::string_view text) {
  if (text == "literal") return ServerLogSearchMode::literal;
  if (text == "regularExpression") return ServerLogSearchMode::regularExpression;
  return std::nullopt;
}

std::optional<ServerLogTextRange> ServerLogTextRange::make(std::int64_t location, std::int64_t length) {
  // Subtracting from the maximum cannot overflow once length is known to be non-negative, whereas
  // location + length could. With length at the maximum, any location above 0 is refused.
  if (location < 0 || length < 0 || location > std::numeric_limits<std::int64_t>::max() - length) return std::nullopt;
  return ServerLogTextRange{location, length};
}

std::string ServerLogSearchError::message() const {
  switch (kind) {
    case Kind::queryTooLong:
      return "Find pattern is limited to " + std::to_string(maximumUTF8Bytes) + " UTF-8 bytes";
    case Kind::invalidRegularExpression:
      return "Invalid regular expression";
    case Kind::evaluationTimedOut:
      return "Regular expression took too long";
    // Shares the return after the switch, which also gives the function a value for a kind outside
    // the enum.
    case Kind::transcriptUnavailable:
      break;
  }
  return "Log transcript could not be read";
}

ServerLogSearchResult::ServerLogSearchResult(std::vector<ServerLogSearchOccurrence> occurrences_, bool isTruncated_,
                                             std::optional<ServerLogSearchError> error_)
    : occurrences(std::move(occurrences_)), isTruncated(isTruncated_), error(error_) {
  // Reads the member, since the parameter has been moved from. Ranges of one line keep the order
  // in which they were found.
  for (const auto& o : occurrences) rangesByLine[o.sequence].push_back(o.range);
}

ServerLogSearchResult ServerLogSearchEngine::search(const std::vector<ServerLogLine>& lines,
                                                    const ServerLogSearchQuery& query,
                                                    const std::stop_token& cancellation) {
  std::size_t at = 0;
  return searchLines([&]() -> const ServerLogLine* { return at < lines.size() ? &lines[at++] : nullptr; }, query,
                     cancellation);
}

ServerLogSearchResult ServerLogSearchEngine::search(ServerLogTranscript& transcript,
                                                    const ServerLogTranscriptSnapshot& snapshot,
                                                    const ServerLogSearchQuery& query,
                                                    const std::stop_token& cancellation) {
  bool didFail = false, didCancel = false;
  std::int64_t nextRow = 0;
  std::vector<ServerLogLine> page;
  std::size_t pageIndex = 0;
  // The pointer handed out points into page and holds until the next call, which may replace the
  // page. The search is done with a line before it asks for another.
  const LineSource next = [&]() -> const ServerLogLine* {
    if (cancellation.stop_requested()) {
      didCancel = true;
      return nullptr;
    }
    if (pageIndex < page.size()) return &page[pageIndex++];
    if (didFail || nextRow >= snapshot.lineCount) return nullptr;
    if (cancellation.stop_requested()) {
      didCancel = true;
      return nullptr;
    }
    auto read = transcript.lines(nextRow, snapshot.lineCount, snapshot, 2048, 4'194'304);
    // An empty page before the last row counts as a failure too: there would be no first line to
    // return and nextRow would not advance.
    if (!read || read->empty()) {
      didFail = true;
      return nullptr;
    }
    page = std::move(*read);
    // Advances by the rows received and not by 2,048, because the byte cap can make a page
    // shorter.
    nextRow += static_cast<std::int64_t>(page.size());
    // Row 0 of the new page is returned right here, so the next call starts at row 1.
    pageIndex = 1;
    return &page[0];
  };
  ServerLogSearchResult result = searchLines(next, query, cancellation);
  // The search saw a plain end of lines, so its result may look complete; the flags replace it. A
  // failed read takes precedence over a stopped token.
  if (didFail) return failed(ErrorKind::transcriptUnavailable);
  if (didCancel) return failed(ErrorKind::evaluationTimedOut);
  return result;
}

}  // namespace velmora::mac
