/*
 * Real lock and lease files are taken under a temporary `HOME`, and the tests check who may hold
 * them and when they come free. Callers first obtain the allocation lock, the gate, and then ask
 * it for a pair of port leases. Both steps have three outcomes: an error, an empty value when
 * somebody else is the holder, or the lock itself. The leases live as long as a descriptor for
 * them is open, which a forked child is used to prove.
 */
#include "server_ports/allocation_lock.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_ports {
namespace {

namespace fs = std::filesystem;

// Uses `lstat` so that a planted link would show its own mode and not that of its target. The
// check is an `EXPECT` because an `ASSERT` cannot be used in a function that returns a value; on
// failure the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ServerPortAllocationLock, OneHolderAtATimeInThePrivateDirectory) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  auto first = ServerPortAllocationLock::try_acquire();
  // Both layers need checking: the outer one says the attempt worked, the inner one that the lock
  // was obtained.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  const fs::path directory = home.path() / "Library/Application Support/Velmora/server-ports";
  EXPECT_EQ((*first)->directory(), directory);
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(directory / "clone-allocation.lock"), 0600u);
  // A busy lock is a successful call with an empty value, even when the holder is in the same
  // process.
  auto busy = ServerPortAllocationLock::try_acquire();
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // Clears the inner value, which releases the lock while the outer result stays usable.
  first->reset();
  auto again = ServerPortAllocationLock::try_acquire();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// A lease file that is not the user's own single regular file is refused by name, with what it
// must be; nothing is followed or taken.
TEST(ServerPortAllocationLock, PlantedLeaseFilesAreRefusedByName) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  auto gate = ServerPortAllocationLock::try_acquire().value();
  ASSERT_TRUE(gate);
  const fs::path lease = server_port_lease_path(gate->directory(), 8070);
  const fs::path target = home.path() / "target";
  // The target is a private regular file of the same user, so just the way the lease name leads to
  // it can cause the refusal.
  testing::write_file(target, "", 0600);
  const std::string shown = "Zedorizid server-port lease `" + lease.string() + "`";
  const std::string unopened = "cannot open " + shown + " as a regular file without following a link: ";
  const std::string not_single = shown + " must be a single-linked regular file of the current user";
  // The link and the directory already fail to open, so their text carries the system error. The
  // FIFO and the hard link are refused by the check on what the file is.
  const std::pair<std::string, std::string> cases[] = {
      {"symbolic link", unopened + "Too many levels of symbolic links (os error 40)"},
      {"FIFO", not_single},
      {"second hard link", not_single},
      {"directory", unopened + "Is a directory (os error 21)"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    if (kind == "symbolic link") fs::create_symlink(target, lease);
    if (kind == "FIFO") {
      ASSERT_EQ(::mkfifo(lease.c_str(), 0600), 0);
    }
    if (kind == "second hard link") fs::create_hard_link(target, lease);
    if (kind == "directory") fs::create_directory(lease);
    const auto refused = gate->try_acquire_pair(8069, 8070);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), text);
    // Removes the lease name alone. The target survives the symbolic link case and is still there
    // for the hard link case.
    fs::remove(lease);
  }
}

TEST(ServerPortAllocationLock, PairLeasesAreHeldByWhoeverKeepsTheirDescriptors) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  auto gate = ServerPortAllocationLock::try_acquire().value();
  ASSERT_TRUE(gate);
  // The first pair has a gap of two. The second has the right distance but a port of zero. The
  // third would pass if the sum were cut to 16 bits, since 65535 + 1 wraps to 0.
  for (const auto& [stop, port] : {std::pair<int, int>{8079, 8081}, {0, 1}, {65535, 0}}) {
    const auto refused = gate->try_acquire_pair(static_cast<std::uint16_t>(stop), static_cast<std::uint16_t>(port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid Zedorizid server port pair [" + std::to_string(stop) + ", " +
                                          std::to_string(port) + "]; Velmora requires STOP.PORT = gw.port - 1");
  }
  auto pair = gate->try_acquire_pair(8079, 8080).value();
  ASSERT_TRUE(pair);
  EXPECT_EQ(mode_of(server_port_lease_path(gate->directory(), 8080)), 0600u);
  // An overlapping pair is held by the first one's gw.port; its own STOP.PORT is given back.
  EXPECT_FALSE(gate->try_acquire_pair(8080, 8081).value());
  EXPECT_TRUE(gate->try_acquire_pair(8081, 8082).value());

  // A child holding copies of the descriptors keeps the lease after ours are closed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child just keeps its inherited descriptors open until it is killed. `_Exit` would end it
  // without running the cleanup that belongs to the parent.
  if (child == 0) {
    ::pause();
    std::_Exit(0);
  }
  // Closes the parent's copies; the child's copies refer to the same open files and keep the
  // leases held.
  pair->stop_lease.reset();
  pair->gw_lease.reset();
  EXPECT_FALSE(gate->try_acquire_pair(8079, 8080).value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped before this attempt, so its descriptors are closed and the result
  // does not depend on timing.
  EXPECT_TRUE(gate->try_acquire_pair(8079, 8080).value());
}

}  // namespace
}  // namespace velmora::server_ports

namespace velmora::server_ports {
namespace {

// The blocking form waits for a holder to let go, and gives up with its own text at the deadline.
TEST(ServerPortAllocationLock, AcquireWaitsForTheHolderUntilItsDeadline) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  auto held = ServerPortAllocationLock::try_acquire();
  ASSERT_TRUE(held && *held);
  // Nobody can release the lock during this call, because the holder is a local of the same
  // thread, so it has to run into the deadline.
  const auto timed_out = ServerPortAllocationLock::acquire(std::chrono::milliseconds(100));
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().text(),
              ::testing::StartsWith("cannot serialize Zedorizid clone port allocation: `"));
  // The release comes after 150 ms, well inside the 10 second deadline of the next call.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held->reset();
  });
  const auto waited = ServerPortAllocationLock::acquire(std::chrono::seconds(10));
  // Joining comes before the result is examined, since destroying a thread that is still joinable
  // ends the program.
  releaser.join();
  EXPECT_TRUE(waited) << (waited ? "" : waited.error().text());
}

}  // namespace
}  // namespace velmora::server_ports
