/*
 * Watches a server log line by line until a line shows readiness or failure, the time runs out or
 * a stop is signalled. watch and watch_startup differ in their error policy and share
 * watch_with_error_policy, which resolves the path, waits for the file if asked and passes the
 * time left to tail_log_with_error_policy. That loop reads through a LineReader, sleeps at the end
 * of the file and tests ready patterns before error patterns. With an expected identity the log
 * must remain the same file throughout; without one it may be replaced and is then read again.
 */
#include "logs/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "logs/log4j2.hpp"
#include "logs/log_discovery.hpp"
#include "logs/server_log_candidates.hpp"
#include "platform/file_change.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"
#include "rt/file_change_wait.hpp"
#include "text/text.hpp"

namespace velmora::logs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kBufferBytes = 8192;
// After a stop the tail may go on reading lines already written for this long, so that a decisive
// last line isn't lost.
constexpr milliseconds kStopGrace{250};
constexpr milliseconds kStopSlice{50};

constexpr std::string_view kDescriptorUnavailable =
    "the immutable app-owned server launch output descriptor became unavailable during startup";
constexpr std::string_view kReplaced = "the immutable app-owned server launch output was replaced during startup";
constexpr std::string_view kDisappeared = "the immutable app-owned server launch output disappeared during startup";
constexpr std::string_view kChangedType = "the immutable app-owned server launch output changed type during startup";
constexpr std::string_view kTruncated = "the immutable app-owned server launch output was truncated during startup";

// An inode number is unique only within its device, so both are compared, and the owner as well.
// The casts bring the platform's stat types to the types stored in the identity.
bool same_identity(const struct stat& status, const AppOwnedLogIdentity& identity) {
  return static_cast<std::int32_t>(status.st_dev) == identity.device &&
         static_cast<std::uint64_t>(status.st_ino) == identity.inode && status.st_uid == identity.owner_uid;
}

// Looks at the file actually held open, whatever has happened to its name. check_path covers the
// other half, the file the name leads to now, and only both together show that the two are still
// the same log.
Status check_descriptor(int fd, const AppOwnedLogIdentity& identity) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return VelmoraError::message(std::string(kDescriptorUnavailable));
  if (!same_identity(status, identity)) return VelmoraError::message(std::string(kReplaced));
  return ok();
}

Status check_path(const std::filesystem::path& path, const AppOwnedLogIdentity& identity) {
  struct stat status {};
  // lstat is used so that a link put in place of the log is seen as a link and reported as a
  // changed type, not followed to its target.
  if (::lstat(path.c_str(), &status) != 0) return VelmoraError::message(std::string(kDisappeared));
  if (!S_ISREG(status.st_mode)) return VelmoraError::message(std::string(kChangedType));
  if (!same_identity(status, identity)) return VelmoraError::message(std::string(kReplaced));
  return ok();
}

// Lines of one open file through an 8192-byte buffer. `position()` is the offset of the first
// byte not yet handed out as part of a line.
class LineReader {
 public:
  // The descriptor must already stand at `offset`. The reader doesn't seek, it only counts on from
  // there.
  LineReader(platform::UniqueFd fd, std::uint64_t offset) : fd_(std::move(fd)), position_(offset) {}

  int fd() const { return fd_.get(); }
  std::uint64_t position() const { return position_; }

  // Everything up to and including the next line feed, or up to the end of the file; empty at
  // the end of the file. A line longer than the bound ends the watch.
  Result<std::string> read_line() {
    std::string line;
    while (true) {
      // The buffer is refilled only once it is used up, so one read can serve many lines, and a
      // long line is put together over several reads.
      if (begin_ == end_) {
        const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return VelmoraError::io_last();
        }
        if (n == 0) return line;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
      // Tested before appending, so the line in memory never exceeds the bound. The two extra
      // bytes leave room for a carriage return and line feed after a line of exactly the permitted
      // length.
      if (line.size() + take > kMaxLogTailLineBytes + 2) {
        return VelmoraError::message(
            fmt::format("server log line exceeds {} bytes; refusing an unbounded line", kMaxLogTailLineBytes));
      }
      line.append(start, take);
      begin_ += take;
      // Counts bytes handed out, not bytes read. Data still waiting in the buffer is therefore not
      // part of position().
      position_ += take;
      if (newline) return line;
    }
  }

 private:
  platform::UniqueFd fd_;
  std::array<char, kBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;
};

