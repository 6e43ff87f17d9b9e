// The two readiness locks across real processes: waited for while held, bounded, released on drop.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "process_scan/readiness_lock.hpp"
#include "readiness_fixture.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"

namespace velmora::process_scan {
namespace {

using namespace std::chrono_literals;
using readiness_test::ReadinessDirs;
using Clock = std::chrono::steady_clock;

// Another process (util-linux flock) holds the lock file for `seconds` once `ready` exists; its
// whole session is killed when the test ends.
struct ForeignHolder {
  // flock starts sh only once it has the lock, and sh then creates `ready` (its $0) before
  // sleeping for `seconds` (its $1). The file's existence therefore proves that the lock is held,
  // and the constructor waits for it so that the caller starts from that state.
  ForeignHolder(const std::filesystem::path& lock, const std::filesystem::path& ready, const std::string& seconds)
      : child({"flock", "--exclusive", lock.string(), "sh", "-c", "touch \"$0\" && sleep \"$1\"", ready.string(),
               seconds},
              /*new_session=*/true) {
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(ready); }));
  }
  // sh and sleep inherit flock's open lock descriptor, so the lock lasts until the last of them is
  // gone. That is why the whole session has to be killed and not just the direct child.
  testing::ScopedChild child;
};

// The foreign flock opens its lock file before the code under test has run, so the directory must
// already exist. Mode 0700 is the one the code itself gives to a state directory.
void prepare_state(const ReadinessDirs& dirs) {
  std::filesystem::create_directories(dirs.state);
  ::chmod(dirs.state.c_str(), 0700);
}

TEST(ServerReadinessLock, HeldByAnotherProcessIsWaitedFor) {
  ReadinessDirs dirs;
  prepare_state(dirs);
  // Spells out the file name instead of asking the lock code for it, so the test also fixes the
  // name that other processes have to agree on.
  const auto lock_file = dirs.state / (dirs.application_key("Server") + ".login-probe.lock");
  ForeignHolder holder(lock_file, dirs.tmp / "ready", "0.5");
  const auto start = Clock::now();
  auto lock = lock_server_readiness_probe(dirs.state_dir, dirs.project, "Server");
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(lock) << lock.error().text();
  // The holder's half second began before `start` was taken, so part of it may already have
  // passed. The lower bound of 300 ms leaves 200 ms for that.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s);
  EXPECT_TRUE(holder.child.wait_exited());
}

TEST(ServerReadinessLock, WaitEndsAtItsLimitOrAStop) {
  ReadinessDirs dirs;
  prepare_state(dirs);
  const auto probe_file = dirs.state / (dirs.application_key("Server") + ".login-probe.lock");
  const auto application_file = dirs.state / (dirs.application_key("Server") + ".readiness.lock");
  // Both holders sleep for 30 s, far longer than the 300 ms and 1 s limits below, so those waits
  // can end only by timing out.
  ForeignHolder probe_holder(probe_file, dirs.tmp / "probe-ready", "30");
  ForeignHolder application_holder(application_file, dirs.tmp / "application-ready", "30");

  const auto start = Clock::now();
  // The wait must use up its whole limit before it gives up, and must then report timed_out and
  // name the lock file.
  auto probe = lock_server_readiness_probe(dirs.state_dir, dirs.project, "Server", {.limit = 300ms});
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_FALSE(probe);
  const auto* io = probe.error().as<VelmoraError::Io>();
  ASSERT_TRUE(io);
  EXPECT_EQ(io->error.kind, IoKind::timed_out);
  EXPECT_EQ(probe.error().text(),
            "io error: timed out after 300 ms waiting for the server readiness login-probe lock `" +
                probe_file.string() + "`");

  // " Server " runs into the lock of "Server", because the name is trimmed before the key is made.
  // The message gives this limit as "1 s", while the shorter one above reads "300 ms".
  auto application = lock_server_readiness_application(dirs.state_dir, dirs.project, " Server ", {.limit = 1s});
  ASSERT_FALSE(application);
  EXPECT_EQ(application.error().text(),
            "io error: timed out after 1 s waiting for the server readiness application lock `" +
                application_file.string() + "`");

  std::stop_source stop;
  // The stop is requested before the call, so the wait must end long before its 60 s limit. The
  // kind `interrupted` lets a caller tell this from a timeout.
  stop.request_stop();
  ServerReadinessLockWait stopped{.limit = 60s};
  stopped.interrupt.stop = stop.get_token();
  const auto stop_start = Clock::now();
  auto interrupted = lock_server_readiness_application(dirs.state_dir, dirs.project, "Server", stopped);
  EXPECT_LT(Clock::now() - stop_start, 20s);
  ASSERT_FALSE(interrupted);
  ASSERT_TRUE(interrupted.error().as<VelmoraError::Io>());
  EXPECT_EQ(interrupted.error().as<VelmoraError::Io>()->error.kind, IoKind::interrupted);
}

TEST(ServerReadinessLock, IsExclusivePerFileAndReleasedOnDrop) {
  ReadinessDirs dirs;
  // No state directory was prepared here: taking the lock creates it.
  auto probe = lock_server_readiness_probe(dirs.state_dir, dirs.project, "Server");
  ASSERT_TRUE(probe);
  // The probe holder may take the application lock: they are separate files.
  auto application = lock_server_readiness_application(dirs.state_dir, dirs.project, "Server");
  ASSERT_TRUE(application);
  // Another open of the same lock file is refused even within one process.
  EXPECT_FALSE(lock_server_readiness_application(dirs.state_dir, dirs.project, "Server", {.limit = 100ms}));
  // Another Application has its own locks.
  EXPECT_TRUE(lock_server_readiness_application(dirs.state_dir, dirs.project, "Other", {.limit = 100ms}));
  { auto dropped = std::move(*application); }
  // The move handed the lock to an object that ended with its block, and that released it. The
  // moved-from `application` is still in scope but no longer holds anything, so 100 ms is enough
  // here.
  EXPECT_TRUE(lock_server_readiness_application(dirs.state_dir, dirs.project, "Server", {.limit = 100ms}));
  // Lock files stay.
  EXPECT_TRUE(std::filesystem::exists(dirs.state / (dirs.application_key("Server") + ".readiness.lock")));
}

TEST(ServerReadinessLock, EngineInvalidationWaitsForTheApplicationLock) {
  ReadinessDirs dirs;
  // The engine process is given no state directory on its command line; it inherits this variable
  // and so works on the same files as the test.
  testing::ScopedEnv state("VELMORA_SERVER_READINESS_STATE_DIR", dirs.state.c_str());
  const auto epoch = server_login_readiness_invalidation_epoch_path(dirs.state_dir, dirs.project, "Server");
  // Declared outside the block so that the lock outlives the result it came from and can be
  // released at a chosen moment with reset().
  std::optional<ServerReadinessApplicationLock> held;
  {
    auto lock = lock_server_readiness_application(dirs.state_dir, dirs.project, "Server");
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }
  testing::ScopedChild engine({testing::engine_path().string(), "invalidate-server-readiness", "--project-root",
                               dirs.project.string(), "--application-name", "Server"});
  // Gives the engine time to start and reach the lock before the epoch file is looked for.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(std::filesystem::exists(epoch));  // still waiting: nothing changed yet
  // The release has to come before wait_exited(): the engine is blocked on this lock and could not
  // finish while the test held it.
  held.reset();
  ASSERT_TRUE(engine.wait_exited());
  EXPECT_TRUE(std::filesystem::exists(epoch));
}

}  // namespace
}  // namespace velmora::process_scan
