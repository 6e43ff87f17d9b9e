#pragma once
// Small helpers that producers of lifecycle events use to make event text safe and bounded
// and to stamp times. All are pure apart from the clock and the environment reads noted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::monitoring {

// The first `max_chars` characters (Unicode scalar values, never a split character) when the
// text is longer, otherwise a copy. No ellipsis is added. A byte that does not begin a
// well-formed character counts as one character.
std::string truncate_details(std::string_view text, std::size_t max_chars);

// For details that may quote command output or log lines: the text goes through
// messaging::redact_sensitive_text with no known secrets, then every home path is replaced by
// "[redacted-path]", then every Windows drive path. A path runs over characters other than
// white space, `,`, `;`, `:`, `'`, `"`, `<` and `>`. Home paths are the current HOME (read from
// the environment; when absolute and not `/`) with anything below it, and "/Users/", "/home/"
// and "/root/" each followed by at least one path character. A drive path is an ASCII letter,
// `:`, `\` and at least one path character. Never fails.
std::string safe_monitoring_details(std::string_view text);

// Milliseconds since the Unix epoch of the wall clock: whole seconds × 1000 plus the whole
// milliseconds of the rest; 0 before the epoch.
std::uint64_t unix_time_millis();
std::uint64_t unix_time_millis_at(std::chrono::system_clock::time_point at) noexcept;

}  // namespace velmora::monitoring
