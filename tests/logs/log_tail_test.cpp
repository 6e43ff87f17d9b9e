/*
 * Checks reading a log until it shows that the server is ready, has failed or has run out of time.
 * Single-pass tests write a finished file and read it once. Follow tests run the tail on its own
 * thread, wait until it holds the file open, then change the file or its path and collect the
 * result from a future. The last tests enter through the watch functions, which first find the log
 * and then tail it. Time limits in the parameters keep a tail that misses its event from running
 * on.
 */
#include "logs/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Writes a whole file, creating its directories.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

// Neither constant ends in a newline, so each can be compared directly with a matched or
// remembered line; tests add the newline when writing.
constexpr std::string_view kReady = "INFO Server.RunLevel ***** PolicyCenter ready *****";
constexpr std::string_view kUnable = "INFO Server.RunLevel ***** PolicyCenter unable to start *****";

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << bytes;
}

LogTailParameters parameters(const fs::path& path, bool fail_fast) {
  // Used just for its default patterns, so the tail runs with the same ones as a real request. Its
  // root plays no part.
  auto request = LogTailRequest::create("/", "Server");
  LogTailParameters p;
  p.path = path;
  p.ready_patterns = *compile_patterns(request.ready_patterns);
  p.error_patterns = *compile_patterns(request.error_patterns);
  p.poll_interval = 20ms;
  // Bounds followed tails too: one that misses its event ends after ten seconds instead of hanging
  // the test.
  p.remaining = 10s;
  p.follow = false;
  p.fail_fast = fail_fast;
  return p;
}

// One pass over a finished file.
LogTailResult tail_once(const fs::path& path, std::string_view content, bool fail_fast, std::size_t limit = 20) {
  write_file(path, content);
  auto p = parameters(path, fail_fast);
  p.recent_line_limit = limit;
  auto result = tail_log_with_error_policy(std::move(p));
  // A non-fatal check, since ASSERT macros work only in functions returning void. On failure
  // callers get a default result, which they can still inspect.
  EXPECT_TRUE(result) << result.error().text();
  return result ? *result : LogTailResult{};
}

TEST(LogTail, ErrorPolicies) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  const std::string bind_error = "ERROR Address already in use";
  const std::string text = "starting\n" + bind_error + "\n" + std::string(kReady) + "\n";

  // Without fail-fast an ordinary error is only remembered, so the later ready line wins. With it,
  // the same text stops at the second line.
  auto evidence = tail_once(log, text, false);
  EXPECT_TRUE(evidence.ready);
  EXPECT_FALSE(evidence.failed);
  EXPECT_EQ(evidence.matched_line, std::string(kReady));
  EXPECT_EQ(evidence.context, (std::vector<std::string>{"starting", bind_error, std::string(kReady)}));

  auto fail_fast = tail_once(log, text, true);
  EXPECT_TRUE(fail_fast.failed);
  EXPECT_FALSE(fail_fast.ready);
  EXPECT_EQ(fail_fast.matched_line, bind_error);

  // A decisive line ends the evidence watch at once, past a remembered one.
  auto decisive = tail_once(log, "error one\n" + std::string(kUnable) + "\nlater\n", false);
  EXPECT_TRUE(decisive.failed);
  EXPECT_EQ(decisive.matched_line, std::string(kUnable));
  // "later" is missing from the context, so reading ended at the decisive line.
  EXPECT_EQ(decisive.context.back(), std::string(kUnable));

  // Equal priority keeps the first; a higher one replaces it; end of file reports it.
  auto remembered = tail_once(log, "x Exception: a\nx Exception: b\nERROR c\nERROR d\n", false);
  EXPECT_TRUE(remembered.failed);
  EXPECT_FALSE(remembered.timed_out);
  EXPECT_EQ(remembered.matched_line, "ERROR c");
  EXPECT_EQ(startup_error_evidence_priority("x Exception: a"), 2);
  EXPECT_EQ(startup_error_evidence_priority("Caused by: y"), 2);
  EXPECT_EQ(startup_error_evidence_priority("plain"), 1);
}

