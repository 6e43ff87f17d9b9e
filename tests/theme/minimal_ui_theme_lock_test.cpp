/*
 * Exercises the lock that keeps two runs from updating one project at the same time, using real
 * directories, links and a forked process. The fixture points TMPDIR at a temporary directory, so
 * the default lock directory is created there, and derives the expected lock file name from the
 * project path. The tests take a lock, change the files underneath it, and then call revalidate or
 * acquire again to see what is refused. Refusals are compared as full messages, so a change of
 * wording breaks these tests too.
 */
#include "theme/minimal_ui_theme_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>

#include "digest/sha256.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using velmora::testing::outcome_text;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a stray one makes the comparison with 0700 or 0600 fail.
unsigned permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The members are initialized in the order written, and that order matters: TMPDIR and the
// expected lock directory are both built from the temporary directory above them.
class MinimalUiThemeLockTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  // Made canonical because the lock reports resolved paths; the effective user id in the name
  // gives each user a separate directory.
  fs::path locks = fs::canonical(tmp.path()) / fmt::format("velmora-minimal-ui-theme-locks-{}", ::geteuid());
  fs::path project = "/work/projects/demo";
  // The name is 64 hex digits plus ".lock", 69 characters whatever the length of the project path,
  // and holds no slash.
  std::string file_name = digest::sha256_hex(project.native()) + ".lock";
};

TEST_F(MinimalUiThemeLockTest, TheDefaultDirectoryIsPerUserAndLeftoversAreTightenedAndReused) {
  EXPECT_EQ(default_minimal_ui_theme_lock_directory(), locks);
  // The umask trims the mode a new directory gets, so the chmod after this sets exactly 0755,
  // looser than the 0700 expected later.
  fs::create_directory(locks);
  ::chmod(locks.c_str(), 0755);
  write_file(locks / file_name, "", 0644);

  auto lock = MinimalUiThemeLock::acquire(project);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(lock->file_path(), locks / file_name);
  // The leftovers began as 0755 and 0644; acquire must narrow both and not refuse them.
  EXPECT_EQ(permissions(locks), 0700u);
  EXPECT_EQ(permissions(locks / file_name), 0600u);
  EXPECT_EQ(outcome_text(lock->revalidate()), "ok");

  // The lock is released with its holder; the file stays for the next run.
  *lock = std::move(*MinimalUiThemeLock::acquire(tmp / "another"));
  EXPECT_TRUE(fs::exists(locks / file_name));
  // Succeeds because the move assignment above let go of this project's lock when the holder took
  // over the other one.
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire(project)), "ok");
}

TEST_F(MinimalUiThemeLockTest, UnsafeDirectoriesAndLockFilesAreRefused) {
  // Three directory paths that are refused for their form alone: one ending in "..", the root, and
  // one ending in ".".
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, tmp / "a" / "..")),
            fmt::format("Minimal UI Theme lock directory `{}` has no final component", (tmp / "a" / "..").native()));
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, "/")),
            "Minimal UI Theme lock directory `/` has no parent");
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, tmp / "a" / ".")),
            fmt::format("Minimal UI Theme lock directory `{}` has an unsupported final component",
                        (tmp / "a" / ".").native()));
  // The refusals came before any directory was created, so "a" must not exist.
  EXPECT_FALSE(fs::exists(tmp / "a"));

  const auto foreign = tmp / "foreign";
  fs::create_directory(foreign);
  // Giving a directory to another user needs privilege, so the test stops here when run as an
  // ordinary user.
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, foreign)),
            fmt::format("Minimal UI Theme lock directory `{}` must be a current-user-owned real directory",
                        foreign.native()));

  // The link leads to a proper directory, yet it is refused, because the last component itself
  // must be a directory and not a link to one.
  const auto linked = tmp / "linked";
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", linked);
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, linked)), "io error: Not a directory (os error 20)");

  // A link above the lock directory is resolved once, and the chain binds the real directories.
  fs::create_directory_symlink(tmp.path(), tmp / "alias");
  auto through_alias = MinimalUiThemeLock::acquire_in(project, tmp / "alias" / "via-alias");
  ASSERT_TRUE(through_alias) << through_alias.error().text();
  // The reported path goes through the real directory and no longer names "alias". The lock
  // directory did not exist before; acquire created it.
  EXPECT_EQ(through_alias->file_path(), tmp / "via-alias" / file_name);

  // The second hard link raises the file's link count to 2, which breaks the one link rule
  // although owner and type are right.
  const auto hard = tmp / "hard";
  fs::create_directory(hard);
  write_file(hard / file_name, "");
  fs::create_hard_link(hard / file_name, tmp / "second-link");
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, hard)),
            fmt::format("Minimal UI Theme lock file `{}` must be a current-user-owned regular file with one link",
                        (hard / file_name).native()));

  // A directory sits where the lock file belongs, and the error of the failed open is passed on.
  const auto dir_entry = tmp / "dir-entry";
  fs::create_directories(dir_entry / file_name);
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire_in(project, dir_entry)), "io error: Is a directory (os error 21)");
}

