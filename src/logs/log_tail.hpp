#pragma once
// Reads one server log line by line and decides from a request's patterns whether the server
// became ready, failed, or neither before the watch ended.
//
// `watch` (the `watch-logs` command) ends at the first line matching any error pattern.
// `watch_startup` (the startup monitor) ends at once only on decisive failure lines, otherwise
// remembers the strongest error line, and can be stopped through a StartupLogStopSignal.
// With an expected identity (a per-launch log) the tail refuses a replaced, retyped or
// truncated file instead of following it.
//
// Every function blocks the calling thread until the watch ends (run it on a task of its
// own when other work must go on). Lines are decoded leniently (invalid UTF-8 becomes
// U+FFFD); a line longer than kMaxLogTailLineBytes ends the watch with an error.
//
// A log is opened without ever blocking, and anything but a regular file is no log: one found
// in its place while following is treated as a missing log, one opened is an I/O error. No pause
// runs past the time limit; the pause at the end of the file ends as soon as the log changes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "logs/log_tail_request.hpp"

namespace velmora::logs {

inline constexpr std::size_t kMaxLogTailLineBytes = 1024 * 1024;

struct LogTailResult {
  std::filesystem::path path;
  std::vector<std::string> context;  // the most recent lines, oldest first
  std::optional<std::string> matched_line;
  bool ready = false;
  bool failed = false;
  bool timed_out = false;
  bool operator==(const LogTailResult&) const = default;
};

struct LogTailParameters {
  std::filesystem::path path;
  std::vector<LogPattern> ready_patterns;
  std::vector<LogPattern> error_patterns;
  std::size_t recent_line_limit = 20;
  std::chrono::milliseconds poll_interval{500};
  std::optional<std::chrono::milliseconds> remaining;  // the time the tail may take
  bool follow = true;
  bool start_at_end = false;
  bool fail_fast = true;
  std::optional<StartupLogStopSignal> stop;
  std::optional<AppOwnedLogIdentity> expected_identity;
};

// The watch of `watch-logs`: fail-fast, no stop signal.
Result<LogTailResult> watch(LogTailRequest request);

// The startup watch: evidence policy; sets `stop` when it ends, however it ends.
Result<LogTailResult> watch_startup(LogTailRequest request, StartupLogStopSignal stop);

// The shared watch: resolve the log, wait for it when asked, compile the patterns, tail.
Result<LogTailResult> watch_with_error_policy(LogTailRequest request, std::optional<StartupLogStopSignal> stop,
                                              bool fail_fast);

// The tail itself.
Result<LogTailResult> tail_log_with_error_policy(LogTailParameters parameters);

// 4: a decisive run-level failure; 3: "address already in use" or "error"; 2: "exception:" or
// "caused by:"; 1 otherwise (ASCII case ignored).
int startup_error_evidence_priority(std::string_view line);

}  // namespace velmora::logs
