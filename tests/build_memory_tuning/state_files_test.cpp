/*
 * Tests the file layer under the tuning stores: a private directory, an update run under a lock
 * file, and a lock-free read of the published store. An update creates the directory and the lock,
 * checks both, takes the lock and only then runs the caller's step. A read creates nothing, and it
 * detects changes made while it is under way through a hook that the tests use to interfere at
 * that moment. The last tests cover the limit on record counts and the clock.
 */
#include "build_memory_tuning/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "build_memory_tuning/lock_holder.hpp"
#include "json/parse.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_tuning {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// This label is put into the error texts, which is how two stores can share the code and still
// report their own name.
constexpr std::string_view kLabel = "build-memory tuning store";

std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// Looks at the path itself and does not follow a link. The structure starts zeroed, so a path that
// cannot be examined yields 0 and fails any comparison with a real mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A minimal update step for tests in which only the locking around it matters.
Status touch_store(const PrivateStorePaths& paths) {
  write_file(paths.store, "x", 0600);
  return ok();
}

TEST(PrivateDirectory, CreatedNarrowedOrRefused) {
  TempDir tmp;
  EXPECT_EQ(create_private_directory("rel").error().text(), "build-memory state directory must be absolute");
  const auto created = create_private_directory(tmp / "a" / "b");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, tmp / "a" / "b");
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);

  fs::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  // Validation only reports a mode that is too wide, while creation narrows an existing directory
  // to 0700.
  EXPECT_EQ(error_of(validate_private_directory(tmp / "open")),
            "build-memory state directory must remain current-user-owned with mode 0700");
  EXPECT_TRUE(create_private_directory(tmp / "open"));
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);

  // The link's target has just been narrowed to 0700, so being a link is the only ground left for
  // refusal.
  fs::create_directory_symlink(tmp / "open", tmp / "alias");
  EXPECT_EQ(create_private_directory(tmp / "alias").error().text(),
            "build-memory state parent is not a real directory");

  // Giving a directory to another user takes root, so this part is skipped in an ordinary run.
  if (::geteuid() == 0) {
    fs::create_directories(tmp / "foreign");
    ASSERT_EQ(::chown((tmp / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(create_private_directory(tmp / "foreign").error().text(),
              "build-memory state directory is not owned by the effective user");
  }
}

TEST(LockedUpdate, CreatesDirectoryAndLockAndRunsTheStep) {
  TempDir tmp;
  const fs::path store = tmp / "state" / "build-memory-tuning.json";
  // The flag proves that the step was called; a success status alone would not show it.
  bool ran = false;
  EXPECT_TRUE(run_locked_update(store, kLabel, TuningLockWait::immediate(), [&](const PrivateStorePaths& paths) {
    ran = true;
    EXPECT_EQ(paths.directory, tmp / "state");
    EXPECT_EQ(paths.store, store);
    return ok();
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(mode_of(tmp / "state"), 0700u);
  EXPECT_EQ(mode_of(tmp / "state" / "build-memory-tuning.json.lock"), 0600u);

  // The step's failure is the result, and the lock is released after it.
  EXPECT_EQ(error_of(run_locked_update(store, kLabel, TuningLockWait::immediate(),
                                       [](const PrivateStorePaths&) { return Status(VelmoraError::message("no")); })),
            "no");
  // With no waiting allowed, this succeeds only if the failed step before it gave up the lock.
  EXPECT_TRUE(run_locked_update(store, kLabel, TuningLockWait::immediate(), touch_store));

  // Neither path can name a store: the root has no parent, and a path ending in two dots has no
  // file name to add the lock suffix to.
  EXPECT_EQ(error_of(run_locked_update("/", kLabel, TuningLockWait::immediate(), touch_store)),
            "build-memory tuning store path has no parent");
  EXPECT_EQ(error_of(run_locked_update(tmp / "state" / "..", kLabel, TuningLockWait::immediate(), touch_store)),
            "build-memory tuning store path has no file name");
}

TEST(LockedUpdate, UnsafeLockFilesAreReportedAndLeftAlone) {
  // Each row damages a good lock file in one way. The first two can still be opened and are caught
  // by checking the open file, the hard link by a link count of 2. The other two already fail to
  // open.
  const struct {
    std::string_view name;
    std::function<void(const fs::path& lock, const fs::path& dir)> spoil;
    std::string_view message;
  } cases[] = {
      {"mode 0644", [](const fs::path& lock, const fs::path&) { ::chmod(lock.c_str(), 0644); },
       "build-memory tuning lock identity, owner, link count, or mode is unsafe"},
      {"second hard link", [](const fs::path& lock, const fs::path& dir) { fs::create_hard_link(lock, dir / "other"); },
       "build-memory tuning lock identity, owner, link count, or mode is unsafe"},
      {"symbolic link",
       [](const fs::path& lock, const fs::path& dir) {
         // The link leads to the original, valid lock file, so it is refused for being a link and
         // not for what it points to.
         fs::rename(lock, dir / "real.lock");
         fs::create_symlink(dir / "real.lock", lock);
       },
       "cannot open build-memory tuning lock: Too many levels of symbolic links (os error 40)"},
      {"directory",
       [](const fs::path& lock, const fs::path&) {
         fs::remove(lock);
         fs::create_directory(lock);
       },
       "cannot open build-memory tuning lock: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path store = tmp / "state" / "s.json";
    const fs::path lock = tmp / "state" / "s.json.lock";
    // A first update creates a proper lock, so the failure below comes from the damage alone.
    ASSERT_TRUE(run_locked_update(store, kLabel, TuningLockWait::immediate(), touch_store));
    c.spoil(lock, tmp / "state");
    bool ran = false;
    EXPECT_EQ(error_of(run_locked_update(store, kLabel, TuningLockWait::immediate(),
                                         [&](const PrivateStorePaths&) {
                                           ran = true;
                                           return ok();
                                         })),
              c.message)
        << c.name;
    // The step must not run when the lock is rejected, since nothing would then keep a second
    // writer out.
    EXPECT_FALSE(ran) << c.name;
  }
}

TEST(LockedUpdate, AHeldLockFailsAtOnceOrAfterTheWaitLimit) {
  TempDir tmp;
  const fs::path store = tmp / "state" / "s.json";
  ASSERT_TRUE(run_locked_update(store, kLabel, TuningLockWait::immediate(), touch_store));
  const auto holder = testing::hold_lock(tmp / "state" / "s.json.lock", "30");
  ASSERT_TRUE(holder);
  // Another label is passed here to show that the message takes its name from the caller.
  EXPECT_EQ(error_of(run_locked_update(store, "build operating-peak store", TuningLockWait::immediate(), touch_store)),
            "cannot lock build operating-peak store: Resource temporarily unavailable (os error 11)");
  // The time is taken before the call and the elapsed time is only checked from below, because a
  // loaded machine may take longer than 300 ms.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      error_of(run_locked_update(store, kLabel, TuningLockWait::within(std::chrono::milliseconds{300}), touch_store)),
      "cannot lock build-memory tuning store: timed out after 300 ms waiting for an exclusive file lock");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{300});
}

TEST(LockedUpdate, AWaitingUpdateRunsOnceTheHolderLetsGo) {
  TempDir tmp;
  const fs::path store = tmp / "state" / "s.json";
  ASSERT_TRUE(run_locked_update(store, kLabel, TuningLockWait::immediate(), touch_store));
  // The hold is short and the limit generous, so the first attempt meets a held lock and the
  // update has to keep trying until it is free.
  const auto holder = testing::hold_lock(tmp / "state" / "s.json.lock", "0.3");
  ASSERT_TRUE(holder);
  EXPECT_TRUE(run_locked_update(store, kLabel, TuningLockWait::within(kTuningLockWaitLimit), touch_store));
}

TEST(PublishedSnapshot, AbsentParentOrFileReadsAsAbsent) {
  TempDir tmp;
  // The outer result is a success and holds an empty optional: a store that was never written is
  // no error. The check below shows that reading does not create the directory either.
  EXPECT_EQ(*read_published_tuning_snapshot_with_hook(tmp / "none" / "s.json"), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "none"));
  fs::create_directories(tmp / "state");
  ::chmod((tmp / "state").c_str(), 0700);
  EXPECT_EQ(*read_published_tuning_snapshot_with_hook(tmp / "state" / "s.json"), std::nullopt);
  EXPECT_EQ(read_published_tuning_snapshot_with_hook("/").error().text(), "build-memory tuning store has no parent");
}

TEST(PublishedSnapshot, RefusesUnsafeParentsAndFiles) {
  TempDir tmp;
  const fs::path dir = tmp / "state";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The file itself is acceptable, so the first two errors come from its parent: first the 0755
  // mode, then the link in place of a directory.
  write_file(dir / "s.json", "{}", 0600);
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(dir / "s.json").error().text(),
            "build-memory tuning parent must be private and current-user-owned");
  ::chmod(dir.c_str(), 0700);
  fs::create_directory_symlink(dir, tmp / "alias");
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(tmp / "alias" / "s.json").error().text(),
            "build-memory tuning parent `" + (tmp / "alias").string() + "` must be a real directory");

  // An ordinary open of a pipe for reading waits until a writer appears, so this also shows that
  // the reader returns instead of hanging.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(dir / "pipe.json").error().text(),
            "published build-memory tuning snapshot is unsafe or oversized");
  write_file(dir / "open.json", "{}", 0644);
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(dir / "open.json").error().text(),
            "published build-memory tuning snapshot is unsafe or oversized");
  // The link leads to an acceptable file in the same directory and is still refused when opened.
  fs::create_symlink(dir / "s.json", dir / "link.json");
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(dir / "link.json").error().text(),
            "cannot open published build-memory tuning snapshot: Too many levels of symbolic links (os error 40)");

  // A file of exactly the bound is returned whole and one byte more is refused. Spaces are enough,
  // as this layer hands back bytes without parsing them.
  write_file(dir / "s.json", std::string(kStoreByteBound, ' '), 0600);
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(dir / "s.json")->value().size(), kStoreByteBound);
  write_file(dir / "s.json", std::string(kStoreByteBound + 1, ' '), 0600);
  EXPECT_EQ(read_published_tuning_snapshot_with_hook(dir / "s.json").error().text(),
            "published build-memory tuning snapshot is unsafe or oversized");
}