// Opens a log without ever blocking: a FIFO or a device put where the log was would otherwise
// hold the open, and the watch with it, until some writer came along. A per-launch log (`exact`)
// is opened without following a final link and judged by its identity checks; any other log
// must be a regular file, like every log the resolution accepts.
Result<platform::UniqueFd> open_log(const std::filesystem::path& path, bool exact) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (exact ? O_NOFOLLOW : 0);
  platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return VelmoraError::io_last();
  if (!exact) {
    const struct stat status = TRY(platform::fstat_fd(fd.get()));
    if (!S_ISREG(status.st_mode)) return IoError::custom(IoKind::invalid_input, "server log is not a regular file");
  }
  return fd;
}

// The waits of a watch re-test its stop signal every slice.
rt::Interrupt stop_interrupt(const std::optional<StartupLogStopSignal>& stop) {
  rt::Interrupt interrupt;
  interrupt.slice = kStopSlice;
  // The signal is captured by copy, so the checkpoint doesn't depend on the caller's optional
  // staying alive.
  if (stop) interrupt.checkpoint = [stop] { return stop->is_stopped(); };
  return interrupt;
}

// The time limit as an instant; never without one.
rt::Deadline limit_from(Clock::time_point start, std::optional<milliseconds> limit) {
  return limit ? rt::Deadline::after(*limit, start) : rt::Deadline::never();
}

// The strongest error line so far under the patient policy. Its priority is 1 to 3, because a line
// of priority 4 ends the watch at once.
struct Remembered {
  std::string line;
  int priority = 0;
};

// A remembered error makes the result a failure however the watch ended, so `failed` and
// `timed_out` can both be set. Callers that have already found their deciding line pass no
// remembered one and fill in the line themselves.
LogTailResult finish(const std::filesystem::path& path, const std::deque<std::string>& context,
                     const std::optional<Remembered>& remembered, bool timed_out) {
  LogTailResult result;
  result.path = path;
  result.context.assign(context.begin(), context.end());
  if (remembered) {
    result.matched_line = remembered->line;
    result.failed = true;
  }
  result.timed_out = timed_out;
  return result;
}

LogTailResult timed_out_without_context(const std::filesystem::path& path) {
  LogTailResult result;
  result.path = path;
  result.timed_out = true;
  return result;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Sets the stop flag on every way out of the startup watch.
struct StopOnExit {
  StartupLogStopSignal stop;
  ~StopOnExit() { stop.stop(); }
};

}  // namespace

// Ranks how strongly a line proves a failed start, and the first matching rule wins.
// "java.lang.OutOfMemoryError: heap" contains "error" and gives 3, "java.io.IOException: closed"
// gives 2 through "exception:", and a line with none of these texts gives 1. The comparison is
// made in lower case, so the texts searched for must be lower case as well.
int startup_error_evidence_priority(std::string_view raw) {
  const std::string line = text::ascii_lower(raw);
  // The logger name alone isn't enough; one of the two shutdown phrases must be on the same line
  // for the top rank.
  if (contains(line, "server.runlevel") &&
      (contains(line, " unable to start *****") ||
       contains(line, "an exception was thrown while starting a component. setting runlevel to shutdown"))) {
    return 4;
  }
  if (contains(line, "address already in use") || contains(line, "error")) return 3;
  if (contains(line, "exception:") || contains(line, "caused by:")) return 2;
  return 1;
}

