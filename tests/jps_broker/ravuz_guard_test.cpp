/*
 * Tests the file-lock gate that a broker and a would-be retainer of its compiler compete for,
 * using real flock locks on files in temporary directories. Gate tests derive broker paths from a
 * fresh directory, open a Gate and take permits, shared through try_compiler or of a chosen kind
 * through try_permit. Contention comes from this process or from a forked child, and a separate
 * descriptor probes what is still locked. The last test needs no gate and feeds edited copies of
 * one accepted status to eligible.
 */
#include "jps_broker/ravuz_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps::ravuz_guard {
namespace {

namespace fs = std::filesystem;

BrokerPaths paths_in(const testing::TempDir& dir) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  auto paths = broker_paths(dir / "project", dir / "home");
  EXPECT_TRUE(paths) << paths.error().text();
  return *paths;
}

// Whether a fresh descriptor of the file could take it exclusive now.
bool lockable_exclusive(const fs::path& path) {
  // flock belongs to the open file description, so this new open conflicts with locks taken
  // through other descriptors even in the same process. LOCK_NB turns a wait into a false answer,
  // and the close drops a lock the probe itself won.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

// Another process that holds a permit of the gate until told to end.
class PermitHolder {
 public:
  // Returns only after the child has reported, so its lock is already in place, or refused, when
  // the test goes on.
  PermitHolder(const Gate& gate, bool exclusive) {
    int ready[2];
    int finish[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(finish), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(finish[1]);
      // The child has closed its copy of finish[1]; with that copy open, the read below would
      // never see end of file.
      auto permit = gate.try_permit(exclusive);
      // 'n' stands for an error as well as for a gate that was busy.
      const char answer = permit && *permit ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      // Blocks until the parent closes its end. _exit then skips the destructors and test
      // machinery inherited through fork, and the kernel closes the child's descriptors.
      char ignored = 0;
      (void)!::read(finish[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    finish_ = finish[1];
    char answer = 0;
    // If the child died early, the read would return 0, because the parent has closed its own
    // write end, and holds_ would stay false.
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    holds_ = answer == 'y';
  }
  ~PermitHolder() { end(); }

  bool holds() const { return holds_; }
  void end() {
    // Makes a second call harmless, such as the destructor's after an explicit end().
    if (pid_ <= 0) return;
    ::close(finish_);
    // Waiting for the exit, not just signalling it, guarantees the child's lock is gone on return.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int finish_ = -1;
  bool holds_ = false;
};

TEST(RavuzGuard, GateFileIsAPrivateLockBesideTheBrokerLock) {
  testing::TempDir dir;
  const BrokerPaths paths = paths_in(dir);
  auto gate = Gate::open(paths);
  ASSERT_TRUE(gate) << gate.error().text();
  EXPECT_EQ(gate->path().parent_path(), paths.lock_path.parent_path());
  // stem() drops the last extension, so a lock named a.lock would give a.ravuz.lock.
  EXPECT_EQ(gate->path().filename().string(), paths.lock_path.stem().string() + ".ravuz.lock");
  struct stat st {};
  ASSERT_EQ(::lstat(gate->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // A second open finds the same file.
  EXPECT_EQ(Gate::open(paths)->path(), gate->path());
}

TEST(RavuzGuard, SharedPermitsAreIndependentAndExcludeARetainer) {
  testing::TempDir dir;
  const Gate gate = *Gate::open(paths_in(dir));
  auto first = gate.try_compiler();
  auto second = gate.try_compiler();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  // Even from this same process an exclusive attempt finds them.
  auto exclusive = gate.try_permit(true);
  // A busy gate is no error: the outer result succeeds and the inner permit is empty.
  ASSERT_TRUE(exclusive) << exclusive.error().text();
  EXPECT_FALSE(*exclusive);
  {
    // The scope ends this child before the releases below, since a forked child's copies of open
    // descriptors can keep a flock alive.
    PermitHolder retainer(gate, true);
    EXPECT_FALSE(retainer.holds());
  }
  first->reset();
  EXPECT_FALSE(lockable_exclusive(gate.path()));
  second->reset();  // dropping the last permit releases the lock
  EXPECT_TRUE(lockable_exclusive(gate.path()));
  auto retained = gate.try_permit(true);
  ASSERT_TRUE(retained && *retained);
}

TEST(RavuzGuard, AnotherProcessRetainingTheGateKeepsTheBrokerOut) {
  testing::TempDir dir;
  const Gate gate = *Gate::open(paths_in(dir));
  PermitHolder retainer(gate, true);
  ASSERT_TRUE(retainer.holds());
  auto refused = gate.try_compiler();
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_FALSE(*refused);
  retainer.end();  // the holder's end releases its lock
  auto admitted = gate.try_compiler();
  ASSERT_TRUE(admitted && *admitted);

  // A broker's shared permit in one process and another broker-side one in another coexist.
  PermitHolder other_shared(gate, false);
  EXPECT_TRUE(other_shared.holds());
}

TEST(RavuzGuard, AReplacedGateFileLeavesNoLockHeld) {
  testing::TempDir dir;
  const Gate gate = *Gate::open(paths_in(dir));
  const fs::path replacement = gate.path().parent_path() / "replacement";
  const int fd = ::open(replacement.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Opened before the rename, this descriptor still reaches the original file once the path leads
  // to the replacement.
  const int old_file = ::open(gate.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(old_file, 0);
  fs::rename(replacement, gate.path());

  auto permit = gate.try_compiler();
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error().text(),
            "RAvuz/compiler gate `" + gate.path().string() +
                "` must be one owner-only mode 600 regular non-symlink file with stable identity");
  // Both files are probed, the replacement by its path and the original by old_file, as a refused
  // attempt may leave neither locked.
  EXPECT_TRUE(lockable_exclusive(gate.path()));
  EXPECT_EQ(::flock(old_file, LOCK_EX | LOCK_NB), 0);
  ::close(old_file);
}

TEST(RavuzGuard, AGateFileThatIsNotPrivateIsRefused) {
  testing::TempDir dir;
  const BrokerPaths paths = paths_in(dir);
  const Gate gate = *Gate::open(paths);
  // The gate was opened while the file was private, so this shows the mode is checked at each
  // attempt too.
  ASSERT_EQ(::chmod(gate.path().c_str(), 0644), 0);
  EXPECT_FALSE(gate.try_compiler());
  EXPECT_FALSE(Gate::open(paths));
}

TEST(RavuzGuard, EligibleStatus) {
  HeadlessJpsStatus ready = HeadlessJpsStatus::unavailable("/p", "");
  ready.warnings.clear();
  ready.phase = HeadlessJpsPhase::Ready;
  ready.ready = ready.healthy = ready.compile_excluded_ravuz_supported = true;
  ready.identity.emplace();
  ready.identity->controller_pid = 11;
  ready.identity->builder_pid = 12;
  ready.identity->session_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The unedited status has to pass first; otherwise the refusals below would prove nothing about
  // their single edits.
  EXPECT_TRUE(eligible(ready));
  struct Case {
    const char* what;
    std::function<void(HeadlessJpsStatus&)> edit;
  };
  const Case cases[] = {
      {"no compile-excluded support", [](HeadlessJpsStatus& s) { s.compile_excluded_ravuz_supported = false; }},
      {"preloading", [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Preloading; }},
      {"not ready", [](HeadlessJpsStatus& s) { s.ready = false; }},
      {"unhealthy", [](HeadlessJpsStatus& s) { s.healthy = false; }},
      {"fallback", [](HeadlessJpsStatus& s) { s.fallback = true; }},
      {"a delivered request", [](HeadlessJpsStatus& s) { s.request_delivered = true; }},
      {"no identity", [](HeadlessJpsStatus& s) { s.identity.reset(); }},
      {"no builder", [](HeadlessJpsStatus& s) { s.identity->builder_pid.reset(); }},
      {"no controller", [](HeadlessJpsStatus& s) { s.identity->controller_pid.reset(); }},
      {"no session", [](HeadlessJpsStatus& s) { s.identity->session_id.reset(); }},
  };
  for (const Case& c : cases) {
    HeadlessJpsStatus status = ready;
    c.edit(status);
    EXPECT_FALSE(eligible(status)) << c.what;
  }
}

}  // namespace
}  // namespace velmora::headless_jps::ravuz_guard
