/*
 * Checks how the private state directory is found, opened and locked, and how times are turned
 * into text. Most cases work in a temporary directory and use the real file system, with real
 * links, modes, threads and a second process. Taking a lock creates the directory if needed, opens
 * a lock file inside it and holds it until the lock object is destroyed. For that reason the
 * scopes and the order of statements in the lock cases matter.
 */
#include "transfer/state_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::transfer {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// lstat reports on the path itself, so a symlink would not be followed and judged by its target's
// mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string open_error(const Result<platform::UniqueFd>& opened) { return opened ? "(opened)" : opened.error().text(); }

TEST(TransferStateDir, ResolvesHomeThenUserProfile) {
  // A path that is given is returned as it is; it need not exist.
  EXPECT_EQ(*resolve_state_dir(std::filesystem::path("/given")), "/given");
  {
    ScopedEnv home("HOME", "/Users/x");
    EXPECT_EQ(*resolve_state_dir(std::nullopt), "/Users/x/.velmora/transfer");
  }
  // A null value removes the variable for the rest of the case. The inner blocks set and restore
  // USERPROFILE while HOME stays unset.
  ScopedEnv home("HOME", nullptr);
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(*resolve_state_dir(std::nullopt), "/profile/.velmora/transfer");
  }
  ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_EQ(resolve_state_dir(std::nullopt).error().text(),
            "failed to resolve HOME/USERPROFILE for transfer state directory");
}