TEST(LogTail, LinesAndContext) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  // Empty lines, with or without a carriage return, are dropped. A file that ends without a
  // verdict sets none of the three flags.
  auto blank = tail_once(log, "\n\r\n\n", true);
  EXPECT_TRUE(blank.context.empty());
  EXPECT_FALSE(blank.failed || blank.ready || blank.timed_out);

  // A line of spaces is not empty and is kept. The last line counts even without its newline once
  // a single pass reaches the end.
  auto spaces = tail_once(log, "   \nlast", true);
  EXPECT_EQ(spaces.context, (std::vector<std::string>{"   ", "last"}));

  // A limit of zero keeps no context but must not stop lines from being matched.
  auto none = tail_once(log, std::string(kReady) + "\n", true, 0);
  EXPECT_TRUE(none.ready);
  EXPECT_TRUE(none.context.empty());

  // The limit keeps the newest lines, so the oldest drop out first.
  auto ring = tail_once(log, "1\n2\n3\n4\n", true, 2);
  EXPECT_EQ(ring.context, (std::vector<std::string>{"3", "4"}));

  // A byte that is not UTF-8 is replaced, not fatal.
  auto latin1 = tail_once(log, "caf\xe9\n" + std::string(kReady) + "\n", false);
  EXPECT_TRUE(latin1.ready);
  // The lone byte 0xe9 becomes the replacement character U+FFFD, written here as its three UTF-8
  // bytes.
  EXPECT_EQ(latin1.context.front(), "caf\xef\xbf\xbd");

  write_file(log, std::string(kMaxLogTailLineBytes + 10, 'x'));
  // Called directly, because tail_once expects success. The text has no newline, so the limit has
  // to apply while a line is still unfinished.
  auto huge = tail_log_with_error_policy(parameters(log, true));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "server log line exceeds 1048576 bytes; refusing an unbounded line");
}

// Waits until this process holds the file open (the tail has started), then a little longer so
// that it has read what is there.
void wait_until_open(const fs::path& path) {
  const bool opened = testing::eventually([&] {
    // Each entry here is a link to an open file. The comparison is by exact path, so a log reached
    // through a symbolic link would never be found.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor may close between being listed and being read; the error code turns that into
      // a mismatch instead of an exception.
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
  });
  ASSERT_TRUE(opened) << path;
  std::this_thread::sleep_for(100ms);
}

// A followed tail on its own thread.
std::future<Result<LogTailResult>> follow(LogTailParameters p) {
  p.follow = true;
  // The returned future waits for the tail when it is destroyed, so a test that stops early still
  // blocks until the tail ends.
  return std::async(std::launch::async,
                    [p = std::move(p)]() mutable { return tail_log_with_error_policy(std::move(p)); });
}

TEST(LogTail, FollowsRotation) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  // An error the tail will remember. The final result must not carry it past the truncation.
  write_file(log, "error old\n");
  auto running = follow(parameters(log, false));
  wait_until_open(log);
  ::truncate(log.c_str(), 0);  // truncated: read again from the start with a fresh context
  // Spans several 20 ms polls, giving the tail time to see the empty file before new bytes arrive.
  std::this_thread::sleep_for(150ms);
  append(log, "fresh\n");
  std::this_thread::sleep_for(150ms);
  const fs::path replacement = dir / "new.log";
  // Written in full under another name and then renamed, so the tail cannot meet a half-written
  // file. The context below lacks "fresh": a replacement starts over just as a truncation does.
  write_file(replacement, "replaced\n" + std::string(kReady) + "\n");
  fs::rename(replacement, log);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->ready);
  EXPECT_EQ(result->context, (std::vector<std::string>{"replaced", std::string(kReady)}));

  // A deleted log keeps being read through the open descriptor.
  write_file(log, "a\n");
  auto deleted = follow(parameters(log, false));
  wait_until_open(log);
  {
    // The stream must be open before the file is removed; opened afterwards, it would create a new
    // file at the path. The line reaches the old file at the latest when the block ends.
    std::ofstream out(log, std::ios::app);
    fs::remove(log);
    out << kReady << "\n";
  }
  auto after = deleted.get();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ready);
}

