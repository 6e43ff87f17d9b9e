/*
 * Tests the pair of readers that capture a child's stdout and stderr up to a byte limit. Each
 * reader takes over the read end of one pipe, and finish on the pair returns both texts. It
 * normally ends at end of file, but a process that still holds a write end cannot delay it
 * forever: after about a second the capture is cut and a note is added. A read error adds a
 * different note and leaves the other stream alone.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/spawn.hpp"
#include "process/supervised_readers.hpp"
#include "support/pipes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;

using testing::Pipe;

// Just stdout can be given a tap, while both streams share one limit.
SupervisedReaderTasks readers(platform::UniqueFd out, platform::UniqueFd err, std::size_t limit = 1 << 20,
                              std::optional<interactive::OutputTap> tap = std::nullopt) {
  auto o = SupervisedReaderTask::spawn_with_tap(std::move(out), limit, std::move(tap));
  auto e = SupervisedReaderTask::spawn(std::move(err), limit);
  EXPECT_TRUE(o && e);
  return SupervisedReaderTasks{std::move(*o), std::move(*e)};
}

// Waiting through the pidfd collects the direct child alone, so descendants may still hold the
// pipes open afterwards.
void reap(platform::SpawnedChild& child) {
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
}

TEST(SupervisedReaders, AChildThatExitsGivesItsOutputExactly) {
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  req.argv = {"sh", "-c", "echo one; echo two >&2; printf 'three\\377'"};
  auto child = platform::spawn(req);
  ASSERT_TRUE(child);
  auto pair = readers(std::move(child->stdout_pipe), std::move(child->stderr_pipe));
  reap(*child);
  auto [out, err] = std::move(pair).finish();
  // The byte 0xFF, written as octal 377, is not valid UTF-8 and comes back as the replacement
  // character U+FFFD, which takes the three bytes EF BF BD.
  EXPECT_EQ(out, "one\nthree\xEF\xBF\xBD");
  EXPECT_EQ(err, "two\n");
}

TEST(SupervisedReaders, ADescendantHoldingStdoutIsCutOffAfterOneSecond) {
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  // The background sleep inherits both stdout and stderr, so neither pipe reaches end of file when
  // the shell exits.
  req.argv = {"sh", "-c", "echo started; sleep 30 &"};
  req.new_session = true;
  auto child = platform::spawn(req);
  ASSERT_TRUE(child);
  auto [in_tx, in_rx] = interactive::channel<interactive::InputChunk>(1);
  auto [out_tx, out_rx] = interactive::channel<interactive::OutputChunk>(8);
  interactive::State state;
  interactive::OutputTap tap(std::move(out_tx), state);
  auto pair = readers(std::move(child->stdout_pipe), std::move(child->stderr_pipe), 1 << 20, std::move(tap));
  reap(*child);
  const auto start = rt::Clock::now();
  auto [out, err] = std::move(pair).finish();
  const auto took = rt::Clock::now() - start;
  ::kill(-child->pid, SIGKILL);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  std::string expected = "started\n";
  expected.append(kCaptureDeadlineNote);
  EXPECT_EQ(out, expected);
  // Nothing was written to stderr, so its text is the note alone.
  EXPECT_EQ(err, kCaptureDeadlineNote);
  // The cut also has to reach the interactive side, whose tap would otherwise look like a stream
  // that ended normally.
  EXPECT_EQ(state.code(), static_cast<std::uint8_t>(interactive::Health::PipeFailed));
}

TEST(SupervisedReaders, NotesAreCutToASmallLimitAndStandAloneForAnEmptyStream) {
  Pipe small_out, small_err, empty_out, empty_err;
  auto small = readers(std::move(small_out.read_end), std::move(small_err.read_end), 64);
  auto empty = readers(std::move(empty_out.read_end), std::move(empty_err.read_end));
  empty_err.write_end.reset();  // this one ends normally with nothing read
  const std::string note = kCaptureDeadlineNote;
  ASSERT_EQ(note.size(), 69u);
  // The last bytes are kept when the limit is too small: 69 bytes of note against a limit of 64
  // drop the first 5.
  EXPECT_EQ(std::move(small).finish().first, note.substr(5));
  auto [out, err] = std::move(empty).finish();
  EXPECT_EQ(out, note);
  EXPECT_EQ(err, "");
}

TEST(SupervisedReaders, AReadErrorEndsWithItsNoteAndLeavesTheOtherStream) {
  testing::TempDir dir;
  Pipe out;
  // A directory can be opened for reading, but read on it fails, which gives a dependable error
  // without a broken device.
  platform::UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto pair = readers(std::move(out.read_end), std::move(directory));
  ASSERT_EQ(::write(out.write_end.get(), "fine", 4), 4);
  out.write_end.reset();
  auto [o, e] = std::move(pair).finish();
  EXPECT_EQ(o, "fine");
  EXPECT_EQ(e, kCaptureIoErrorNote);
}

TEST(SupervisedReaders, DroppingUnfinishedReadersClosesTheirStreams) {
  Pipe out, err;
  { auto pair = readers(std::move(out.read_end), std::move(err.read_end)); }
  for (int fd : {out.write_end.get(), err.write_end.get()}) {
    pollfd p{fd, POLLOUT, 0};
    // The readers may let go of their ends slightly later, so poll waits up to five seconds. A
    // pipe's write end reports POLLERR once no read end is open.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLERR);  // no reader is left on the other side
  }
}

}  // namespace
}  // namespace velmora::process
