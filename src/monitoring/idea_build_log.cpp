/*
 * Turns the text of build and server logs into single facts: a build start, an end, a
 * cancellation, an error or a server event. A tail hands out one whole line per call from a file
 * it keeps open; the caller then applies the line functions to it and owns the error list and the
 * set of recorded messages. Completion and cancellation are judged separately, so a line that says
 * a build completed as canceled is turned down by the first test and left to the second. Errors
 * from both sources pass through one function that bounds the list.
 */
#include "monitoring/idea_build_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "ide_runtime/build_cancel_events.hpp"
#include "messaging/unicode_classes.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::monitoring {
namespace {

constexpr std::size_t kReadBufferBytes = 8'192;
constexpr std::string_view kStartMarker1 = "#c.i.c.i.CompileDriver - COMPILATION STARTED (BUILD PROCESS)";
constexpr std::string_view kStartMarker2 = "Building project; isRebuild:";
constexpr std::string_view kFinishedMarker = "#c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS);";
constexpr std::string_view kBuilderErrorPrefix = "#c.i.c.s.BuildManager - BUILDER_PROCESS [stderr]:";
// With the 12 bytes of " [truncated]" a cut at 2,036 gives exactly the 2,048 bytes of
// kIdeaBuildErrorBytes, so the two values and the suffix have to change together.
constexpr std::size_t kTruncatedAt = 2'036;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::filesystem::path log_dir(const std::filesystem::path& root) {
  return root / ".idea" / "settings" / "system" / "log";
}

bool is_status_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Skips leading Unicode white space and any of `also`.
std::string_view skip_leading(std::string_view s, std::string_view also) {
  // White space and the extra characters can alternate, so both are stripped until a round removes
  // nothing: " : - failed" with ":=-" ends as "failed".
  for (;;) {
    if (!s.empty() && also.find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      continue;
    }
    const auto trimmed = text::trim_start(s);
    if (trimmed.size() == s.size()) return s;
    s = trimmed;
  }
}

// Takes the first word after "status" and strips foreign characters from its ends, so "build
// completed with status: failed." gives "FAILED". The text must already be lower-cased, since the
// search is case-sensitive. Without a usable word the status is "COMPLETED", which the caller does
// not count as a failure.
std::string jps_status(std::string_view lowered) {
  const auto at = lowered.find("status");
  std::string status;
  if (at != std::string_view::npos) {
    auto rest = skip_leading(lowered.substr(at + 6), ":=-");
    const auto words = text::split_white_space(rest);
    if (!words.empty()) {
      auto word = words.front();
      while (!word.empty() && !is_status_char(word.front())) word.remove_prefix(1);
      while (!word.empty() && !is_status_char(word.back())) word.remove_suffix(1);
      status = text::ascii_upper(word);
    }
  }
  return status.empty() ? std::string("COMPLETED") : status;
}

std::string slashes(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::filesystem::path idea_build_log_path(const std::filesystem::path& project_root) {
  return log_dir(project_root) / "idea.log";
}

// The order matters to the watcher: it reads the logs in this order, and the first one that exists
// becomes the primary log it names when no marker decided the outcome.
std::vector<std::filesystem::path> idea_build_log_paths(const std::filesystem::path& project_root) {
  return {idea_build_log_path(project_root), log_dir(project_root) / "build-log" / "build.log",
          ide_runtime::idea_build_user_cancel_event_path(project_root)};
}

IdeaBuildLogTail::IdeaBuildLogTail(std::filesystem::path path, platform::UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), buffer_(new char[kReadBufferBytes]) {}

Result<IdeaBuildLogTail> IdeaBuildLogTail::open_existing(const std::filesystem::path& path) { return open(path, true); }
Result<IdeaBuildLogTail> IdeaBuildLogTail::open_new(const std::filesystem::path& path) { return open(path, false); }

Result<IdeaBuildLogTail> IdeaBuildLogTail::open(const std::filesystem::path& path, bool from_end) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the type
  // check below then refuses it. That check uses the descriptor, so it concerns the very file that
  // will be read, even if the path is replaced meanwhile.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return VelmoraError::io_last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) return VelmoraError::message("IDEA build observation requires a regular log file");
  if (::lseek(fd.get(), 0, from_end ? SEEK_END : SEEK_SET) < 0) return VelmoraError::io_last();
  return IdeaBuildLogTail(path, std::move(fd));
}

