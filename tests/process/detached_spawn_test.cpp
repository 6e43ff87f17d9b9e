/*
 * Starts real children with spawn_detached_with_stdio and checks what the caller gives up and what
 * the child takes over. Stdio descriptors and an optional pair of lock descriptors are moved into
 * the call. After a successful spawn the child holds the locks until it exits; after a failed one
 * they are free by the time the error is returned. The helpers probe this from outside, through
 * flock on a fresh open of the lock file, fcntl on the old descriptor numbers, and /proc for the
 * child itself.
 */
#include "process/detached_spawn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// O_CLOEXEC keeps these descriptors out of children that weren't explicitly handed them; otherwise
// a lock could outlive its owner in an unrelated process.
platform::UniqueFd open_file(const std::filesystem::path& path, int flags = O_RDWR | O_CREAT) {
  return platform::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// The lock belongs to the open file description, so it lasts while a duplicate of this descriptor
// stays open, here or in a child.
platform::UniqueFd locked(const std::filesystem::path& path) {
  auto fd = open_file(path);
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

// Whether another open file description can take the lock right now.
bool lock_is_free(const std::filesystem::path& path) {
  // A new open makes a new description, which conflicts with a held lock even inside one process.
  // If the lock is won, closing fd on return gives it up again.
  auto fd = open_file(path);
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// F_GETFD fails for a number that isn't open and changes nothing for one that is.
bool fd_open_here(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Waits until the pid no longer exists (reaped: a zombie keeps its /proc entry).
bool gone_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  const auto entry = std::filesystem::path("/proc") / std::to_string(pid);
  while (Clock::now() < end) {
    if (!std::filesystem::exists(entry)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// On a timeout the content read so far is returned, so the caller's comparison fails and shows it.
std::string wait_for_content(const std::filesystem::path& path, std::string_view last_line) {
  const auto end = Clock::now() + 10s;
  std::string content;
  while (Clock::now() < end) {
    content = testing::read_file(path);
    if (content.find(last_line) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return content;
}

TEST(DetachedSpawn, ReturnsAtOnceInItsOwnGroupAndIsReaped) {
  testing::TempDir dir;
  const auto log = dir / "out.log";
  auto out = open_file(log, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(out.valid());
  // Remembered here because the descriptor is moved into the spawn call, and the number is needed
  // afterwards to see that it was closed.
  const int out_number = out.get();
  const auto start = Clock::now();
  auto pid = spawn_detached_with_stdio(CommandSpec("/bin/sh").arg("-c").arg("echo started; sleep 1; echo done >&2"),
                                       DetachedStdio::from(std::move(out)), DetachedStdio::null());
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  EXPECT_LT(Clock::now() - start, 800ms);  // not blocked by the child's second of work
  EXPECT_FALSE(fd_open_here(out_number));

  // The child is still in its one-second sleep, so the group and session queries below find a live
  // process.
  const pid_t child = static_cast<pid_t>(*pid);
  EXPECT_EQ(::getpgid(child), child);
  EXPECT_NE(::getpgid(child), ::getpgrp());
  EXPECT_EQ(::getsid(child), ::getsid(0));  // a group of its own, not a new session

  EXPECT_EQ(wait_for_content(log, "started\n"), "started\n");
  EXPECT_TRUE(gone_within(*pid, 10s)) << "child left as a zombie";
}

TEST(DetachedSpawn, LeaseDescriptorsPassUnderTheirNumbers) {
  testing::TempDir dir;
  const auto lock_a = dir / "a.lock";
  const auto lock_b = dir / "b.lock";
  // Lift the lease descriptors to known high numbers.
  auto a = locked(lock_a);
  auto b = locked(lock_b);
  // Takes the lowest free number from 40 up. The duplicate shares the lock, so closing the
  // original below doesn't release it.
  platform::UniqueFd high_a(::fcntl(a.get(), F_DUPFD_CLOEXEC, 40));
  platform::UniqueFd high_b(::fcntl(b.get(), F_DUPFD_CLOEXEC, 41));
  a.reset();
  b.reset();
  const int na = high_a.get();
  const int nb = high_b.get();
  ASSERT_FALSE(lock_is_free(lock_a));

  const auto log = dir / "fds.log";
  // readlink is a program the shell starts, so /proc/self shows that the descriptors survive a
  // further exec too. The final sleep keeps the child, and with it the locks, alive for the checks
  // below.
  const std::string script = "for n in " + std::to_string(na) + " " + std::to_string(nb) +
                             "; do readlink /proc/self/fd/$n; done; echo end; sleep 1";
  auto pid = spawn_detached_with_stdio(CommandSpec("/bin/sh").arg("-c").arg(script),
                                       DetachedStdio::from(open_file(log, O_WRONLY | O_CREAT | O_TRUNC)),
                                       DetachedStdio::null(), InheritedFdPair{std::move(high_a), std::move(high_b)});
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  EXPECT_FALSE(fd_open_here(na));
  EXPECT_FALSE(fd_open_here(nb));

  EXPECT_EQ(wait_for_content(log, "end\n"), lock_a.string() + "\n" + lock_b.string() + "\nend\n");
  // The child holds the lease now.
  EXPECT_FALSE(lock_is_free(lock_a));
  EXPECT_FALSE(lock_is_free(lock_b));
  EXPECT_TRUE(gone_within(*pid, 10s));
  // With the child gone the last copy of the descriptor is closed, which frees the lock without an
  // explicit unlock.
  EXPECT_TRUE(lock_is_free(lock_a));
}

TEST(DetachedSpawn, FailedSpawnReleasesTheLease) {
  testing::TempDir dir;
  const auto lock_a = dir / "a.lock";
  const auto lock_b = dir / "b.lock";
  auto a = locked(lock_a);
  auto b = locked(lock_b);
  const int na = a.get();
  auto spec = CommandSpec("/nonexistent/velmora-server");
  // With a working directory set, the error text names it; the spawn without one further down
  // leaves that part out.
  spec.cwd = dir.path();
  auto result = spawn_detached_with_stdio(spec, DetachedStdio::null(), DetachedStdio::null(),
                                          InheritedFdPair{std::move(a), std::move(b)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "failed to spawn command `/nonexistent/velmora-server` in `" + dir.path().string() +
                                       "`: No such file or directory (os error 2)");
  EXPECT_EQ(result.error().as<VelmoraError::CommandIo>()->operation, "spawn");
  // Checked right after the call returns, so the release can't be left to something that runs
  // later.
  EXPECT_TRUE(lock_is_free(lock_a));
  EXPECT_TRUE(lock_is_free(lock_b));
  EXPECT_FALSE(fd_open_here(na));

  auto no_cwd = spawn_detached_with_stdio(CommandSpec("/nonexistent/velmora-server"), DetachedStdio::null(),
                                          DetachedStdio::null());
  ASSERT_FALSE(no_cwd.has_value());
  EXPECT_EQ(no_cwd.error().text(),
            "failed to spawn command `/nonexistent/velmora-server`: No such file or directory (os error 2)");
}

TEST(DetachedSpawn, FailedReleaseIsJoinedToTheSpawnError) {
  // Descriptor numbers that are not open: the spawn fails handing them on, and so does the release.
  ASSERT_FALSE(fd_open_here(900));
  ASSERT_FALSE(fd_open_here(901));
  // The program is an ordinary one, so the error comes from the descriptors and not from a failed
  // lookup.
  auto result = spawn_detached_with_stdio(CommandSpec("/bin/true"), DetachedStdio::null(), DetachedStdio::null(),
                                          InheritedFdPair{platform::UniqueFd(900), platform::UniqueFd(901)});
  ASSERT_FALSE(result.has_value());
  // The spawn error comes first and the release error is appended, so neither hides the other.
  EXPECT_EQ(result.error().text(),
            "failed to spawn command `/bin/true`: Bad file descriptor (os error 9); additionally, cannot synchronously "
            "release Zedorizid server-port locks after the target child failed to spawn: Bad file descriptor (os "
            "error 9)");
}

}  // namespace
}  // namespace velmora::process