Result<LogTailResult> tail_log_with_error_policy(LogTailParameters p) {
  const bool exact = p.expected_identity.has_value();
  auto fd = TRY(open_log(p.path, exact));
  // Both checks run before the first byte is read, so no line of a wrong file can decide the
  // result.
  if (exact) {
    TRY(check_descriptor(fd.get(), *p.expected_identity));
    TRY(check_path(p.path, *p.expected_identity));
  }
  std::uint64_t offset = 0;
  if (p.start_at_end) {
    // The seek returns the size and also moves the descriptor there, which is what LineReader
    // needs for its offset to agree with the next read.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return VelmoraError::io_last();
    offset = static_cast<std::uint64_t>(end);
  }
  auto reader = std::make_unique<LineReader>(std::move(fd), offset);
  // Ends the pause at the end of the file as soon as the log is written.
  auto changes = platform::FileChangeWatch::of_open_file(reader->fd());
  std::deque<std::string> context;
  std::optional<Remembered> remembered;
  const auto started = Clock::now();
  const rt::Deadline limit = limit_from(started, p.remaining);
  const rt::Interrupt interrupt = stop_interrupt(p.stop);
  std::optional<Clock::time_point> stop_seen;
  // With a stop signal the pause is capped at one slice, so a long poll interval doesn't delay the
  // reaction to a stop.
  const milliseconds pause = p.stop ? std::min(p.poll_interval, kStopSlice) : p.poll_interval;

  while (true) {
    // Repeated before every line, not only at the end of the file, so a replacement is noticed
    // even while many lines are waiting.
    if (exact) {
      TRY(check_path(p.path, *p.expected_identity));
      TRY(check_descriptor(reader->fd(), *p.expected_identity));
      struct stat status {};
      if (::fstat(reader->fd(), &status) != 0) return VelmoraError::message(std::string(kDescriptorUnavailable));
      // A log that is only appended to can't be shorter than what was already handed out. With 500
      // bytes consumed and a size of 120 it must have been cut.
      if (reader->position() > static_cast<std::uint64_t>(status.st_size)) {
        return VelmoraError::message(std::string(kTruncated));
      }
    }
    // The grace period starts when the stop is first noticed. It matters only while lines are
    // waiting, because the end of the file ends a stopped watch immediately.
    if (p.stop && p.stop->is_stopped()) {
      if (!stop_seen) stop_seen = Clock::now();
      if (Clock::now() - *stop_seen >= kStopGrace) return finish(p.path, context, remembered, false);
    }
    // Tested once per line, so a log that is written without pause cannot carry the watch past its
    // limit.
    if (limit.passed()) return finish(p.path, context, remembered, true);

    std::string raw = TRY(reader->read_line());
    // An empty text means the end of the file. A blank line still carries its line feed and so
    // doesn't arrive here.
    if (raw.empty()) {
      if (!p.follow) return finish(p.path, context, remembered, false);
      if (!exact) {
        struct stat open_status {};
        struct stat path_status {};
        if (::fstat(reader->fd(), &open_status) != 0) return VelmoraError::io_last();
        bool reopen = false;
        if (::stat(p.path.c_str(), &path_status) != 0) {
          // During a log rotation the name can be missing for a moment. The old file stays open
          // and the next round looks again; other errors end the watch.
          if (errno != ENOENT) return VelmoraError::io_last();
        } else if (S_ISREG(path_status.st_mode)) {  // anything else is no log: as if missing
          reopen = path_status.st_ino != open_status.st_ino || path_status.st_dev != open_status.st_dev ||
                   static_cast<std::uint64_t>(open_status.st_size) < reader->position() ||
                   path_status.st_size != open_status.st_size;
        }
        if (reopen) {
          // The new log is read from its beginning, even if the old one was started at its end,
          // because everything in it is new.
          auto fresh = TRY(open_log(p.path, false));
          reader = std::make_unique<LineReader>(std::move(fresh), 0);
          // The old descriptor was closed together with the old reader, so the change watch has to
          // be set up again on the new one.
          changes = platform::FileChangeWatch::of_open_file(reader->fd());
          // The context and the remembered error come from the previous log and must not be
          // reported as evidence from the new one.
          context.clear();
          remembered.reset();
          continue;
        }
      }
      if (p.stop && p.stop->is_stopped()) return finish(p.path, context, remembered, false);
      // The pause never runs past the time limit, however long the poll interval is.
      rt::sleep_until_changed(changes, rt::Deadline::after(pause).earliest(limit), interrupt);
      changes.clear();
      continue;
    }

    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    // Blank lines take no place in the context and are not offered to the patterns.
    if (raw.empty()) continue;
    std::string line = text::is_valid_utf8(raw) ? std::move(raw) : text::lossy_utf8(raw);
    // Added before the patterns are tried, so the deciding line is the last entry of the reported
    // context. With a limit of 0 the trimming below removes it again and the context stays empty.
    context.push_back(line);
    while (context.size() > p.recent_line_limit) context.pop_front();

    // Ready patterns come first, so a line matching both kinds counts as ready. Passing no
    // remembered error to finish keeps an earlier, weaker error from marking the successful start
    // as failed.
    for (const LogPattern& pattern : p.ready_patterns) {
      if (!pattern.search(line)) continue;
      LogTailResult result = finish(p.path, context, std::nullopt, false);
      result.matched_line = line;
      result.ready = true;
      return result;
    }
    for (const LogPattern& pattern : p.error_patterns) {
      if (!pattern.search(line)) continue;
      const int priority = startup_error_evidence_priority(line);
      // The patient policy still ends at once on priority 4, since such a line reports that the
      // start itself was given up.
      if (p.fail_fast || priority == 4) {
        LogTailResult result = finish(p.path, context, std::nullopt, false);
        result.matched_line = line;
        result.failed = true;
        return result;
      }
      // Only a stronger line replaces the remembered one, so among equals the first stays. After
      // lines of priority 2, 3 and 3 the second is kept, which is usually nearer to the cause than
      // what follows it.
      if (!remembered || remembered->priority < priority) remembered = Remembered{line, priority};
      // The priority depends on the line and not on the pattern, so trying further patterns would
      // add nothing.
      break;
    }
  }
}

