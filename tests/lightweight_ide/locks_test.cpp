/*
 * Checks the lock files that guard Lightweight IDE profiles and projects: where they are created,
 * which identities and files are accepted, how long a second holder waits and how several locks
 * are held together. The fixture points TMPDIR at a temporary directory, and directory() works out
 * the expected lock directory from that path and the effective user id. Refusals are compared by
 * their full text through error_of, which turns an unexpected success into a text mismatch. A lock
 * lasts as long as its object, so tests that need one held keep it in a variable, while the others
 * let a temporary go at once.
 */
#include "lightweight_ide/locks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>

#include "lightweight_ide/project_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using velmora::testing::read_file;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Each test gets a temporary directory of its own, so its lock directory is its own.
class LightweightIdeLocks : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay after tmp: members are initialised in declaration order and this one reads
  // tmp.path().
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  fs::path directory() const { return tmp.path() / fmt::format("velmora-lightweight-ide-locks-{}", ::geteuid()); }
};

TEST_F(LightweightIdeLocks, InvalidIdentitiesAreRefusedBeforeAnyFile) {
  // Length and alphabet are both tested: empty and 129 characters fall outside the accepted range,
  // Abc has a capital and a_b an underscore.
  for (std::string identity : {std::string(), std::string(129, 'a'), std::string("Abc"), std::string("a_b")}) {
    EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id(identity, "profile")),
              "Lightweight IDE profile lock identity is invalid");
  }
  // A missing directory shows that the identity is checked before anything is created. Keep this
  // ahead of the 128-character case, which succeeds and so creates the directory.
  EXPECT_FALSE(fs::exists(directory()));
  EXPECT_TRUE(LightweightIdeLock::acquire_by_id(std::string(128, 'a'), "profile"));
}

TEST_F(LightweightIdeLocks, TheDirectoryIsTightenedOrRefused) {
  // Acquisition has to meet an existing directory that is too open. chmod sets 0755 exactly,
  // whereas the mode at creation is cut by the umask.
  fs::create_directory(directory());
  ::chmod(directory().c_str(), 0755);
  auto lock = LightweightIdeLock::acquire_by_id("abc", "profile");
  ASSERT_TRUE(lock) << lock.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(directory().c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the set-id and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(lock->path(), directory() / "abc.lock");
  ASSERT_EQ(::stat(lock->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  TempDir other;
  // From here TMPDIR names a second place with no lock directory yet, while directory() still
  // gives the first one because it uses tmp.
  ScopedEnv other_tmp("TMPDIR", other.path().c_str());
  auto linked = other.path() / fmt::format("velmora-lightweight-ide-locks-{}", ::geteuid());
  // The link leads to the directory that was accepted above, so the refusal can only be due to the
  // link itself.
  fs::create_directory_symlink(directory(), linked);
  EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id("abc", "profile")),
            fmt::format("Lightweight IDE lock directory `{}` must be a real directory", linked.native()));
  fs::remove(linked);
  fs::create_directory(linked);
  // Giving a directory to another user needs privilege, so this assertion fails when the tests run
  // as an ordinary user.
  ASSERT_EQ(::chown(linked.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id("abc", "profile")),
            fmt::format("Lightweight IDE lock directory `{}` must be owned by the current user", linked.native()));
}

TEST_F(LightweightIdeLocks, LockFilesAreReusedAndMustBePrivateSingleLinkedFiles) {
  ASSERT_TRUE(LightweightIdeLock::acquire_by_id("reused", "profile"));
  auto reused = directory() / "reused.lock";
  // The text is there to show that acquiring an existing lock file neither truncates nor rewrites
  // it.
  write_file(reused, "left by an earlier run", 0600);
  ASSERT_TRUE(LightweightIdeLock::acquire_by_id("reused", "profile"));
  EXPECT_EQ(read_file(reused), "left by an earlier run");

  const auto private_text = [&](const std::string& name) {
    return fmt::format(
        "Lightweight IDE profile lock `{}` must be single-linked, owned by the current user, and mode 0600",
        (directory() / (name + ".lock")).native());
  };
  write_file(directory() / "wide.lock", "", 0644);
  EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id("wide", "profile")), private_text("wide"));
  write_file(directory() / "linked.lock", "", 0600);
  // The second name lies outside the lock directory, so only the file's link count, now 2, gives
  // it away.
  fs::create_hard_link(directory() / "linked.lock", tmp.path() / "second-name");
  EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id("linked", "profile")), private_text("linked"));
  // The target would pass every check by itself, so following the link instead of examining it
  // would wrongly succeed.
  fs::create_symlink(reused, directory() / "symlink.lock");
  fs::create_directory(directory() / "dir.lock");
  for (std::string name : {"symlink", "dir"}) {
    EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id(name, "profile")),
              fmt::format("Lightweight IDE profile lock `{}` must be a regular non-symlink file",
                          (directory() / (name + ".lock")).native()));
  }
}