TEST(LogTail, PerLaunchLogIsNeverFollowedElsewhere) {
  TempDir dir;
  const fs::path log = dir / "launch.log";
  auto identity = [&] {
    struct stat s {};
    ::stat(log.c_str(), &s);
    // Read from the path at the time of the call, so it must run after each case has written its
    // file and before the change.
    return AppOwnedLogIdentity{static_cast<std::int32_t>(s.st_dev), s.st_ino, s.st_uid};
  };
  const struct {
    const char* name;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"truncated", [&] { ::truncate(log.c_str(), 1); },
       "the immutable app-owned server launch output was truncated during startup"},
      {"replaced",
       [&] {
         write_file(dir / "other", "x\n");
         fs::rename(dir / "other", log);
       },
       "the immutable app-owned server launch output was replaced during startup"},
      {"retyped",
       [&] {
         // In one step: the tail wakes as soon as the file changes.
         fs::create_directory(dir / "directory");
         // The exchange swaps both names atomically. Removing the log and then creating a
         // directory would leave a gap in which the tail could report it as gone. Afterwards the
         // name "directory" holds the old log, which is removed next.
         ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "directory").c_str(), AT_FDCWD, log.c_str(), RENAME_EXCHANGE), 0);
         fs::remove(dir / "directory");
       },
       "the immutable app-owned server launch output changed type during startup"},
      {"removed", [&] { fs::remove(log); }, "the immutable app-owned server launch output disappeared during startup"},
  };
  for (const auto& c : cases) {
    // The previous case may have left a file, a directory or nothing here, and remove_all accepts
    // all three.
    fs::remove_all(log);
    write_file(log, "line one\n");
    auto p = parameters(log, false);
    // Setting an identity ties the tail to this one file: changes that an ordinary tail follows
    // become errors.
    p.expected_identity = identity();
    auto running = follow(std::move(p));
    wait_until_open(log);
    c.change();
    auto result = running.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
  // A link in the last component is never opened.
  fs::remove_all(log);
  write_file(dir / "target", "x\n");
  fs::create_symlink(dir / "target", log);
  auto p = parameters(log, false);
  // Its values do not matter here, because opening the link already fails. That is why an I/O
  // error is expected and not the message for a replaced log.
  p.expected_identity = AppOwnedLogIdentity{};
  auto linked = tail_log_with_error_policy(std::move(p));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<VelmoraError::Io>());
}

// Whether a followed tail ended within `limit`. A tail stuck opening a FIFO is released by
// opening the FIFO's other end, so that a failing test still ends.
bool ends_within(std::future<Result<LogTailResult>>& tail, const fs::path& fifo, std::chrono::seconds limit) {
  if (tail.wait_for(limit) == std::future_status::ready) return true;
  // Opening for writing lets a reader blocked in open() go on. With O_NONBLOCK the call fails at
  // once if there is no reader, so it cannot hang itself.
  platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return false;
}

TEST(LogTail, AnythingButARegularFileIsNoLog) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  const fs::path fifo = dir / "fifo";
  const auto make_fifo = [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); };

  // A FIFO put in the followed log's place is not reopened: the tail keeps its descriptor and
  // its time limit.
  write_file(log, "error old\n");
  auto p = parameters(log, false);
  // Nothing decisive follows in this case, so the time limit is what ends the tail; kept short so
  // the result comes well within the five seconds allowed below.
  p.remaining = 500ms;
  auto rotated = follow(std::move(p));
  wait_until_open(log);
  make_fifo();
  // The FIFO is made elsewhere and renamed, so the path never goes missing in between.
  fs::rename(fifo, log);
  ASSERT_TRUE(ends_within(rotated, log, 5s));
  auto kept = rotated.get();
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->timed_out);
  // The remembered error survives, which shows that the tail did not start over as it does after a
  // real rotation.
  EXPECT_EQ(kept->matched_line, "error old");

  // A FIFO where the tail starts is an I/O error; with an expected identity it is a replaced log.
  fs::remove(log);
  make_fifo();
  fs::rename(fifo, log);
  auto opened = follow(parameters(log, false));
  ASSERT_TRUE(ends_within(opened, log, 5s));
  auto refused = opened.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "io error: server log is not a regular file");
  auto exact = parameters(log, false);
  // Made-up numbers are enough: whatever identity is expected, a FIFO is not that log, and the
  // message says so.
  exact.expected_identity = AppOwnedLogIdentity{1, 2, 3};
  auto identified = follow(std::move(exact));
  ASSERT_TRUE(ends_within(identified, log, 5s));
  auto replaced = identified.get();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "the immutable app-owned server launch output was replaced during startup");
}

// The watch of one configured log, waiting for it to appear.
LogTailRequest waiting_watch(const fs::path& root, const fs::path& log, std::chrono::milliseconds poll,
                             std::chrono::milliseconds timeout) {
  // A relative log path is taken from the root, as the later check of the returned path shows.
  auto request = LogTailRequest::create(root, "Server").with_log_overrides({log}, {});
  request.wait_for_log = true;
  request.poll_interval = poll;
  request.timeout = timeout;
  return request;
}

TEST(LogTail, NoPauseOutlastsTheTimeLimit) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // The poll interval is far longer than the limit, so one uncut pause would last 20 s and break
  // the 3 s bound below.
  const auto request = waiting_watch(root, "server.log", 20s, 300ms);
  // Waiting for a log that never comes, then following one that stays quiet.
  for (const bool exists : {false, true}) {
    if (exists) write_file(root / "server.log", "booting\n");
    const auto started = std::chrono::steady_clock::now();
    auto result = watch(request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->timed_out) << exists;
    EXPECT_GE(took, 300ms) << exists;
    EXPECT_LT(took, 3s) << exists;
  }
}