Result<LogTailResult> watch_with_error_policy(LogTailRequest request, std::optional<StartupLogStopSignal> stop,
                                              bool fail_fast) {
  // Taken before the path is resolved, so the time spent on resolving and waiting is later
  // deducted from the timeout.
  const auto started = Clock::now();
  const project::ZedorizidProject project(request.project_root);
  // Read before the configured path is considered, so a log4j2 file that cannot be read or parsed
  // ends the watch even when the request names its log.
  const auto log4j2 = TRY(resolve_log4j2(project));
  std::optional<std::filesystem::path> path = resolve_configured_server_log(request.project_root, request);
  if (!path) {
    path = TRY(resolve_server_log_candidate(project, request.application_name, log4j2, request.wait_for_log,
                                            request.include_ide_logs));
  }
  if (!path) return VelmoraError::message("server log could not be resolved");
  // Must come before the first existence test: a protected path counts as absent, and the wait
  // below could then never succeed.
  if (protected_macos_cloud_path(*path)) {
    return VelmoraError::message(
        "server log is in an iCloud-protected location and cannot be watched without additional folder access");
  }
  // Remembered because it later decides where reading starts. The file may appear during the wait,
  // and asking again afterwards would give a different answer.
  const bool existed = path_is_existing_file(*path);
  if (request.wait_for_log && !existed) {
    const rt::Deadline give_up = limit_from(Clock::now(), request.timeout);
    const rt::Interrupt interrupt = stop_interrupt(stop);
    const milliseconds pause = stop ? std::min(request.poll_interval, kStopSlice) : request.poll_interval;
    while (!path_is_existing_file(*path)) {
      // A stop during the wait gives the same result as a timeout, since no line has been read
      // that could say more.
      if (stop && stop->is_stopped()) return timed_out_without_context(*path);
      if (give_up.passed()) return timed_out_without_context(*path);
      rt::sleep_until(rt::Deadline::after(pause).earliest(give_up), interrupt);
    }
  }
  auto ready = TRY(compile_patterns(request.ready_patterns));
  auto errors = TRY(compile_patterns(request.error_patterns));
  std::optional<milliseconds> remaining;
  if (request.timeout) {
    // Leaves the tail only what remains of the timeout. With 30000 ms allowed and 12000 ms spent
    // on resolving and waiting, it gets 18000 ms; with nothing left the log isn't opened at all.
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (elapsed >= *request.timeout) return timed_out_without_context(*path);
    remaining = *request.timeout - elapsed;
  }
  LogTailParameters parameters;
  parameters.path = *path;
  parameters.ready_patterns = std::move(ready);
  parameters.error_patterns = std::move(errors);
  parameters.recent_line_limit = request.recent_line_limit;
  parameters.poll_interval = request.poll_interval;
  parameters.remaining = remaining;
  parameters.follow = request.follow;
  // Old lines are skipped only in a log that existed before the watch began. One that appeared
  // during the wait is read from the start, so its first lines aren't lost.
  parameters.start_at_end = request.follow && existed && !request.read_from_start;
  parameters.fail_fast = fail_fast;
  parameters.stop = std::move(stop);
  parameters.expected_identity = request.expected_log_identity;
  return tail_log_with_error_policy(std::move(parameters));
}

// The first line matching an error pattern ends this watch, and without a stop signal only the
// log, the timeout or an error can end it.
Result<LogTailResult> watch(LogTailRequest request) {
  return watch_with_error_policy(std::move(request), std::nullopt, true);
}

// Weaker error lines are only remembered here, so a start that logs errors and still becomes ready
// counts as ready. The remembered line is reported if the watch ends without a ready line.
Result<LogTailResult> watch_startup(LogTailRequest request, StartupLogStopSignal stop) {
  // Takes its own copy before the signal is moved into the watch below, and raises it on return
  // whether the watch succeeded or failed.
  StopOnExit guard{stop};
  return watch_with_error_policy(std::move(request), std::move(stop), false);
}

}  // namespace velmora::logs
