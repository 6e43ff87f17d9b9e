#pragma once
// The find bar of a server-log window: a literal text or a regular expression, optionally case
// sensitive, searched over a transcript snapshot page by page (or over lines the caller holds),
// with a cap on the matches and a wall-clock budget for a regular expression. Ranges are in
// UTF-16 code units of a line's text. A search never throws: a failure is the result's error.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "server_ops/server_log_transcript.hpp"

namespace velmora::mac {

enum class ServerLogSearchMode { literal, regularExpression };
std::string_view rawValue(ServerLogSearchMode mode);
std::optional<ServerLogSearchMode> serverLogSearchModeFromRawValue(std::string_view text);

struct ServerLogTextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  // None for a negative location or length, or a sum that overflows.
  static std::optional<ServerLogTextRange> make(std::int64_t location, std::int64_t length);
  bool operator==(const ServerLogTextRange&) const = default;
  auto operator<=>(const ServerLogTextRange&) const = default;
};

struct ServerLogSearchOccurrence {
  std::uint64_t sequence = 0;
  ServerLogTextRange range;
  bool operator==(const ServerLogSearchOccurrence&) const = default;
};

struct ServerLogSearchError {
  enum class Kind { queryTooLong, invalidRegularExpression, evaluationTimedOut, transcriptUnavailable };
  Kind kind = Kind::evaluationTimedOut;
  std::int64_t maximumUTF8Bytes = 0;  // queryTooLong only
  std::string message() const;
  bool operator==(const ServerLogSearchError&) const = default;
};

struct ServerLogSearchResult {
  ServerLogSearchResult() = default;
  ServerLogSearchResult(std::vector<ServerLogSearchOccurrence> occurrences, bool isTruncated,
                        std::optional<ServerLogSearchError> error);
  static ServerLogSearchResult empty() { return {}; }

  std::vector<ServerLogSearchOccurrence> occurrences;
  std::map<std::uint64_t, std::vector<ServerLogTextRange>> rangesByLine;
  bool isTruncated = false;
  std::optional<ServerLogSearchError> error;

  std::size_t matchCount() const { return occurrences.size(); }
  std::size_t matchingLineCount() const { return rangesByLine.size(); }
  bool operator==(const ServerLogSearchResult&) const = default;
};

struct ServerLogSearchQuery {
  std::string query;
  ServerLogSearchMode mode = ServerLogSearchMode::literal;
  bool isCaseSensitive = false;
  std::int64_t maximumQueryUTF8Bytes = 1024;
  std::int64_t maximumMatches = 20000;
  double maximumRegexEvaluationDuration = 1.0;  // seconds
};

namespace ServerLogSearchEngine {

inline constexpr std::int64_t defaultMaximumQueryUTF8Bytes = 1024;
inline constexpr std::int64_t defaultMaximumMatches = 20000;
inline constexpr double defaultMaximumRegexEvaluationDuration = 1.0;

// Reads the snapshot's rows page by page (2,048 rows, 4 MiB at most); a page that cannot be read
// gives `transcriptUnavailable`, a stopped token `evaluationTimedOut`.
ServerLogSearchResult search(ServerLogTranscript& transcript, const ServerLogTranscriptSnapshot& snapshot,
                             const ServerLogSearchQuery& query, const std::stop_token& cancellation = {});
ServerLogSearchResult search(const std::vector<ServerLogLine>& lines, const ServerLogSearchQuery& query,
                             const std::stop_token& cancellation = {});

}  // namespace ServerLogSearchEngine

}  // namespace velmora::mac
