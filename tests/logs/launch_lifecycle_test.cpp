/*
 * Checks how the launch state of a server is read back from the log reserved for it. The fixture
 * builds a small project, reserves a log and keeps its path; tests then overwrite that log and
 * classify it. Later tests call the chunk scanner, the path check and the exact range read
 * directly, to pin byte offsets and error texts.
 */
#include "logs/launch_lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logs/app_owned_log.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kReady = "INFO Server.RunLevel  MULTIUSER READY *****\n";
constexpr std::string_view kFailed = "ERROR server.runlevel Unable to start *****\n";

class LaunchLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path root = dir_ / "project";
    fs::create_directories(root / "modules" / "configuration");
    testing::write_file(root / "modules" / "configuration" / "product.properties", "x\n");
    // canonical() needs an existing path, so it runs after the directories are made.
    root_ = fs::canonical(root);
    auto reserved = reserve_app_owned_server_log(root_, "App");
    ASSERT_TRUE(reserved) << reserved.error().text();
    log_ = reserved->path;
  }
  void write(std::string_view bytes) {
    // Without O_CREAT the open fails unless the reservation made the file, and O_TRUNC keeps the
    // same inode rather than putting a new file in its place.
    int fd = ::open(log_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  Result<AppOwnedLaunchLifecycle> classify() { return app_owned_server_launch_lifecycle(root_, "App", log_); }

  TempDir dir_;
  fs::path root_;
  fs::path log_;
};

TEST_F(LaunchLifecycle, MarkersDecideInFileOrder) {
  struct Case {
    std::string log;
    AppOwnedLaunchLifecycle want;
  };
  const std::string filler = "starting...\n";
  // The last marker line wins, in either letter case. A line without the run level, or one holding
  // both the ready and the failed marker, decides nothing. The last case shows that neither stray
  // bytes nor a missing final newline hide a marker.
  const Case cases[] = {
      {"", AppOwnedLaunchLifecycle::Running},
      {std::string(kReady), AppOwnedLaunchLifecycle::Ready},
      {std::string(kReady) + std::string(kFailed), AppOwnedLaunchLifecycle::Failed},
      {std::string(kFailed) + filler + std::string(kReady), AppOwnedLaunchLifecycle::Ready},
      {"MULTIUSER READY ***** without the level\n", AppOwnedLaunchLifecycle::Running},
      {"server.runlevel ready ***** and unable to start *****\n", AppOwnedLaunchLifecycle::Running},
      {"x SERVER.RUNLEVEL an exception was thrown while starting a component. Setting runlevel to SHUTDOWN\n",
       AppOwnedLaunchLifecycle::Failed},
      {"\xff\xfe server.runlevel x ready *****", AppOwnedLaunchLifecycle::Ready},
  };
  for (const auto& c : cases) {
    write(c.log);
    auto got = classify();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.log;
  }
}

TEST_F(LaunchLifecycle, ReadsOnlyTheTwoWindows) {
  constexpr std::size_t kWindow = 524288;
  std::string big(2 * 1024 * 1024, 'x');
  // The newline makes the marker a line of its own, so only its position can keep it from
  // counting.
  big[kWindow + 10] = '\n';
  std::string line(kReady);
  big.replace(kWindow + 11, line.size(), line);  // the middle megabyte is never read
  write(big);
  EXPECT_EQ(*classify(), AppOwnedLaunchLifecycle::Running);

  // A marker line straddling the end of the head window counts only if the tail holds it whole.
  std::string straddle(kWindow + 1, 'y');
  straddle[kWindow - 20] = '\n';
  // The 44-byte line starts 19 bytes before the window's end, so 19 bytes fall in the head and 25
  // after it. Running shows that the two pieces are not joined.
  straddle.replace(kWindow - 19, line.size(), line);
  straddle.resize(kWindow - 19 + line.size());
  write(straddle);
  EXPECT_EQ(*classify(), AppOwnedLaunchLifecycle::Running);

  std::optional<std::uint64_t> ready;
  std::optional<std::uint64_t> failure;
  inspect_app_owned_lifecycle_chunk("a\nb server.runlevel ready *****\n", 100, ready, failure);
  // Offsets are the chunk's base plus the start of the line: "b" is byte 2, so 100 + 2.
  EXPECT_EQ(ready, 102u);
  EXPECT_FALSE(failure);
}

TEST_F(LaunchLifecycle, ChangedFilesEndTheInspection) {
  write(std::string(kReady));
  fs::path replacement = log_.string() + ".new";
  testing::write_file(replacement, "other", 0600);
  // Opened before the rename, so the descriptor and its identity stay with the old file while the
  // path leads to the new one.
  int fd = ::open(log_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  fs::rename(replacement, log_);
  auto replaced = ensure_open_app_owned_log_matches_path(log_, st.st_dev, st.st_ino);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "app-owned server launch output was replaced during lifecycle inspection");

  // The old file holds 44 bytes, so a request for 1000 must fail instead of returning fewer.
  auto short_read = read_exact_log_range(fd, 0, 1000);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().text(), "app-owned server launch output changed during bounded lifecycle inspection");
  ::close(fd);
}

}  // namespace
}  // namespace velmora::logs
