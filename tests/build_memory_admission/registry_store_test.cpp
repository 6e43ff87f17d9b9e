/*
 * Runs the on-disk registry through real files, threads and child processes. A store fixes the
 * paths under HOME and the process-local lock. A LockedRegistry then takes that lock and the lock
 * file, loads and checks the state, lets the caller edit it, and replaces the file on write. Each
 * test sets up its home before opening a store, because the paths are derived from HOME at that
 * point. Most checks concern what must stay untouched when a step is refused.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/store.hpp"
#include "build_memory_admission/validation.hpp"
#include "confined_fs/stage_hook.hpp"
#include "support/scoped_child.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// HOME is read during this call, so the test's TemporaryHome must already exist and must outlive
// the store.
std::shared_ptr<AdmissionStore> open_store() {
  auto store = open_app_local_admission_store();
  EXPECT_TRUE(store) << store.error().text();
  return *store;
}

// Writes `state` as one transaction.
void commit(const AdmissionStore& store, const AdmissionState& state) {
  // Replaces the whole state whatever the file held before. An ASSERT here ends only this helper,
  // not the test that called it.
  auto locked = LockedRegistry::begin_waiting(store);
  ASSERT_TRUE(locked) << locked.error().text();
  locked->state() = state;
  ASSERT_TRUE(locked->write()) << locked->write().error().text();
  ASSERT_TRUE(locked->finish());
}

TEST(RegistryStore, OpeningNarrowsTheDirectoryAndCreatesNoFile) {
  TemporaryHome home;
  // The directory exists beforehand with mode 0755, set by chmod because the umask can alter what
  // create_directories grants. Opening has to narrow it to 0700.
  fs::create_directories(home.registry_directory());
  ::chmod(home.registry_directory().c_str(), 0755);
  auto store = open_store();
  EXPECT_EQ(store->directory, home.registry_directory());
  EXPECT_EQ(mode_of(store->directory), 0700u);
  EXPECT_FALSE(fs::exists(store->state_path));
  EXPECT_FALSE(fs::exists(store->lock_path));

  // A directory widened afterwards is refused by the next transaction.
  ::chmod(store->directory.c_str(), 0755);
  // A transaction reports the wrong mode and does not repair it; only opening a store narrows the
  // directory.
  auto locked = LockedRegistry::try_begin(*store);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(),
            fmt::format("build-memory admission state directory `{}` must remain current-user-owned with mode 0700",
                        store->directory.string()));
}

TEST(RegistryStore, HomeMustBeSetAndAbsolute) {
  {
    // The inner block restores HOME before the next override is made.
    velmora::testing::ScopedEnv unset("HOME", nullptr);
    EXPECT_EQ(open_app_local_admission_store().error().text(),
              "cannot resolve app-local build-memory state because HOME is unavailable");
  }
  velmora::testing::ScopedEnv relative("HOME", "relative/home");
  EXPECT_EQ(open_app_local_admission_store().error().text(),
            "app-local build-memory state environment path HOME must be absolute");
}

TEST(RegistryStore, StoresOfOneDirectoryShareTheirProcessLocalLock) {
  TemporaryHome home;
  auto first = open_store();
  auto second = open_store();
  // The lock belongs to the directory, not to the store object, so two parts of one process that
  // each open a store still exclude each other.
  EXPECT_EQ(first->process_lock, second->process_lock);
}

TEST(RegistryStore, FirstWriteCreatesAPrivatePrettyRegistry) {
  TemporaryHome home;
  auto store = open_store();
  // The outer result tells whether there was an error, the inner optional whether the lock was
  // obtained. An empty optional means busy, so both are checked.
  auto locked = LockedRegistry::try_begin(*store);
  ASSERT_TRUE(locked && *locked);
  EXPECT_EQ((*locked)->state(), AdmissionState{});
  (*locked)->state().records.push_back(claim_record(1));
  ASSERT_TRUE((*locked)->write());
  (*locked)->state().records.clear();
  // A second write in one transaction must compare the file with what the first write left, not
  // with what was there at the start, or it would refuse its own change.
  ASSERT_TRUE((*locked)->write());
  ASSERT_TRUE((*locked)->finish());
  EXPECT_EQ(velmora::testing::read_file(store->state_path),
            "{\n  \"schema_version\": \"build_memory_admission.v1\",\n  \"records\": []\n}\n");
  EXPECT_EQ(mode_of(store->state_path), 0600u);
  EXPECT_EQ(mode_of(store->lock_path), 0600u);
}

TEST(RegistryStore, InvalidRegistryIsPreservedByteForByte) {
  TemporaryHome home;
  auto store = open_store();
  // One text is not JSON at all, the other is well formed with an unsupported schema. Both the
  // parse failure and the rule failure must leave the file as it was.
  for (const std::string& bytes : {std::string(), std::string("{\"schema_version\": \"x\", \"records\": []}\n")}) {
    velmora::testing::write_file(store->state_path, bytes, 0600);
    auto locked = LockedRegistry::try_begin(*store);
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.error().text(), ::testing::StartsWith("build-memory admission registry "));
    EXPECT_THAT(locked.error().text(), ::testing::HasSubstr("and was preserved"));
    EXPECT_EQ(velmora::testing::read_file(store->state_path), bytes);
  }
}

TEST(RegistryStore, LockFileMustStayAPrivateSingleLinkedRegularFile) {
  TemporaryHome home;
  auto store = open_store();
  const std::string remain = fmt::format(
      "build-memory admission lock `{}` must remain the same current-user-owned, single-linked mode-0600 file",
      store->lock_path.string());

  // The link's target does not exist. The lock is refused for being a symlink and is not created
  // through it.
  fs::create_symlink(home.path() / "elsewhere", store->lock_path);
  EXPECT_EQ(
      LockedRegistry::try_begin(*store).error().text(),
      fmt::format("build-memory admission lock `{}` must be a regular non-symlink file", store->lock_path.string()));
  fs::remove(store->lock_path);

  velmora::testing::write_file(store->lock_path, "", 0644);
  EXPECT_EQ(LockedRegistry::try_begin(*store).error().text(), remain);
  ::chmod(store->lock_path.c_str(), 0600);
  // With mode 0600 the same file is accepted. The temporary result is destroyed at the end of the
  // statement, which releases the lock for the next attempt.
  ASSERT_TRUE(LockedRegistry::try_begin(*store));

  // Raises the link count to 2 while owner and mode stay right, so the count alone causes the
  // refusal.
  fs::create_hard_link(store->lock_path, home.path() / "second-link");
  EXPECT_EQ(LockedRegistry::try_begin(*store).error().text(), remain);
}

TEST(RegistryStore, EncodedSizeBoundIsInclusive) {
  TemporaryHome home;
  auto store = open_store();
  AdmissionState state;
  // The largest allowed number of records, which leaves the byte size as the only limit still to
  // reach.
  for (std::uint64_t i = 0; i < 4096; ++i) state.records.push_back(legacy_record(i));
  const std::size_t base = encode_admission_state(state).size();
  ASSERT_LT(base, kRegistryByteBound);
  // Lengthen project roots until the encoding is exactly the bound.
  std::size_t missing = kRegistryByteBound - base;
  for (auto& record : state.records) {
    // A plain x needs no escape in JSON, so each one adds exactly one byte. A root stops at 16384
    // characters, because validation refuses 16385, and the remainder goes to the next record.
    const std::size_t grow = std::min<std::size_t>(missing, 16384 - record.project_root.size());
    record.project_root.append(grow, 'x');
    missing -= grow;
    if (missing == 0) break;
  }
  ASSERT_EQ(encode_admission_state(state).size(), kRegistryByteBound);
  commit(*store, state);
  EXPECT_EQ(fs::file_size(store->state_path), kRegistryByteBound);

  // Makes the encoding one byte longer than the bound. The write must fail and leave the earlier
  // file at its full size.
  state.records.back().project_root.push_back('y');
  auto locked = LockedRegistry::begin_waiting(*store);
  ASSERT_TRUE(locked) << locked.error().text();
  locked->state() = state;
  EXPECT_EQ(locked->write().error().text(), "build-memory admission registry exceeds its encoded size bound");
  EXPECT_EQ(fs::file_size(store->state_path), kRegistryByteBound);
}

TEST(RegistryStore, WriteRefusesAnInvalidStateAndAConcurrentChange) {
  TemporaryHome home;
  auto store = open_store();
  auto locked = LockedRegistry::begin_waiting(*store);
  ASSERT_TRUE(locked);
  // Two equal ids. The state is validated before anything reaches the disk, so no registry file
  // appears.
  locked->state().records = {legacy_record(1), legacy_record(1)};
  EXPECT_EQ(locked->write().error().text(),
            "build-memory admission registry contains an invalid or duplicate reservation id and was preserved");
  EXPECT_FALSE(fs::exists(store->state_path));

  // The file changed behind the transaction: compare-and-replace refuses.
  velmora::testing::write_file(store->state_path, encode_admission_state({}), 0600);
  // The transaction began with no file present, so any file found now counts as a change, even a
  // valid empty registry.
  locked->state().records = {legacy_record(1)};
  EXPECT_THAT(locked->write().error().text(), ::testing::HasSubstr("it was preserved"));
  EXPECT_EQ(velmora::testing::read_file(store->state_path), encode_admission_state({}));
}

TEST(RegistryStore, AnotherThreadIsBusyOrWaits) {
  TemporaryHome home;
  auto store = open_store();
  auto held = LockedRegistry::try_begin(*store);
  ASSERT_TRUE(held && *held);
  std::thread([&] {
    auto busy = LockedRegistry::try_begin(*store);
    // Busy is not an error: the call succeeds and the optional is empty.
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());
  }).join();

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto waited = LockedRegistry::begin_waiting(*store);
    EXPECT_TRUE(waited) << waited.error().text();
    entered = true;
  });
  // Gives the waiter time to get through if nothing held it back. A slow start of the thread
  // cannot make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered);
  // Destroying the transaction releases the lock. It has to happen before join, since the waiter
  // cannot finish while the lock is held.
  held->reset();
  waiter.join();
  EXPECT_TRUE(entered);
}

TEST(RegistryStore, AnotherProcessHoldingTheLockFile) {
  TemporaryHome home;
  auto store = open_store();
  { ASSERT_TRUE(LockedRegistry::try_begin(*store)); }  // creates the lock file
  const fs::path go = home.path() / "go";
  // flock runs the shell as its own child: the test ends both as one process group, or the
  // shell would outlive it, waiting for a marker in a folder that is gone.
  velmora::testing::ScopedChild holder({"flock", store->lock_path.string(), "sh", "-c",
                                        fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done", go.string())},
                                       /*new_session=*/true);
  // The child needs a moment to take the lock, so attempts repeat until one reports busy. An
  // attempt that succeeds releases the lock again at once.
  ASSERT_TRUE(velmora::testing::eventually([&] {
    auto attempt = LockedRegistry::try_begin(*store);
    return attempt && !attempt->has_value();
  }));

  store->lock_wait_bound = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = LockedRegistry::begin_waiting(*store);
  ASSERT_FALSE(timed_out);
  // Only the lower limit is checked, because a loaded machine can make the wait longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  const auto* io = timed_out.error().as<VelmoraError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoKind::timed_out);
  EXPECT_THAT(io->error.text(), ::testing::HasSubstr(store->lock_path.string()));

  // The normal bound is restored first, as the marker appears only after 150 ms and the 200 ms
  // bound would leave little room.
  store->lock_wait_bound = kLockWaitBound;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    velmora::testing::write_file(go, "");
  });
  auto waited = LockedRegistry::begin_waiting(*store);
  release.join();
  EXPECT_TRUE(waited) << waited.error().text();
}

