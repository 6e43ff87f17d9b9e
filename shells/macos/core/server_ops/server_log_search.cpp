#include "server_ops/server_log_search.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace velmora::mac {

namespace {

using ErrorKind = ServerLogSearchError::Kind;
using Clock = std::chrono::steady_clock;

// The lines of a search, one at a time; none at the end.
using LineSource = std::function<const ServerLogLine*()>;

struct Collector {
  std::vector<ServerLogSearchOccurrence> occurrences;
  std::size_t limit;
};

ServerLogSearchResult failed(ErrorKind kind) { return {{}, false, ServerLogSearchError{kind, 0}}; }

bool isASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Simple case folding scalar by scalar, keeping every scalar's UTF-16 length so that offsets in the
// folded text are offsets in the original.
icu::UnicodeString folded(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    out.append(U16_LENGTH(f) == U16_LENGTH(c) ? f : c);
  }
  return out;
}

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
    if (collector.occurrences.size() >= collector.limit) return LineOutcome::truncated;
    const auto range = ServerLogTextRange::make(at, queryLength);
    if (!range) break;
    collector.occurrences.push_back({sequence, *range});
    from = at + std::max<std::int64_t>(queryLength, 1);
  }
  return LineOutcome::done;
}

ServerLogSearchResult literalSearch(const LineSource& next, const std::string& query, bool isCaseSensitive,
                                    std::size_t limit, const std::stop_token& cancellation) {
  Collector collector{{}, limit};
  const bool asciiQuery = isASCII(query);
  std::string loweredQuery;
  for (const char c : query) loweredQuery += asciiLower(c);
  const icu::UnicodeString query16 = isCaseSensitive ? utf16(query) : folded(utf16(query));
  std::string buffer;
  while (const ServerLogLine* line = next()) {
    if (cancellation.stop_requested()) return failed(ErrorKind::evaluationTimedOut);
    LineOutcome outcome;
    if (asciiQuery && isASCII(line->text)) {
      // ASCII text: byte offsets are UTF-16 offsets, and folding is lower-casing.
      std::string_view haystack = line->text;
      std::string_view needle = query;
      if (!isCaseSensitive) {
        buffer.resize(line->text.size());
        for (std::size_t i = 0; i < line->text.size(); ++i) buffer[i] = asciiLower(line->text[i]);
        haystack = buffer;
        needle = loweredQuery;
      }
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
  bool timedOut = false;
  std::uint32_t calls = 0;

  bool exhausted() {
    if (cancellation->stop_requested() || Clock::now() >= deadline) timedOut = true;
    return timedOut;
  }
  // The progress callback runs for every position tried; the clock is read every 256 calls.
  bool exhaustedSometimes() { return (++calls & 0xFF) == 0 ? exhausted() : cancellation->stop_requested(); }
};

UBool U_CALLCONV onMatchSteps(const void* context, int32_t) {
  return !static_cast<Budget*>(const_cast<void*>(context))->exhausted();
}
UBool U_CALLCONV onFindProgress(const void* context, int64_t) {
  return !static_cast<Budget*>(const_cast<void*>(context))->exhaustedSometimes();
}

ServerLogSearchResult regularExpressionSearch(const LineSource& next, const std::string& query, bool isCaseSensitive,
                                              std::size_t limit, double duration, const std::stop_token& cancellation) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(utf16(query), isCaseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_FAILURE(status) || !pattern) return failed(ErrorKind::invalidRegularExpression);
  if (!std::isfinite(duration) || duration <= 0) return failed(ErrorKind::evaluationTimedOut);
  const auto budgetLength = std::chrono::duration<double>(std::min(duration, 1e9));
  Budget budget{&cancellation, Clock::now() + std::chrono::duration_cast<Clock::duration>(budgetLength)};
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return failed(ErrorKind::invalidRegularExpression);
  matcher->setMatchCallback(onMatchSteps, &budget, status);
  matcher->setFindProgressCallback(onFindProgress, &budget, status);

  Collector collector{{}, limit};
  UText* ascii = nullptr;
  icu::UnicodeString wide;
  while (const ServerLogLine* line = next()) {
    if (budget.exhausted()) break;
    status = U_ZERO_ERROR;
    // ASCII text is matched in place: its byte offsets are its UTF-16 offsets.
    if (isASCII(line->text)) {
      ascii = utext_openUTF8(ascii, line->text.data(), static_cast<int64_t>(line->text.size()), &status);
      matcher->reset(ascii);
    } else {
      wide = utf16(line->text);
      matcher->reset(wide);
    }
    bool truncated = false;
    while (matcher->find(status)) {
      const std::int64_t start = matcher->start64(status);
      const std::int64_t end = matcher->end64(status);
      if (U_FAILURE(status) || end <= start) continue;
      if (collector.occurrences.size() >= collector.limit) {
        truncated = true;
        break;
      }
      if (const auto range = ServerLogTextRange::make(start, end - start)) {
        collector.occurrences.push_back({line->sequence, *range});
      }
    }
    if (budget.timedOut || status == U_REGEX_STOPPED_BY_CALLER) {
      budget.timedOut = true;
      break;
    }
    if (truncated) {
      utext_close(ascii);
      return {std::move(collector.occurrences), true, std::nullopt};
    }
  }
  utext_close(ascii);
  if (budget.timedOut) return failed(ErrorKind::evaluationTimedOut);
  return {std::move(collector.occurrences), false, std::nullopt};
}

ServerLogSearchResult searchLines(const LineSource& next, const ServerLogSearchQuery& q,
                                  const std::stop_token& cancellation) {
  if (q.query.empty()) return ServerLogSearchResult::empty();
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

std::optional<ServerLogSearchMode> serverLogSearchModeFromRawValue(std::string_view text) {
  if (text == "literal") return ServerLogSearchMode::literal;
  if (text == "regularExpression") return ServerLogSearchMode::regularExpression;
  return std::nullopt;
}

std::optional<ServerLogTextRange> ServerLogTextRange::make(std::int64_t location, std::int64_t length) {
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
    case Kind::transcriptUnavailable:
      break;
  }
  return "Log transcript could not be read";
}

ServerLogSearchResult::ServerLogSearchResult(std::vector<ServerLogSearchOccurrence> occurrences_, bool isTruncated_,
                                             std::optional<ServerLogSearchError> error_)
    : occurrences(std::move(occurrences_)), isTruncated(isTruncated_), error(std::move(error_)) {
  for (const auto& o : occurrences) rangesByLine[o.sequence].push_back(o.range);
}

ServerLogSearchResult ServerLogSearchEngine::search(const std::vector<ServerLogLine>& lines,
                                                    const ServerLogSearchQuery& query, std::stop_token cancellation) {
  std::size_t at = 0;
  return searchLines([&]() -> const ServerLogLine* { return at < lines.size() ? &lines[at++] : nullptr; }, query,
                     cancellation);
}

ServerLogSearchResult ServerLogSearchEngine::search(ServerLogTranscript& transcript,
                                                    const ServerLogTranscriptSnapshot& snapshot,
                                                    const ServerLogSearchQuery& query, std::stop_token cancellation) {
  bool didFail = false, didCancel = false;
  std::int64_t nextRow = 0;
  std::vector<ServerLogLine> page;
  std::size_t pageIndex = 0;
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
    if (!read || read->empty()) {
      didFail = true;
      return nullptr;
    }
    page = std::move(*read);
    nextRow += static_cast<std::int64_t>(page.size());
    pageIndex = 1;
    return &page[0];
  };
  ServerLogSearchResult result = searchLines(next, query, cancellation);
  if (didFail) return failed(ErrorKind::transcriptUnavailable);
  if (didCancel) return failed(ErrorKind::evaluationTimedOut);
  return result;
}

}  // namespace velmora::mac