TEST_F(LightweightIdeLocks, ASecondHolderInTheSameProcessTimesOut) {
  auto first = LightweightIdeLock::acquire_by_id("project-held", "project identity");
  ASSERT_TRUE(first);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(LightweightIdeLock::acquire_by_id("project-held", "project identity")),
            fmt::format("Lightweight IDE timed out waiting for project identity lock `{}`",
                        (directory() / "project-held.lock").native()));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound proves that the second attempt waits instead of failing at once; the loose
  // upper bound proves that the wait ends, with room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  first = LightweightIdeLock::acquire_by_id("other", "profile");  // releases the held lock
  EXPECT_TRUE(LightweightIdeLock::acquire_by_id("project-held", "project identity"));
}

TEST_F(LightweightIdeLocks, ProfileLocksAreDistinctSortedAndRevalidated) {
  TempDir dir;
  auto root = fs::canonical(testing::make_project(dir.path()));
  auto selected = resolve_context_for_profile_path(root, root).value();  // the profile is the project root
  auto other = resolve_context_for_profile_path(root, root / "b").value();
  auto project = LightweightIdeLock::acquire_by_id(project_lock_identity(selected), "project identity").value();
  // `other` is passed twice and must be locked once: a second acquisition in the same process
  // would wait for the first and time out.
  auto locks = acquire_profile_locks({other, selected, other}).value();
  ASSERT_EQ(locks.size(), 2u);
  // The order follows the file names, not the arguments. With one fixed order, two processes that
  // want the same locks cannot each hold one and wait for the other.
  EXPECT_LT(locks[0].path().filename(), locks[1].path().filename());
  // Project and profile are the same directory here, yet their lock files must differ, or the
  // profile lock would wait for the project lock held above.
  EXPECT_NE(project.path(), (directory() / (selected.profile_config_id + ".lock")));
  EXPECT_TRUE(fs::exists(directory() / (selected.profile_config_id + ".lock")));
  EXPECT_TRUE(revalidate_held_locks(project, locks));

  // The copy keeps the profile id but names another directory, so one lock file would stand for
  // two profiles. The lock for that id is still held here, so getting this text and not a timeout
  // shows that the check precedes any waiting.
  auto collided = other;
  collided.profile_config_dir = root / "c";
  EXPECT_EQ(error_of(acquire_profile_locks({other, collided})),
            "Lightweight IDE profile lock identity collision was detected");

  // A lock file replaced under a held lock no longer proves anything.
  const auto path = locks[1].path();
  write_file(tmp.path() / "replacement", "", 0600);
  // rename puts a different file under the same name while the held lock still belongs to the old
  // one. The replacement is private and single-linked, so only its identity can be the reason for
  // refusal.
  fs::rename(tmp.path() / "replacement", path);
  EXPECT_EQ(error_of(revalidate_held_locks(project, locks)),
            fmt::format("Lightweight IDE profile lock `{}` changed while it was opened", path.native()));
}

}  // namespace
}  // namespace velmora::lightweight_ide