TEST_F(MinimalUiThemeLockTest, ReplacedLockFilesAndDirectoriesAreNoLongerTrusted) {
  auto lock = MinimalUiThemeLock::acquire(project);
  ASSERT_TRUE(lock) << lock.error().text();
  // Another process unlinks and recreates the file: a second holder could lock the new one, and
  // the held file has no link left.
  fs::remove(locks / file_name);
  write_file(locks / file_name, "", 0600);
  EXPECT_EQ(outcome_text(lock->revalidate()),
            fmt::format("Minimal UI Theme lock file `{}` must be a current-user-owned regular file with one link",
                        (locks / file_name).native()));

  // This succeeds while the first lock is still held, because that one is tied to the removed file
  // and not to the new file at the same path.
  auto second = MinimalUiThemeLock::acquire(project);
  ASSERT_TRUE(second) << second.error().text();
  fs::rename(locks, tmp / "moved");
  // Copies the attributes of the moved directory, so the replacement matches in name and mode and
  // differs only in identity.
  fs::create_directory(locks, tmp / "moved");
  ::chmod(locks.c_str(), 0700);
  EXPECT_EQ(outcome_text(second->revalidate()),
            fmt::format("Minimal UI Theme lock path `{}` changed after its no-follow descriptor was bound",
                        locks.native()));

  // A directory of the chain replaced by a same-named directory of the same mode.
  const auto nested = tmp / "nested";
  fs::create_directory(nested);
  auto third = MinimalUiThemeLock::acquire_in(project, nested / "locks");
  ASSERT_TRUE(third) << third.error().text();
  fs::rename(nested, tmp / "nested-old");
  fs::create_directory(nested);
  // Gives the new directory the old mode, so that a check of names and modes alone would find no
  // difference.
  fs::permissions(nested, fs::status(tmp / "nested-old").permissions());
  // The message names the parent directory, not the lock directory, which shows that revalidate
  // also checks the directories above it.
  EXPECT_EQ(outcome_text(third->revalidate()),
            fmt::format("Minimal UI Theme path `{}` changed after its no-follow directory chain was bound",
                        nested.native()));
}

TEST_F(MinimalUiThemeLockTest, AnotherProcessHoldingTheProjectRefusesAfterAboutThreeSeconds) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A separate process holds the lock. The child waits in pause and leaves through _exit, so it
  // never returns into the test runner.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = MinimalUiThemeLock::acquire(project);
    // The child reports failure as well, so the parent gets an answer in either case.
    const char state = lock ? 'y' : 'n';
    (void)::write(ready[1], &state, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  // Blocks until the child has tried the lock. The parent has closed its own write end, so if the
  // child dies early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 'y');

  const auto other_started = std::chrono::steady_clock::now();
  // Another project has another lock file, so this must not go through the wait measured below.
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire("/work/projects/other")), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - other_started, std::chrono::milliseconds(500));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire(project)),
            "Minimal UI Theme is already being updated for `/work/projects/demo`");
  const auto waited = std::chrono::steady_clock::now() - started;
  // Leaves 100 ms below three seconds for timing differences. There is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));

  // The kernel releases the lock of a holder that died.
  ::kill(holder, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure it has ended, and its descriptors are closed, before the lock
  // is tried again.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(outcome_text(MinimalUiThemeLock::acquire(project)), "ok");
}

}  // namespace
}  // namespace velmora::theme::minimal