TEST(LogTail, AWrittenLineEndsThePauseEarly) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  write_file(log, "booting\n");
  auto p = parameters(log, true);
  // Neither the 20 s pause nor the 10 s limit ends within the five seconds allowed below, so only
  // the append can wake the tail in time.
  p.poll_interval = 20s;
  auto running = follow(std::move(p));
  wait_until_open(log);
  append(log, std::string(kReady) + "\n");
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ready);
}

TEST(LogTail, StopSignalAndTimeLimit) {
  TempDir dir;
  const fs::path log = dir / "server.log";
  write_file(log, "error remembered\n");
  StartupLogStopSignal stop;
  auto p = parameters(log, false);
  // The copy shares its flag with the local signal, so stopping that one reaches the tail.
  p.stop = stop;
  p.poll_interval = 1000ms;  // a stop signal shortens the idle sleep to 50 ms
  auto idle = follow(std::move(p));
  // Gives the tail time to read the line, since a stop before that would leave nothing to report.
  std::this_thread::sleep_for(100ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.stop();
  auto result = idle.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->failed);
  // A stop is not a timeout, but the remembered error still makes the result a failure.
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->matched_line, "error remembered");

  auto limited = parameters(log, false);
  // No stop signal this time, so the limit has to end the tail, and both flags are set.
  limited.remaining = 200ms;
  auto timed = follow(std::move(limited)).get();
  ASSERT_TRUE(timed);
  EXPECT_TRUE(timed->timed_out);
  EXPECT_TRUE(timed->failed);  // the remembered line comes along
}

TEST(LogTail, WatchWaitsForTheConfiguredLog) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  auto request = waiting_watch(root, "logs/server.log", 20ms, 300ms);
  auto never = watch(request);
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_TRUE(never->timed_out);
  EXPECT_TRUE(never->context.empty());
  // Even though nothing was found, the result names the path that was waited for.
  EXPECT_EQ(never->path, root / "logs/server.log");

  // Created while waiting: read from its first byte.
  request.timeout = 10s;
  // The request is captured by copy, so the thread does not depend on the local one.
  auto waiting = std::async(std::launch::async, [request] { return watch(request); });
  std::this_thread::sleep_for(100ms);
  // The directory is missing until now as well. Both lines are there when the log first appears,
  // so starting at its end would miss the ready line.
  write_file(root / "logs/server.log", "hello\n" + std::string(kReady) + "\n");
  auto found = waiting.get();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->ready);

  // An existing followed log starts at its end unless asked otherwise.
  auto existing = LogTailRequest::create(root, "Server").with_log_overrides({"logs/server.log"}, {});
  existing.poll_interval = 20ms;
  existing.timeout = 200ms;
  // The ready line is already in the file, so the timeout and the empty context show that old
  // content was skipped.
  auto from_end = watch(existing);
  ASSERT_TRUE(from_end);
  EXPECT_TRUE(from_end->timed_out);
  EXPECT_TRUE(from_end->context.empty());
  existing.read_from_start = true;
  EXPECT_TRUE(watch(existing)->ready);

  // No timeout is set and the request follows by default, so this returns only because the
  // patterns are compiled before any waiting.
  auto bad = LogTailRequest::create(root, "Server").with_log_overrides({"logs/server.log"}, {});
  bad.error_patterns.push_back("(");
  auto failed = watch(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<VelmoraError::Regex>());
}

TEST(LogTail, StartupWatchSetsItsStopSignal) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_file(root / "s.log", std::string(kReady) + "\n");
  auto request = LogTailRequest::create(root, "Server").with_log_overrides({"s.log"}, {});
  request.read_from_start = true;
  // Keeps editor logs on the machine from being considered.
  request.include_ide_logs = false;
  StartupLogStopSignal stop;
  auto result = watch_startup(request, stop);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ready);
  // The flag is set when the watch ends, on success and, as checked below, on failure, so whatever
  // shares it can stop too.
  EXPECT_TRUE(stop.is_stopped());

  // Does not wait for a log, so finding none is an error at once and not a timeout.
  auto unresolved = LogTailRequest::create(root / "nowhere", "Server");
  unresolved.include_ide_logs = false;
  StartupLogStopSignal second;
  auto none = watch_startup(unresolved, second);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "server log could not be resolved");
  EXPECT_TRUE(second.is_stopped());
}

}  // namespace
}  // namespace velmora::logs
