/*
 * Checks which file metadata is accepted for a kind of log source, how errors are reworded for an
 * existing IDE launch, and which process is expected to write a log. The metadata tests change a
 * real temporary file, take its lstat result and pass that to the validators, so the file must be
 * in the wanted state before the lstat. The other two tests use in-memory values alone.
 */
#include "logs/bound_server_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/outcome_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

using testing::outcome_text;
using testing::TempDir;
using testing::write_file;

// Uses lstat so that a symbolic link is described as itself, not as its target; the link case
// below depends on it. A failed call is recorded as a test failure, but the struct is still
// returned.
struct stat lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st;
}

TEST(BoundLogMetadata, ModeOwnerLinksAndKindDecide) {
  TempDir dir;
  const auto file = dir / "server.log";
  write_file(file, "x", 0600);

  struct Case {
    unsigned mode;
    BoundServerLogSourceKind kind;
    std::string expected;
  };
  const std::string broader = "unbound_log_source: bound log permissions are broader than 0600";
  const std::string unsafe_live =
      "capture_unavailable_for_existing_ide_launch: the configured DailyFileLog ownership or write permissions are "
      "unsafe";
  // For the private kinds the bits for group and others decide: 0700 & 077 is 0 and passes, 0640 &
  // 077 is 040 and fails. The live kind may be readable by others but not writable: 0644 & 022 is
  // 0, while 0664 gives 020 and 0646 gives 002.
  const Case cases[] = {
      {0600, BoundServerLogSourceKind::app_owned, "ok"},
      {0400, BoundServerLogSourceKind::ide_console, "ok"},
      {0700, BoundServerLogSourceKind::gradle, "ok"},
      {0640, BoundServerLogSourceKind::app_owned, broader},
      {0601, BoundServerLogSourceKind::ide_console, broader},
      {0644, BoundServerLogSourceKind::live_log4j, "ok"},
      {0664, BoundServerLogSourceKind::live_log4j, unsafe_live},
      {0646, BoundServerLogSourceKind::live_log4j, unsafe_live},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(outcome_text(validate_source_log_metadata(c.kind, lstat_of(file))), c.expected) << std::oct << c.mode;
  }
}

TEST(BoundLogMetadata, RefusesLinksDirectoriesAndForeignFiles) {
  TempDir dir;
  const auto file = dir / "server.log";
  write_file(file, "x", 0600);
  ASSERT_EQ(::link(file.c_str(), (dir / "second").c_str()), 0);
  EXPECT_EQ(outcome_text(validate_log_metadata(lstat_of(file))),
            "unbound_log_source: bound log has additional hard links");
  EXPECT_EQ(outcome_text(validate_source_log_metadata(BoundServerLogSourceKind::live_log4j, lstat_of(file))),
            "capture_unavailable_for_existing_ide_launch: the configured DailyFileLog ownership or write permissions "
            "are unsafe");
  // Back to a single link, so the ownership check further down cannot fail on the link count
  // instead.
  ASSERT_EQ(::unlink((dir / "second").c_str()), 0);

  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(outcome_text(validate_log_metadata(lstat_of(dir / "link"))),
            "unbound_log_source: bound log is not a regular file");
  EXPECT_EQ(outcome_text(validate_source_log_metadata(BoundServerLogSourceKind::live_log4j, lstat_of(dir.path()))),
            "capture_unavailable_for_existing_ide_launch: the configured DailyFileLog is not a regular file");

  // Giving a file to another user needs root, so ordinary runs skip this check.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(outcome_text(validate_log_metadata(lstat_of(file))),
              "unbound_log_source: bound log belongs to another user");
  }
}

TEST(BoundLogCaptureError, KeepsCaptureErrorsAndReplacesOthers) {
  const VelmoraError own =
      VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch, "the writer moved");
  // An error that already has the capture code keeps its text and the context is dropped; the loop
  // below shows other errors losing their text to the context.
  EXPECT_EQ(map_existing_ide_capture_error(own, "context").text(), own.text());
  const VelmoraError io = IoError::from_errno(ENOENT);
  const VelmoraError unbound =
      VelmoraError::coded(ErrorCode::unbound_log_source, "bound log has additional hard links");
  for (const VelmoraError& other : {io, unbound}) {
    const VelmoraError mapped = map_existing_ide_capture_error(other, "the DailyFileLog cannot be read");
    EXPECT_EQ(mapped.code(), ErrorCode::capture_unavailable_for_existing_ide_launch);
    EXPECT_EQ(mapped.text(), "capture_unavailable_for_existing_ide_launch: the DailyFileLog cannot be read");
  }
}

TEST(BoundLogRecord, ExpectedWriterFollowsTheSource) {
  auto bound_with = [](BoundServerLogSource source) {
    BoundServerLog bound;
    // 100 differs from the pids used in the sources, so the result tells which field it came from.
    bound.server_pid = 100;
    bound.source = std::move(source);
    return bound;
  };
  using S = BoundServerLogSource;
  EXPECT_EQ(expected_writer_pid(bound_with({S::AppOwned{"", "", {AppOwnedWriter::Direct{"id"}}}})), 100u);
  EXPECT_EQ(expected_writer_pid(bound_with({S::AppOwned{"", "", {AppOwnedWriter::GradleDaemon{"d", 7}}}})), 7u);
  EXPECT_EQ(expected_writer_pid(bound_with({S::IdeConsole{"", "", "", 0, 0, 9}})), 9u);
  // The live source's own 11 is ignored and the server pid is returned.
  EXPECT_EQ(expected_writer_pid(bound_with({S::LiveLog4j{"studio", std::nullopt, 11}})), 100u);
  S::Gradle gradle;
  gradle.daemon_pid = 13;
  gradle.daemon_log_predates_parent = true;
  const BoundServerLog gradle_bound = bound_with({gradle});
  EXPECT_EQ(expected_writer_pid(gradle_bound), 13u);
  EXPECT_TRUE(gradle_bound.source.early_file());
  EXPECT_EQ(gradle_bound.source.label(), "Current Gradle server launch");
  EXPECT_EQ(bound_with({S::LiveLog4j{}}).source.label(), "Live log4j output (attached now)");
}

}  // namespace
}  // namespace velmora::logs