TEST(TransferStateDir, OpensOneRealDirectoryAtATimeAndRefusesTheRest) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  std::filesystem::permissions(dir / "a/b/c", std::filesystem::perms(0700));
  write_file(dir / "file", "");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  const std::string symlink = "transfer state path contains a symlink or non-directory component";
  // A single dot and doubled or trailing slashes are tolerated, but ".." is refused even where it
  // leads to a real directory. A symlink is refused in the middle of the path and at its end.
  // Nothing is created in these rows, so a missing directory gives the plain system error.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "a/./b//c/").string(), "(opened)"},
      {"relative/dir", "transfer state path must be an absolute private directory"},
      {(dir / "a/../a/b/c").string(), "transfer state path contains an unsupported component"},
      {"/", "transfer state path must name a private directory"},
      {"//", "transfer state path must name a private directory"},
      {(dir / "link/b/c").string(), symlink},
      {(dir / "link").string(), symlink},
      {(dir / "file").string(), symlink},
      {(dir / "file/x").string(), symlink},
      {(dir / "missing/z").string(), "io error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(open_private_state_directory(c.path, false)), c.error) << c.path;

  // Created 0700 component by component; an existing directory is narrowed, sticky bit included.
  ASSERT_TRUE(open_private_state_directory(dir / "x/y/z", true));
  EXPECT_EQ(mode_of(dir / "x/y"), 0700u);
  EXPECT_EQ(mode_of(dir / "x/y/z"), 0700u);
  // 01700 differs from the wanted mode in the sticky bit alone, so comparing just the nine
  // permission bits would miss it. Narrowing happens although creation is switched off.
  for (const unsigned wide : {0755u, 01700u}) {
    ::chmod((dir / "a/b/c").c_str(), wide);
    ASSERT_TRUE(open_private_state_directory(dir / "a/b/c", false));
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  }
  // Giving a directory to another user needs root, so the case stops here for an ordinary account.
  // Root could still open the directory, which means the refusal has to come from the ownership
  // check.
  ASSERT_EQ(::chown((dir / "a/b/c").c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_error(open_private_state_directory(dir / "a/b/c", false)),
            "transfer state directory is not owned by the current user");
}

TEST(TransferStateDir, LockFilesArePrivateRegularSingleLinkFiles) {
  TempDir dir;
  const auto state = dir / "state";
  ASSERT_TRUE(ensure_state_dir(state));
  const auto file = state / std::string(kDeviceIdentityLock);
  {
    // The lock lives in a block of its own so that it is gone before the file is locked again
    // below.
    const auto lock = acquire_transfer_state_lock(state, kDeviceIdentityLock);
    ASSERT_TRUE(lock);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  ::chmod(file.c_str(), 0644);
  // An existing lock file with a wider mode is narrowed, not refused. The lock here is a temporary
  // and is given up at the end of the statement.
  ASSERT_TRUE(acquire_transfer_state_lock(state, kDeviceIdentityLock));
  EXPECT_EQ(mode_of(file), 0600u);

  // The second name lies outside the state directory, so it can be noticed only through the link
  // count of the file.
  std::filesystem::create_hard_link(file, dir / "second-link");
  EXPECT_EQ(acquire_transfer_state_lock(state, kDeviceIdentityLock).error().text(),
            "transfer state lock has an unsafe link count");
  // The refused call must leave the file alone: both names still exist.
  EXPECT_EQ(std::filesystem::hard_link_count(file), 2u);
  std::filesystem::remove(dir / "second-link");

  // The other lock name is used because no earlier step has created a file there.
  const auto fifo = state / std::string(kTrustedPeersLock);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // refused without waiting for a writer
  EXPECT_EQ(acquire_transfer_state_lock(state, kTrustedPeersLock).error().text(),
            "transfer state lock is not a regular file");
}

TEST(TransferStateDir, ThreadsOfOneProcessTakeTurnsAndOtherNamesAreIndependent) {
  TempDir dir;
  const auto state = dir / "state";
  // No directory was prepared; taking the lock creates it.
  auto acquired = acquire_transfer_state_lock(state, kDeviceIdentityLock);
  ASSERT_TRUE(acquired);
  // Moving the lock into an optional lets the case release it at a chosen point, with reset, while
  // the second thread is waiting.
  std::optional<TransferStateLock> first(std::move(*acquired));
  // It is atomic because one thread sets it while the other reads it before the join.
  std::atomic<bool> second_holds{false};
  std::thread second([&] {
    const auto lock = acquire_transfer_state_lock(state, kDeviceIdentityLock);
    EXPECT_TRUE(lock);
    second_holds = true;
  });
  // The peers lock is not delayed by the identity lock.
  EXPECT_TRUE(acquire_transfer_state_lock(state, kTrustedPeersLock));
  // Gives the second thread time to reach the lock. If it is slow to start, the next check still
  // passes, so a busy machine cannot cause a false failure.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_holds.load());
  // Release has to come before the join, or the two threads would wait for each other until the
  // wait ran out.
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds.load());

  // A wait within the process ends at its bound.
  const auto held = acquire_transfer_state_lock(state, kDeviceIdentityLock);
  ASSERT_TRUE(held);
  std::thread bounded([&] {
    // The first lock is held by the main thread until after the join, so this wait can end only at
    // its bound of 100 ms.
    const auto late = acquire_transfer_state_lock(state, kDeviceIdentityLock, 100ms);
    // Inside a lambda this leaves only the lambda; the case itself goes on to the join.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "io error: timed out waiting for .device-identity.lock");
  });
  bounded.join();
}

TEST(TransferStateDir, AnotherProcessIsWaitedForWithinTheBound) {
  TempDir dir;
  const auto state = dir / "state";
  ASSERT_TRUE(ensure_state_dir(state));
  const auto file = state / std::string(kDeviceIdentityLock);
  write_file(file, "", 0600);
  {
    // A process group of its own: the lock is shared with flock's child, and both go at the end.
    testing::ScopedChild holder({"flock", file.string(), "sleep", "60"}, true);
    // Tries to take the lock without waiting; a failure means the child has it. On success,
    // closing the descriptor gives it straight back. Without this step the call below could win
    // the race against a child still starting up.
    ASSERT_TRUE(testing::eventually([&] {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      return taken;
    }));
    // A steady clock is unaffected by changes to the system time. Just the lower bound is checked,
    // so a slow machine does not fail the case.
    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = acquire_transfer_state_lock(state, kDeviceIdentityLock, 300ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "io error: timed out waiting for .device-identity.lock");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  // The holder is gone with its lock.
  EXPECT_TRUE(acquire_transfer_state_lock(state, kDeviceIdentityLock, 5s));
}

TEST(TransferStateDir, ARevalidationNoticesAReplacedDirectory) {
  TempDir dir;
  const auto state = dir / "state";
  const auto lock = acquire_transfer_state_lock(state, kDeviceIdentityLock);
  ASSERT_TRUE(lock);
  // Another spelling of the same directory passes, so the check does not compare path texts.
  EXPECT_TRUE(lock->revalidate_state_directory_path(dir / "./state/"));
  // The locked directory lives on under another name while a new one takes its path. The path text
  // is unchanged, so the change shows only when the directory itself is compared with the locked
  // one.
  std::filesystem::rename(state, dir / "moved");
  std::filesystem::create_directory(state);
  EXPECT_EQ(lock->revalidate_state_directory_path(state).error().text(),
            "transfer state directory changed while locked");
}

TEST(TransferStateDir, ClockTexts) {
  using std::chrono::system_clock;
  // The cast is needed because the ticks of the system clock may be coarser than nanoseconds, and
  // such a conversion is not implicit.
  const auto at = [](std::int64_t seconds, std::int64_t nanoseconds) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
  };
  // Times before 1970 become zero instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(unix_timestamp_of(at(-5, 0)), 0u);
  // The fraction is cut off, not rounded: one nanosecond short of the next second still gives the
  // current one.
  EXPECT_EQ(unix_timestamp_of(at(1'700'000'000, 999'999'999)), 1'700'000'000u);
  // Trailing zeros of the fraction are dropped: 120,000,000 ns becomes ".12", zero leaves no point
  // at all, and 1 ns needs all nine digits.
  EXPECT_EQ(*rfc3339_timestamp_of(1'700'000'000, 120'000'000), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(*rfc3339_timestamp_of(1'700'000'000, 0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*rfc3339_timestamp_of(0, 1), "1970-01-01T00:00:00.000000001Z");
  // Nanoseconds count forwards even from a negative second: -1 s plus 0.5 s is half a second
  // before 1970.
  EXPECT_EQ(*rfc3339_timestamp_of(-1, 500'000'000), "1969-12-31T23:59:59.5Z");
  // This is the first second of the year 10000, which no longer fits the four-digit year of the
  // format.
  EXPECT_EQ(rfc3339_timestamp_of(253'402'300'800, 0).error().text(), "failed to format session timestamp");
}

}  // namespace
}  // namespace velmora::transfer
