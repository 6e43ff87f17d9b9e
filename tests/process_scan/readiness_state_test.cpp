// Where the readiness state lives, how its files are named, and who may own the directory.

#include <sys/stat.h>
#include <unistd.h>

#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_lock.hpp"
#include "readiness_fixture.hpp"
#include "support/scoped_env.hpp"

namespace velmora::process_scan {
namespace {

using readiness_test::permission_bits;
using readiness_test::ReadinessDirs;
using testing::ScopedEnv;

// Accepts exactly 64 lower-case hex digits followed by the suffix, so 69 characters for ".json".
// The first character that is not a hex digit must be at index 64, where the suffix starts, so the
// suffix has to begin with such a character, as "." does.
bool is_key_file_name(const std::string& name, const std::string& suffix) {
  if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) return false;
  return name.find_first_not_of("0123456789abcdef") == 64;
}

TEST(ServerReadinessStateDir, ResolvesOverrideThenHomeThenProfileThenTemporary) {
  // Set for the whole test although it is the last choice, so each earlier source is seen to win
  // over it. The sources are then unset one after another, and each ScopedEnv lasts until its
  // block or the test ends.
  ScopedEnv no_tmpdir("TMPDIR", "/var/tmp/x");
  {
    ScopedEnv override_dir("VELMORA_SERVER_READINESS_STATE_DIR", "relative/state/");
    ScopedEnv home("HOME", "/home/me");
    // The override is taken as it stands: it may be relative, and its trailing slash is kept.
    EXPECT_EQ(default_server_readiness_state_dir(), "relative/state/");
  }
  ScopedEnv no_override("VELMORA_SERVER_READINESS_STATE_DIR", nullptr);
  {
    ScopedEnv home("HOME", "/home/me");
    EXPECT_EQ(default_server_readiness_state_dir(), "/home/me/Library/Caches/Velmora/server-readiness");
    // A directory passed by the caller wins over the environment; the default is used only for
    // std::nullopt.
    EXPECT_EQ(resolved_server_readiness_state_dir(std::filesystem::path("/given")), "/given");
  }
  ScopedEnv no_home("HOME", nullptr);
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(default_server_readiness_state_dir(), "/profile/.velmora/server-readiness");
  }
  ScopedEnv no_profile("USERPROFILE", nullptr);
  EXPECT_EQ(default_server_readiness_state_dir(), "/var/tmp/x/Velmora/server-readiness");
}

TEST(ServerReadinessKeys, NameFilesByProjectKeyTrimmedApplicationAndPort) {
  ReadinessDirs dirs;
  ScopedEnv no_override("VELMORA_SERVER_READINESS_STATE_DIR", nullptr);
  // Puts the default state directory below the temporary one, because the calls here pass
  // std::nullopt and would otherwise name paths in the real home.
  ScopedEnv home("HOME", dirs.tmp.path().c_str());
  std::filesystem::create_directory_symlink(dirs.project, dirs.tmp / "alias");

  const auto stamp = server_login_readiness_stamp_path(std::nullopt, dirs.project, "Server", 8080);
  EXPECT_EQ(stamp.parent_path(), dirs.tmp / "Library" / "Caches" / "Velmora" / "server-readiness");
  EXPECT_TRUE(is_key_file_name(stamp.filename().string(), ".json")) << stamp;
  // The project is identified by its resolved path, so reaching it through a link gives the same
  // stamp.
  EXPECT_EQ(server_login_readiness_stamp_path(std::nullopt, dirs.tmp / "alias", "Server", 8080), stamp);
  // Surrounding white space (Unicode's too) does not make another Application.
  EXPECT_EQ(server_login_readiness_stamp_path(std::nullopt, dirs.project, " Server\u3000", 8080), stamp);
  // The port and the letter case of the name both belong to the key, so a change in either gives
  // another file.
  EXPECT_NE(server_login_readiness_stamp_path(std::nullopt, dirs.project, "Server", 8180), stamp);
  EXPECT_NE(server_login_readiness_stamp_path(std::nullopt, dirs.project, "server", 8080), stamp);

  const auto epoch = server_login_readiness_invalidation_epoch_path(std::nullopt, dirs.project, "\tServer ");
  EXPECT_EQ(epoch.parent_path(), stamp.parent_path());
  // The epoch's name leaves the port out, so one invalidation covers the application on all its
  // ports.
  EXPECT_EQ(epoch.filename().string(), dirs.application_key("Server") + ".epoch");
  EXPECT_NE(dirs.application_key("Server"), stamp.stem().string());

  // Known answer: SHA-256 of "/p\0App".
  EXPECT_EQ(server_readiness_application_key("/p", " App "),
            "85b2e1fbab2d9c7b1a369c69fa70da702755a27525377d6f9cc9f71872fef9b6");
  // And of "/p\0App\08080".
  EXPECT_EQ(server_readiness_stamp_key("/p", "App", 8080),
            "0b01fb75ecd871faffc00c5e2c4f89dfa9aebe8a1b06402597669b44b6d56f39");
}

