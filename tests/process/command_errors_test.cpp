/*
 * Checks the text and kind of command I/O errors, the conversion of a raw wait status to an exit
 * code, and the lookup of a cancellation marker. The tests call the functions directly with
 * hand-made input, so no child process is started.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "process/cancellation_marker.hpp"
#include "process/command_errors.hpp"
#include "process/process_output.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

TEST(CommandIoErrors, Texts) {
  const auto e = command_io_error_for_program("gradle", "run", IoError::from_errno(ENOENT));
  EXPECT_EQ(e.text(),
            "failed to run command `gradle` in the retained project directory: No such file or directory (os error 2)");
  const auto* io = e.as<VelmoraError::CommandIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind, IoKind::not_found);
  // An empty third argument leaves out the place part of the text, and a custom error has no os
  // error number to add.
  const auto custom = command_io_error_with_cwd("git", "capture stdout from", "",
                                                IoError::custom(IoKind::other, "stdout pipe was unavailable"));
  EXPECT_EQ(custom.text(), "failed to capture stdout from command `git`: stdout pipe was unavailable");
}

TEST(ExitStatus, FromRawWaitStatus) {
  EXPECT_EQ(exit_status_from_wait_status(0), 0);
  // A normal exit keeps its code in bits 8 to 15, so 3 << 8 gives 3. A signal number sits in the
  // low seven bits, so 9 gives -1.
  EXPECT_EQ(exit_status_from_wait_status(3 << 8), 3);
  EXPECT_EQ(exit_status_from_wait_status(255 << 8), 255);
  EXPECT_EQ(exit_status_from_wait_status(9), -1);
  EXPECT_EQ(exit_status_from_wait_status(0x80 | 11), -1);  // core dumped
}

TEST(CooperativeCancellation, ExistenceOnly) {
  testing::TempDir dir;
  EXPECT_EQ(cooperative_cancellation_requested(dir / "missing"), false);
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(cooperative_cancellation_requested(dir / "empty"), true);
  EXPECT_EQ(cooperative_cancellation_requested(dir.path()), true);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // The link itself counts as a request, so the check must not follow it to the missing target.
  EXPECT_EQ(cooperative_cancellation_requested(dir / "dangling"), true);
  // A path below a regular file is an error, not "no request".
  const auto below = cooperative_cancellation_requested(dir / "empty" / "marker");
  ASSERT_FALSE(below.has_value());
  EXPECT_THAT(below.error().text(), ::testing::HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace velmora::process