TEST(PublishedSnapshot, AReplacementDuringTheReadKeepsTheOldSnapshotAnInPlaceRewriteFails) {
  TempDir tmp;
  const fs::path dir = tmp / "state";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  write_file(dir / "s.json", "old", 0600);
  // The hook runs after the file has been opened. Renaming a new file over the name leaves the
  // opened one untouched, so the reader still gets a complete old snapshot, which is why writers
  // should publish by rename.
  const auto replaced = read_published_tuning_snapshot_with_hook(dir / "s.json", [&] {
    write_file(dir / "next", "new bytes", 0600);
    fs::rename(dir / "next", dir / "s.json");
  });
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(**replaced, "old");

  // Here the same file is changed under the reader. It could return a mix of old and new bytes, so
  // the read fails.
  const auto rewritten = read_published_tuning_snapshot_with_hook(
      dir / "s.json", [&] { write_file(dir / "s.json", "rewritten in place", 0600); });
  EXPECT_EQ(rewritten.error().text(), "published build-memory tuning snapshot changed in place while read");

  // The new directory has the same path and mode as the old one, so only its identity can reveal
  // the swap.
  const auto moved = read_published_tuning_snapshot_with_hook(dir / "s.json", [&] {
    fs::rename(dir, tmp / "moved");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  });
  EXPECT_EQ(moved.error().text(), "build-memory tuning parent changed while its published snapshot was read");
}

TEST(BoundedRecords, AtMost4096) {
  // Element k of this text stands at column 2k, so the first one over the limit, number 4097, is
  // reported at column 8194, before the closing bracket.
  const auto list = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "1" : ",1";
    return text + "]";
  };
  const auto read = [](const json::Value& v) { return json::read_u64(v); };
  EXPECT_EQ(read_bounded_records(*json::parse(list(4096)), read)->size(), 4096u);
  const auto over = read_bounded_records(*json::parse(list(4097)), read);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "json error: memory-history store contains too many records at line 1 column 8194");
  // The element reader's own error comes through with its position; column 4 is the closing quote
  // of the string.
  EXPECT_EQ(read_bounded_records(*json::parse("[\"x\"]"), read).error().text(),
            "json error: invalid type: string \"x\", expected u64 at line 1 column 4");
}

TEST(Clock, MillisecondsSinceTheEpoch) {
  const std::uint64_t now = *now_unix_ms();
  // This bound lies in September 2020. A clock counting seconds would give a number about a
  // thousand times smaller and fail.
  EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
}  // namespace velmora::build_memory_tuning
