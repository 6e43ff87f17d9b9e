/*
 * Checks the steps of cancelling a build that was already handed to the JPS controller. The cancel
 * is sent as one record that must not block, a deadline is fixed for it, and the first delivery
 * error is kept for the outcome text. The last test covers how a cancel request is noticed,
 * through a flag or a marker file.
 */
#include "jps_compiler/build_cancellation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe and closes them at the end of the scope. O_CLOEXEC keeps the ends from
// leaking into programs started meanwhile.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  // Reads until the pipe is empty. The write end is still open, so a blocking read would wait
  // forever instead of ending. The two ends keep separate flags, so this does not disturb the
  // checks on the write end.
  std::string drain() const {
    ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  // Leaves no room for even one byte. Blocks of 4096 bytes go in first; a block that does not fit
  // is refused whole, so single bytes then use up the remainder. The old flags are put back, so
  // the pipe is full and blocking when the test uses it.
  void fill() const {
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(write, chunk.data(), chunk.size()) > 0) {
    }
    for (char byte = 'y'; ::write(write, &byte, 1) == 1;) {
    }
    ::fcntl(write, F_SETFL, flags);
  }
};

TEST(HeadlessJpsBuildCancellation, CancelIsOneNonBlockingRecordAndTheFlagsAreRestored) {
  {
    Pipe pipe;
    ASSERT_TRUE(send_build_cancel(pipe.write));
    EXPECT_EQ(pipe.drain(), "CANCEL\n");
    EXPECT_EQ(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0);
  }
  {
    Pipe pipe;  // already non-blocking: left so
    ::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(send_build_cancel(pipe.write));
    EXPECT_NE(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0);
  }
  {
    Pipe pipe;  // a controller that stopped reading
    pipe.fill();
    const auto start = std::chrono::steady_clock::now();
    const Status sent = send_build_cancel(pipe.write);
    // The write end is blocking and nobody reads, so a plain write would hang here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text().starts_with("cannot cancel JPS build without blocking: ")) << sent.error().text();
    EXPECT_EQ(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0);
    // Emptying the pipe shows that the failed cancel left no part of its record among the filler.
    EXPECT_EQ(pipe.drain().find("CANCEL"), std::string::npos);
  }
  // With an invalid descriptor the flags cannot be read, so the call fails before it tries to
  // write.
  const Status closed = send_build_cancel(-1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("cannot inspect JPS controller pipe flags before cancellation: "));
}

TEST(HeadlessJpsBuildCancellation, CancellationBeginsOnceWithinTheBuildDeadlinesGrace) {
  const auto delivered = rt::Clock::now();
  PostCommitBuildDeadlines late(delivered);
  EXPECT_EQ(late.build_deadline(), delivered + 7200s);
  EXPECT_TRUE(late.begin_cancellation(late.build_deadline() + 30s));
  // Counted from the build deadline although cancelling began 30 s after it: 7200 + 15 = 7215 s
  // after delivery, not 7245 s.
  EXPECT_EQ(late.cancellation_deadline(), late.build_deadline() + 15s);

  // A cooperative cancel, then the build deadline 10 s later: only the first begins it.
  PostCommitBuildDeadlines cooperative(delivered);
  const auto asked = cooperative.build_deadline() - 10s;
  EXPECT_TRUE(cooperative.begin_cancellation(asked));
  EXPECT_FALSE(cooperative.begin_cancellation(cooperative.build_deadline()));
  // Begun at 7190 s, so it ends at 7205 s. The second call, at 7200 s, returns false and does not
  // move this to 7215 s.
  EXPECT_EQ(cooperative.cancellation_deadline(), asked + 15s);
}

TEST(HeadlessJpsBuildCancellation, TheFirstFailedCancelShapesTheOutcomeText) {
  std::optional<std::string> first;
  record_first_post_commit_cancel_error(first, ok());
  // A delivery that succeeded is not recorded, so the optional stays empty until something fails.
  EXPECT_FALSE(first);
  record_first_post_commit_cancel_error(first, VelmoraError::message("pipe full"));
  record_first_post_commit_cancel_error(first, VelmoraError::message("later"));
  // The later failure does not overwrite the first one.
  EXPECT_EQ(first, "pipe full");

  EXPECT_EQ(combine_post_commit_cancel_delivery_error("deadline", std::nullopt), "deadline");
  EXPECT_EQ(combine_post_commit_cancel_delivery_error("deadline", first),
            "deadline; post-COMMIT CANCEL delivery failed: pipe full");
  EXPECT_FALSE(post_commit_cooperative_cancel_failure_reason(std::nullopt));
  EXPECT_EQ(post_commit_cooperative_cancel_failure_reason(first),
            "standalone JPS cooperative cancellation was requested but its CANCEL was not delivered; "
            "post-COMMIT CANCEL delivery failed: pipe full");
}

TEST(HeadlessJpsBuildCancellation, ACancelIsTheFlagOrAMarkerThatExists) {
  testing::TempDir dir;
  const auto marker = dir / "cancel";
  std::atomic<bool> cancel{false};
  EXPECT_FALSE(build_cancel_requested(cancel, std::nullopt));
  EXPECT_FALSE(build_cancel_requested(cancel, marker));
  // A path whose parent directories are missing counts as no marker, not as an error.
  EXPECT_FALSE(build_cancel_requested(cancel, dir / "cancel/below/a/file"));
  EXPECT_FALSE(observe_cooperative_cancel_after_settlement(false, cancel, marker));
  // A cancel already observed stays observed, though neither the flag nor the marker is set.
  EXPECT_TRUE(observe_cooperative_cancel_after_settlement(true, cancel, marker));
  // A marker written just before settlement ends still cancels.
  testing::write_file(marker, "");
  EXPECT_TRUE(observe_cooperative_cancel_after_settlement(false, cancel, marker));
  EXPECT_TRUE(build_cancel_requested(cancel, marker));
  EXPECT_TRUE(build_cancel_requested(cancel, dir / "cancel"));
  std::filesystem::remove(marker);
  // The marker has just been removed, so the flag alone must be enough.
  cancel = true;
  EXPECT_TRUE(build_cancel_requested(cancel, marker));
}

}  // namespace
}  // namespace velmora::headless_jps
