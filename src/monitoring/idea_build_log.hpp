#pragma once
// Reading Studio's build logs: which files hold a project's build progress, a bounded tail over
// one of them, the build start / finished / cancellation markers, the retained build errors,
// the records of one build observation, and the lifecycle label of a server log line.
//
// Everything here is synchronous, owns no thread and keeps no state beyond a tail and the
// caller's error collections. Errors are VelmoraError: Io for open/read failures, Message with
// the quoted texts below.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/event_vocabulary.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kIdeaBuildCancelClickMarker = "WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5";
inline constexpr std::string_view kIdeaBuildCancelClickTaskClass = "com.intellij.compiler.progress.CompilerTask";
inline constexpr std::size_t kIdeaBuildLogLineLimit = 65'536;
inline constexpr std::size_t kIdeaBuildErrorLimit = 128;
inline constexpr std::size_t kIdeaBuildErrorBytes = 2'048;
inline constexpr std::string_view kIdeaBuildErrorsTruncated = "[additional build errors truncated]";

// root/.idea/settings/system/log/idea.log
std::filesystem::path idea_build_log_path(const std::filesystem::path& project_root);
// The IDE log, the JPS build log (…/log/build-log/build.log) and the cancel-click event log.
std::vector<std::filesystem::path> idea_build_log_paths(const std::filesystem::path& project_root);

// A bounded reader of one log file, owned by one observation. It never reopens its file: a log
// replaced or truncated under the same path is not followed. A partly written line stays pending
// across calls until its end arrives.
class IdeaBuildLogTail {
 public:
  // A file that existed when the observation began: reading starts at its current end.
  static Result<IdeaBuildLogTail> open_existing(const std::filesystem::path& path);
  // A file that appeared during the observation: reading starts at its beginning.
  static Result<IdeaBuildLogTail> open_new(const std::filesystem::path& path);
  // Opens read-only and non-blocking (links followed); refuses anything but a regular file with
  // "IDEA build observation requires a regular log file".
  static Result<IdeaBuildLogTail> open(const std::filesystem::path& path, bool from_end);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The next complete line (ended by a line feed, or by a carriage return that is the last byte
  // available now), without its line-end characters; nothing when the bytes available now do
  // not complete one. A line over 65,536 bytes (line feed included) fails with "IDEA build log
  // line exceeds 64 KiB; observation rejected"; a line that is not UTF-8 with "IDEA build log
  // contains invalid UTF-8; observation rejected".
  Result<std::optional<std::string>> read_available_complete_line();

  // The assembled but unterminated rest as a final line; nothing when there is none.
  Result<std::optional<std::string>> take_pending_fragment_at_settlement();

 private:
  IdeaBuildLogTail(std::filesystem::path path, platform::UniqueFd fd);
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  std::string pending_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

// How a watched build ended according to its logs.
struct IdeaBuildLogTerminalMarker {
  enum class Kind { Finished, Cancelled };
  Kind kind = Kind::Finished;
  std::string reason;  // only for Cancelled: the marker text
  std::filesystem::path log_path;

  static IdeaBuildLogTerminalMarker finished(std::filesystem::path log_path) {
    return {Kind::Finished, {}, std::move(log_path)};
  }
  static IdeaBuildLogTerminalMarker cancelled(std::string reason, std::filesystem::path log_path) {
    return {Kind::Cancelled, std::move(reason), std::move(log_path)};
  }
  bool operator==(const IdeaBuildLogTerminalMarker&) const = default;
};

// Sent once per observation, when the build's start marker was read.
struct IdeBuildStartedSignal {
  std::filesystem::path log_path;

  bool operator==(const IdeBuildStartedSignal&) const = default;
};

// What one build observation found; at most one of the two times is set, neither means the watch
// gave up (its parent went away or its time ran out).
struct IdeBuildWatchResult {
  std::optional<std::uint64_t> finished_at_unix_ms;
  std::optional<std::uint64_t> stopped_at_unix_ms;
  std::filesystem::path log_path;           // where the deciding marker was read
  std::vector<std::uint32_t> helper_pids;   // distinct, ascending
  std::vector<std::string> errors;          // at most 128 and the truncation notice
  std::optional<std::string> cancellation;  // the text that stopped the build

  bool operator==(const IdeBuildWatchResult&) const = default;
};

// A build start: the line holds either start marker.
bool idea_build_start_marker(std::string_view line);

// A build end: the compiler's finished marker (retaining "IDEA reported {n} build error(s)" for a
// non-zero count after "Errors:"), or a lower-cased "build completed" without "canceled"
// (retaining "JPS reported build completed with status {status}" for a failing status).
// Only ever Finished, with the caller's path.
std::optional<IdeaBuildLogTerminalMarker> idea_build_terminal_marker(std::string_view line,
                                                                     const std::filesystem::path& log_path,
                                                                     std::vector<std::string>& errors);

// The cancellation text of a line: a well-formed cancel-click line (from the cancel-click event
// log only) at any time; the compiler's and JPS's cancellation texts only once the build started.
std::optional<std::string> idea_build_cancellation_marker(std::string_view line, bool build_started,
                                                          bool from_cancel_event_log);

// The builder's "file cache ... does not have sourceFilePath set" pattern, compiled once per
// observation.
class IdeaBuildErrorPattern {
 public:
  IdeaBuildErrorPattern();
  ~IdeaBuildErrorPattern();
  IdeaBuildErrorPattern(IdeaBuildErrorPattern&&) noexcept;
  IdeaBuildErrorPattern& operator=(IdeaBuildErrorPattern&&) noexcept;
  // The trimmed path group of the first match, if the line matches.
  std::optional<std::string> match_path(std::string_view line) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// Records a builder error line (prefixed "#c.i.c.s.BuildManager - BUILDER_PROCESS [stderr]:" and
// matching the pattern) as a path relative to the project root, once per distinct message.
void record_idea_build_error(std::string_view line, const IdeaBuildErrorPattern& pattern,
                             const std::filesystem::path& project_root, std::set<std::string>& recorded,
                             std::vector<std::string>& errors);

// Appends the bounded message while fewer than 128 are held; the 129th entry is the truncation
// notice; later messages are dropped.
void retain_idea_build_error(std::vector<std::string>& errors, std::string_view message);
// At most 2,048 bytes: longer messages are cut at a character boundary at or before byte 2,036
// and get " [truncated]".
std::string bounded_idea_build_error(std::string_view message);

// The lifecycle label of a server log line (first rule wins): ready, stopped, restarted, error,
// warning; nothing for any other line.
std::optional<std::pair<bridge::MonitoringEventType, bridge::EventLevel>> classify_log_line(std::string_view line);

// Trimmed, backslashes turned into slashes, trailing slashes removed.
std::string normalized_path_text(std::string_view text);

}  // namespace velmora::monitoring
