/*
 * Tests that a failed spawn gives back both port locks at once, using real flock locks on files in
 * a temporary folder. Whether a lock was freed is seen by opening the file again and trying to
 * lock it without waiting.
 */
#include "server_ports/server_port_lease.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "support/temp_dir.hpp"

namespace velmora::server_ports {
namespace {

// flock locks belong to the open file, so a second open of the same path competes with the first
// even within one process.
platform::UniqueFd open_lock(const std::filesystem::path& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

TEST(ServerPortLease, ReleaseUnlocksAndCloses) {
  testing::TempDir dir;
  auto a = open_lock(dir / "a");
  auto b = open_lock(dir / "b");
  ASSERT_EQ(::flock(a.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::flock(b.get(), LOCK_EX | LOCK_NB), 0);
  // A duplicate shares the lock: only an unlock (not just a close) frees it.
  platform::UniqueFd shared(::fcntl(a.get(), F_DUPFD_CLOEXEC, 3));
  const int na = a.get();
  ASSERT_TRUE(ServerPortLease::release_after_failed_spawn(std::move(a), std::move(b)).has_value());
  // This must come before the next open, which could get the same descriptor number.
  EXPECT_EQ(::fcntl(na, F_GETFD), -1);
  auto other = open_lock(dir / "a");
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  auto other_b = open_lock(dir / "b");
  EXPECT_EQ(::flock(other_b.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(ServerPortLease, FailureMessage) {
  testing::TempDir dir;
  auto b = open_lock(dir / "b");
  ASSERT_EQ(::flock(b.get(), LOCK_EX | LOCK_NB), 0);
  // The empty descriptor makes the first unlock fail with error 9, EBADF.
  auto result = ServerPortLease::release_after_failed_spawn(platform::UniqueFd(), std::move(b));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "cannot synchronously release Zedorizid server-port locks after the target child failed to spawn: Bad file "
            "descriptor (os error 9)");
  // The second lock was still released.
  auto other = open_lock(dir / "b");
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace velmora::server_ports