TEST(RegistryStore, AThreadThatUnwindsPoisonsTheProcessLocalLock) {
  TemporaryHome home;
  auto store = open_store();
  try {
    auto locked = LockedRegistry::begin_waiting(*store);
    ASSERT_TRUE(locked);
    // The transaction is destroyed while the exception unwinds, and that poisons the lock. Later
    // attempts are refused although nobody holds it.
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(LockedRegistry::try_begin(*store).error().text(),
            "build-memory admission process-local lock is poisoned; refusing admission");
  EXPECT_EQ(LockedRegistry::begin_waiting(*store).error().text(),
            "build-memory admission process-local lock is poisoned; refusing mutation");
}

TEST(RegistryStore, ATransactionRemovesOnlyTheTemporariesOfGoneWriters) {
  TemporaryHome home;
  auto store = open_store();
  const pid_t absent = ::fork();
  // The child ends through _exit, which skips the test program's exit handlers. Waiting for it
  // matters because an unreaped child still occupies its pid and would look like a running writer.
  if (absent == 0) ::_exit(0);
  ::waitpid(absent, nullptr, 0);
  const auto now_nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::uint64_t before_this_process = 1000000000;  // 1 s after the epoch
  const std::string registry = ".reservations.v1.json.velmora-";
  struct Case {
    std::string name;
    bool removed;
  };
  // A name ends in pid, nanoseconds and a counter. Counters 0 and 5 are removed, 64 is kept. The
  // pid decides only together with the time: this process's pid is kept with the current time and
  // removed with one second after the epoch.
  const std::vector<Case> cases = {
      {fmt::format("{}{}-{}-0", registry, absent, now_nanos), true},
      {fmt::format("{}{}-{}-5", registry, absent, now_nanos), true},
      // This pid, named before this process started: an earlier writer with the same pid.
      {fmt::format("{}{}-{}-0", registry, ::getpid(), before_this_process), true},
      // A writer still running.
      {fmt::format("{}{}-{}-0", registry, ::getpid(), now_nanos), false},
      // A quarantine, another file's temporary, other shapes.
      {fmt::format("{}{}-{}-64", registry, absent, now_nanos), false},
      {fmt::format(".reservations.lock.velmora-{}-{}-0", absent, now_nanos), false},
      {fmt::format("{}{}-{}", registry, absent, now_nanos), false},
      {fmt::format("{}x{}-{}-0", registry, absent, now_nanos), false},
  };
  for (const auto& c : cases) velmora::testing::write_file(store->directory / c.name, "{}", 0600);
  commit(*store, AdmissionState{});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(store->directory / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(store->state_path));

  // A writer killed once its temporary is written leaves it; the next transaction removes it.
  const pid_t writer = ::fork();
  if (writer == 0) {
    // The hook is set in the child only, so the parent's own writes are not stopped. SIGKILL
    // allows no cleanup, and it strikes after the temporary exists.
    confined_fs::set_stage_hook([](std::string_view stage, std::string_view name) {
      if (stage == "after temporary preparation" && name.starts_with(".reservations.v1.json.")) ::raise(SIGKILL);
    });
    auto locked = LockedRegistry::begin_waiting(*store);
    if (locked) {
      locked->state().records.push_back(claim_record(1));
      (void)locked->write();
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // If the hook had not fired, the child would have reached _exit(0) and this would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store->directory)) {
      const std::string name = entry.path().filename().string();
      // The dash after the pid keeps pid 12 from matching a name written by pid 123.
      if (name.starts_with(fmt::format("{}{}-", registry, writer))) names.push_back(name);
    }
    return names;
  };
  // Shows that there is a leftover to remove; without it the empty result below would prove
  // nothing.
  ASSERT_EQ(left().size(), 1u);
  commit(*store, AdmissionState{});
  EXPECT_TRUE(left().empty());
}

TEST(RegistryStore, RandomUuidsAreVersionFour) {
  // A random digit is one of 8, 9, a and b in a quarter of cases, so a single id could pass by
  // luck; 32 in a row hardly can.
  for (int i = 0; i < 32; ++i) {
    const std::string id = random_uuid().value();
    EXPECT_EQ(id.size(), 36u);
    // In the form xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx index 14 is the version digit and index 19
    // the variant digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    AdmissionState state;
    state.records.push_back(legacy_record(1));
    // Puts the id into an otherwise valid record, so the generator and the registry's id check
    // have to agree on the form.
    state.records[0].id = id;
    EXPECT_TRUE(validate_state(state));
  }
}

}  // namespace
}  // namespace velmora::build_memory_admission