TEST(ServerReadinessStateDir, IsCreatedOwnerOnlyAndTightened) {
  ReadinessDirs dirs;
  const auto nested = dirs.tmp / "a" / "b" / "state";
  // None of the directories "a", "b" and "state" exists yet, so the call has to create the parents
  // as well.
  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Server", nested));
  EXPECT_EQ(permission_bits(nested), 0700u);
  const auto epoch = server_login_readiness_invalidation_epoch_path(nested, dirs.project, "Server");
  EXPECT_EQ(permission_bits(epoch), 0600u);
  // Invalidation works under the application lock, so it has created this lock file too, with the
  // same owner-only mode as the epoch.
  EXPECT_EQ(permission_bits(nested / (dirs.application_key("Server") + ".readiness.lock")), 0600u);

  // A directory of the user's own that others could write is closed first.
  std::filesystem::create_directories(dirs.state);
  ::chmod(dirs.state.c_str(), 0777);
  ASSERT_TRUE(lock_server_readiness_probe(dirs.state_dir, dirs.project, "Server"));
  // Taking a lock was enough to bring the existing directory from 0777 down to 0700.
  EXPECT_EQ(permission_bits(dirs.state), 0700u);
}

TEST(ServerReadinessStateDir, OfAnotherUserIsRefusedByEveryOperation) {
  ReadinessDirs dirs;
  std::filesystem::create_directories(dirs.state);
  ::chmod(dirs.state.c_str(), 0700);
  // Giving a directory to another user needs root, so this test has to run with that privilege.
  // Root could also open the 0700 directory regardless, so the refusals below must come from an
  // explicit check of the owner and not from the system denying access.
  ASSERT_EQ(::chown(dirs.state.c_str(), 65534, 65534), 0);
  const std::string refusal =
      "server readiness state directory `" + dirs.state.string() + "` is owned by another user (uid 65534)";

  auto invalidated = invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir);
  ASSERT_FALSE(invalidated);
  EXPECT_EQ(invalidated.error().text(), refusal);
  auto epoch = read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server");
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().text(), refusal);
  auto recorded = record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project,
                                                                                  readiness_test::binding(), "initial");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().text(), refusal);
  EXPECT_FALSE(lock_server_readiness_application(dirs.state_dir, dirs.project, "Server"));
  // The owner is checked before any lock, epoch or stamp file is created, so the refused calls
  // leave nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(dirs.state));
  EXPECT_EQ(permission_bits(dirs.state), 0700u);

  // A link above the directory is resolved: the real directory is what counts.
  std::filesystem::create_directory_symlink(dirs.tmp.path(), dirs.tmp / "above");
  auto through_link = invalidate_server_login_readiness(dirs.project, "Server", dirs.tmp / "above" / "state");
  ASSERT_FALSE(through_link);
  // The message quotes the path as the caller gave it, with the link in it, although the owner was
  // found on the directory behind it.
  EXPECT_EQ(through_link.error().text(), "server readiness state directory `" +
                                             (dirs.tmp / "above" / "state").string() +
                                             "` is owned by another user (uid 65534)");
}

TEST(ServerReadinessStateDir, ThatIsItselfALinkIsRefused) {
  ReadinessDirs dirs;
  std::filesystem::create_directories(dirs.tmp / "real");
  ::chmod((dirs.tmp / "real").c_str(), 0755);
  // Here the last component is the link, which is refused outright, unlike a link higher up in the
  // path. The target belongs to the user, so its owner cannot be the reason.
  std::filesystem::create_directory_symlink(dirs.tmp / "real", dirs.state);
  auto refused = invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "server readiness state directory `" + dirs.state.string() +
                                        "`: the path contains a symlink or a non-directory component");
  // Reading refuses the link as well, and does not treat it as a directory without an epoch.
  EXPECT_FALSE(read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server"));
  EXPECT_TRUE(std::filesystem::is_empty(dirs.tmp / "real"));
  // Had the link been followed, the directory behind it would have been tightened to 0700.
  EXPECT_EQ(permission_bits(dirs.tmp / "real"), 0755u);
  // Reading from a directory that does not exist yet creates nothing.
  EXPECT_EQ(read_server_login_readiness_invalidation_epoch(dirs.tmp / "none" / "state", dirs.project, "Server"),
            "initial");
  EXPECT_FALSE(std::filesystem::exists(dirs.tmp / "none"));
}

TEST(ServerReadinessStateDir, FilesAreNeverFollowedThroughLinks) {
  ReadinessDirs dirs;
  // Invalidates a different application just to create the state directory. The files of "Server"
  // do not exist yet, so links can be planted under their names.
  ASSERT_TRUE(invalidate_server_login_readiness(dirs.project, "Other", dirs.state_dir));
  const auto victim = dirs.tmp / "victim";
  testing::write_file(victim, "keep", 0600);
  const std::string key = dirs.application_key("Server");
  std::filesystem::create_symlink(victim, dirs.state / (key + ".epoch"));
  std::filesystem::create_symlink(victim, dirs.state / (key + ".readiness.lock"));

  // Both links are in place here, and the one at the lock file is enough to stop the call. It is
  // removed next so that the second attempt gets as far as the epoch link.
  EXPECT_FALSE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  EXPECT_FALSE(read_server_login_readiness_invalidation_epoch(dirs.state_dir, dirs.project, "Server"));
  std::filesystem::remove(dirs.state / (key + ".readiness.lock"));
  EXPECT_FALSE(invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  std::filesystem::remove(dirs.state / (key + ".epoch"));
  // With the epoch link gone the epoch reads as "initial" again and matches the argument below,
  // which leaves the link at the stamp's path as the reason for the failure.
  std::filesystem::create_symlink(victim, dirs.stamp_path("Server", 8080));
  EXPECT_FALSE(record_server_login_readiness_if_epoch_unchanged_with_state_dir(dirs.state_dir, dirs.project,
                                                                               readiness_test::binding(), "initial"));
  // The target keeps both its content and its mode, so no call wrote, truncated or changed
  // permissions through a link.
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_EQ(permission_bits(victim), 0600u);
}

}  // namespace
}  // namespace velmora::process_scan