Result<std::optional<std::string>> IdeaBuildLogTail::read_available_complete_line() {
  for (;;) {
    if (buffer_begin_ == buffer_end_) {
      ssize_t n = 0;
      do {
        n = ::read(fd_.get(), buffer_.get(), kReadBufferBytes);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return VelmoraError::io_last();
      buffer_begin_ = 0;
      buffer_end_ = static_cast<std::size_t>(n);
      if (n == 0) break;
    }
    const std::string_view available(buffer_.get() + buffer_begin_, buffer_end_ - buffer_begin_);
    const auto newline = available.find('\n');
    const auto take = newline == std::string_view::npos ? available.size() : newline + 1;
    // The test comes before the append, so pending_ never grows past the limit: with 60,000 bytes
    // pending, a piece of 5,536 still fits and one of 5,537 fails.
    if (pending_.size() + take > kIdeaBuildLogLineLimit) {
      return VelmoraError::message("IDEA build log line exceeds 64 KiB; observation rejected");
    }
    pending_.append(available.substr(0, take));
    buffer_begin_ += take;
    if (newline != std::string_view::npos) break;
  }
  // A carriage return counts as a line end only when it is the last byte available; one in the
  // middle of a line stays in it. If its line feed arrives later, that comes out as an extra empty
  // line, which matches no marker.
  if (!pending_.empty() && (pending_.back() == '\n' || pending_.back() == '\r')) {
    return take_pending_fragment_at_settlement();
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> IdeaBuildLogTail::take_pending_fragment_at_settlement() {
  if (pending_.empty()) return std::optional<std::string>();
  if (!text::is_valid_utf8(pending_)) {
    return VelmoraError::message("IDEA build log contains invalid UTF-8; observation rejected");
  }
  std::string line = std::move(pending_);
  pending_.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return std::optional<std::string>(std::move(line));
}

bool idea_build_start_marker(std::string_view line) {
  return contains(line, kStartMarker1) || contains(line, kStartMarker2);
}

std::optional<IdeaBuildLogTerminalMarker> idea_build_terminal_marker(std::string_view line,
                                                                     const std::filesystem::path& log_path,
                                                                     std::vector<std::string>& errors) {
  // This marker ends the build whatever the count says: "Errors: 3" retains one message with the
  // number 3, while a zero, missing or unreadable count retains none.
  if (contains(line, kFinishedMarker)) {
    if (const auto at = line.find("Errors:"); at != std::string_view::npos) {
      std::string_view rest = text::trim_start(line.substr(at + 7));
      if (const auto count = text::take_decimal<std::uint32_t>(rest); count && *count != 0) {
        retain_idea_build_error(errors, fmt::format("IDEA reported {} build error(s)", *count));
      }
    }
    return IdeaBuildLogTerminalMarker::finished(log_path);
  }
  const auto lowered = text::ascii_lower(line);
  if (!contains(lowered, "build completed")) return std::nullopt;
  if (contains(lowered, "canceled")) return std::nullopt;
  const auto status = jps_status(lowered);
  const auto status_lower = text::ascii_lower(status);
  if (contains(status_lower, "fail") || contains(status_lower, "error")) {
    retain_idea_build_error(errors, fmt::format("JPS reported build completed with status {}", status));
  }
  return IdeaBuildLogTerminalMarker::finished(log_path);
}

std::optional<std::string> idea_build_cancellation_marker(std::string_view line, bool build_started,
                                                          bool from_cancel_event_log) {
  if (from_cancel_event_log) {
    std::vector<std::string_view> fields;
    // Empty fields are kept, so a trailing tab makes a fourth field and the line is refused by the
    // exact count of three.
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() == 3 && fields[0] == kIdeaBuildCancelClickMarker && fields[2] == kIdeaBuildCancelClickTaskClass) {
      const auto at = text::parse_decimal<std::uint64_t>(fields[1], text::PlusSign::accepted);
      if (at && *at != 0) return std::string(kIdeaBuildCancelClickMarker);
    }
  }
  // Before the start marker these texts may belong to a build that is not being watched, so they
  // are ignored until then.
  if (build_started) {
    if (contains(line, "Compilation aborted")) return std::string("Compilation aborted");
    if (contains(line, "The build has been canceled")) return std::string("The build has been canceled");
    if (contains(text::ascii_lower(line), "build completed") && contains(line, "CANCELED")) {
      return std::string("build completed: CANCELED");
    }
  }
  return std::nullopt;
}

struct IdeaBuildErrorPattern::Compiled {
  re2::RE2 regex;
  explicit Compiled(const std::string& pattern) : regex(pattern, re2::RE2::Quiet) {}
};

IdeaBuildErrorPattern::IdeaBuildErrorPattern() {
  // `\s` spelled out as Unicode white space: RE2's own class is ASCII.
  const std::string space = fmt::format("[{}]", messaging::kWhiteSpaceClass);
  // The path group is lazy, so it ends at the first white space followed by the fixed tail, and a
  // path with spaces is kept whole: "file cache for file /p/a b.gs does not have sourceFilePath
  // set" gives "/p/a b.gs".
  compiled_ = std::make_unique<Compiled>(
      fmt::format("file cache for file{0}+(?P<path>.+?){0}+does not have sourceFilePath set", space));
}
IdeaBuildErrorPattern::~IdeaBuildErrorPattern() = default;
IdeaBuildErrorPattern::IdeaBuildErrorPattern(IdeaBuildErrorPattern&&) noexcept = default;
IdeaBuildErrorPattern& IdeaBuildErrorPattern::operator=(IdeaBuildErrorPattern&&) noexcept = default;

std::optional<std::string> IdeaBuildErrorPattern::match_path(std::string_view line) const {
  if (!compiled_ || !compiled_->regex.ok()) return std::nullopt;
  std::string path;
  if (!re2::RE2::PartialMatch(line, compiled_->regex, &path)) return std::nullopt;
  return path;
}

void record_idea_build_error(std::string_view line, const IdeaBuildErrorPattern& pattern,
                             const std::filesystem::path& project_root, std::set<std::string>& recorded,
                             std::vector<std::string>& errors) {
  if (!contains(line, kBuilderErrorPrefix)) return;
  const auto group = pattern.match_path(line);
  if (!group) return;
  std::string_view path_view = text::trim(*group);
  while (!path_view.empty() && (path_view.front() == '"' || path_view.front() == '\'')) path_view.remove_prefix(1);
  while (!path_view.empty() && (path_view.back() == '"' || path_view.back() == '\'')) path_view.remove_suffix(1);
  const std::string path = slashes(path_view);
  std::string root = slashes(text::lossy_utf8(project_root.native()));
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string message;
  // The slash required after the root keeps siblings apart: with root "/work/app",
  // "/work/app/src/A.gs" becomes "../src/A.gs", but "/work/app2/A.gs" stays as it is. A root of
  // "/" has been reduced to an empty text and still matches absolute paths.
  if (path == root) {
    message = "..";
  } else if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    message = "../" + path.substr(root.size() + 1);
  } else {
    message = path;
  }
  message = bounded_idea_build_error(message);
  if (recorded.contains(message)) return;
  // Once 128 messages are recorded the set stops growing. Each of them was also passed to
  // retain_idea_build_error, so a list kept alongside the set is full by then and later repeats
  // add at most the truncation notice.
  if (recorded.size() < kIdeaBuildErrorLimit) recorded.insert(message);
  retain_idea_build_error(errors, message);
}

void retain_idea_build_error(std::vector<std::string>& errors, std::string_view message) {
  if (errors.size() < kIdeaBuildErrorLimit) {
    errors.push_back(bounded_idea_build_error(message));
  } else if (errors.size() == kIdeaBuildErrorLimit) {
    errors.emplace_back(kIdeaBuildErrorsTruncated);
  }
}

std::string bounded_idea_build_error(std::string_view message) {
  if (message.size() <= kIdeaBuildErrorBytes) return std::string(message);
  std::size_t cut = kTruncatedAt;
  while (cut > 0 && !text::is_char_boundary(message, cut)) --cut;
  return std::string(message.substr(0, cut)) + " [truncated]";
}

std::optional<std::pair<bridge::MonitoringEventType, bridge::EventLevel>> classify_log_line(std::string_view line) {
  using bridge::EventLevel;
  using bridge::MonitoringEventType;
  const auto lower = text::unicode_lower(line);
  const auto has = [&](std::string_view part) { return contains(lower, part); };
  // The order decides lines that fit several rules: "server stopped after exception" is
  // ServerStopped, not ServerError. The bare word error needs a space on both sides, a tab before
  // it or a place at the start of the line, so "0 errors" alone raises nothing.
  if (has("policycenter ready") || has("server ready")) {
    return std::pair{MonitoringEventType::ServerReady, EventLevel::Info};
  }
  if (has("server stopped") || has("shutdown complete")) {
    return std::pair{MonitoringEventType::ServerStopped, EventLevel::Info};
  }
  if (has("server restarted") || has("restart complete")) {
    return std::pair{MonitoringEventType::ServerRestarted, EventLevel::Info};
  }
  if (has("address already in use") || has("exception") || has(" error ") || has("\terror") ||
      lower.starts_with("error ")) {
    return std::pair{MonitoringEventType::ServerError, EventLevel::Error};
  }
  if (has(" warn ") || has("warning") || lower.starts_with("warn ")) {
    return std::pair{MonitoringEventType::ServerWarning, EventLevel::Warning};
  }
  return std::nullopt;
}

std::string normalized_path_text(std::string_view text) {
  std::string out = slashes(text::trim(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace velmora::monitoring
