/*
 * Checks how a project's directories are recorded by device and inode in a durable fence, and how
 * later calls compare the disk with that record. Each test builds a Project in its own temporary
 * directory, then creates, renames or links directories and reads the outcome from the returned
 * result. Verification and refresh run on one fence in sequence, so the order of steps there
 * matters, while the retirement checks work on edited copies of a fence. Failures are mostly
 * compared as whole texts, which also pins which root is reported first when several differ.
 */
#include "jps_state/path_ownership.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

struct Project {
  testing::TempDir dir;
  fs::path root;
  Project() {
    fs::create_directories(dir / "project/.idea/settings/system/compile-server");
    // Only out is created. The gen directory stays missing, so a fence taken now holds one output
    // root with an identity and one recorded absent.
    fs::create_directories(dir / "project/out");
    // Canonical because the expected messages are built from this path, and the temporary
    // directory may itself be reached through a link.
    root = fs::canonical(dir / "project");
  }
  fs::path server() const { return root / ".idea/settings/system/compile-server"; }
  // Records the disk as it stands at the call, so tests must call it before they change a
  // directory. Both captures are dereferenced unchecked: the compile-server directory has to
  // exist, while a missing output root is still captured. Tests rely on the order here, out at
  // index 0 and gen at index 1.
  DurableBrokerFence fence() const {
    DurableBrokerFence fence;
    fence.project_root = root;
    fence.phase = DurableBrokerPhase::RecoveryPending;
    fence.compile_server = *capture_durable_path_ownership(root, server(), "JPS compile-server root", true);
    fence.output_roots = *capture_durable_output_ownership(root, {root / "out", root / "gen"});
    return fence;
  }
};

// Success gives an empty string, so one comparison catches both a wrong message and an unexpected
// success. It is a template because the retirement check carries a bool that the tests read.
template <typename T>
std::string ownership_failure(const Result<T>& result) {
  return result ? "" : result.error().text();
}

TEST(HeadlessJpsPathOwnership, CaptureNormalisesAndRefusesWhatItCannotOwn) {
  Project p;
  // No directory named a exists, so the kernel could not walk this path. It is captured only
  // because the dots are resolved by text first.
  const auto moved = capture_durable_path_ownership(p.root, p.root / "a/../out", "JPS output root", true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->path, p.root / "out");
  EXPECT_TRUE(moved->device && moved->inode);

  // With the required flag false, a missing directory is a valid record: the path is kept and both
  // numbers stay empty.
  const auto absent = capture_durable_path_ownership(p.root, p.root / "gen", "JPS output root", false);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->device || absent->inode);

  fs::create_symlink(p.root / "out", p.root / "link");
  // A sibling whose name extends the root's is outside it.
  const std::string sibling = p.root.native() + "-x";
  // The first three rows pass false for required, so the flag excuses absence and nothing else.
  // The two escaping paths do not exist either, yet they get the escape message instead of being
  // recorded as absent.
  const struct {
    fs::path path;
    bool required;
    std::string text;
  } refusals[] = {
      {p.root / "../elsewhere", false,
       "JPS output root `" + (p.root.parent_path() / "elsewhere").native() + "` escapes the project"},
      {sibling, false, "JPS output root `" + sibling + "` escapes the project"},
      {p.root / "link", false,
       "JPS output root `" + (p.root / "link").native() + "` is not an owned non-symlink directory"},
      {p.root / "gen", true,
       "cannot inspect JPS output root `" + (p.root / "gen").native() + "`: No such file or directory (os error 2)"},
  };
  for (const auto& refusal : refusals) {
    const auto captured = capture_durable_path_ownership(p.root, refusal.path, "JPS output root", refusal.required);
    ASSERT_FALSE(captured) << refusal.path;
    EXPECT_EQ(captured.error().text(), refusal.text);
  }
  // A root reached through a link in an earlier component is captured.
  fs::create_directory(p.root / "out/inner");
  EXPECT_TRUE(capture_durable_path_ownership(p.root, p.root / "link/inner", "JPS output root", true));

  // From 1 to 64 roots are accepted. The 64 entries here are all the same path, so duplicates
  // count towards the limit but are not refused.
  EXPECT_TRUE(capture_durable_output_ownership(p.root, std::vector<fs::path>(64, p.root / "out")));
  for (const std::size_t count : {std::size_t{0}, std::size_t{65}}) {
    EXPECT_EQ(capture_durable_output_ownership(p.root, std::vector<fs::path>(count, p.root / "out")).error().text(),
              "durable broker output-root count is invalid");
  }
}

TEST(HeadlessJpsPathOwnership, VerifyAndRefreshFollowTheRecordedIdentity) {
  Project p;
  DurableBrokerFence fence = p.fence();
  // gen was recorded absent and is still absent, which counts as a match.
  EXPECT_TRUE(verify_durable_fence_ownership(fence));

  // An output root created after it was recorded absent differs until a refresh records it.
  fs::create_directory(p.root / "gen");
  const std::string gen_changed = "JPS output root `" + (p.root / "gen").native() + "` changed durable identity";
  EXPECT_EQ(ownership_failure(verify_durable_fence_ownership(fence)), gen_changed);
  // Refresh writes the new identity into the fence passed to it, so the same object verifies
  // afterwards.
  ASSERT_TRUE(refresh_durable_fence_ownership(fence));
  EXPECT_TRUE(fence.output_roots[1].device);
  EXPECT_TRUE(verify_durable_fence_ownership(fence));

  // A recorded root replaced by a new directory of the same name.
  // Renamed away first, so the new directory cannot reuse the inode.
  fs::rename(p.root / "gen", p.root / "gen-old");
  fs::create_directory(p.root / "gen");
  // Refresh fills in a root recorded absent but does not accept a different directory in place of
  // a recorded one.
  EXPECT_EQ(ownership_failure(refresh_durable_fence_ownership(fence)), gen_changed);

  // Renamed instead of deleted so that the old inode stays in use, as with gen above. gen is still
  // the replacement directory here, and the failure names the compile-server root.
  fs::rename(p.server(), p.root / "server-old");
  fs::create_directory(p.server());
  EXPECT_EQ(ownership_failure(verify_durable_fence_ownership(fence)),
            "JPS compile-server root `" + p.server().native() + "` changed durable identity");
  // For this root refresh words the failure without the path, unlike verification, so the two
  // texts cannot be shared.
  EXPECT_EQ(ownership_failure(refresh_durable_fence_ownership(fence)),
            "JPS compile-server root changed durable identity");
}

TEST(HeadlessJpsPathOwnership, ProcessInstanceIdBounds) {
  // An id may hold 256 bytes but not 257, and may not be empty. Control characters are refused in
  // ASCII (tab) and beyond it (C2 85 is U+0085), while other non-ASCII text such as C3 A9 passes.
  // The literal is split before b because b is a hex digit and would otherwise join the escape.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{std::string(256, 'a'), true},
               {std::string(257, 'a'), false},
               {"", false},
               {"a\tb", false},
               {"a\xC2\x85"
                "b",
                false},
               {"caf\xC3\xA9", true}};
  for (const auto& c : cases) {
    const auto identity = validate_captured_durable_process_identity(42, "BuildMain", c.id);
    EXPECT_EQ(identity.has_value(), c.valid) << c.id;
    if (!identity) {
      EXPECT_EQ(identity.error().text(), "exact process-instance identity for BuildMain pid 42 is invalid");
    }
  }
}

TEST(HeadlessJpsPathOwnership, RetirementAcceptsOnlyAWholeSetMovedToANewDevice) {
  Project p;
  const DurableBrokerFence current = p.fence();
  // False means that retirement is allowed and the recorded identities still match the disk.
  EXPECT_EQ(*recovery_path_ownership::verify_for_retirement(current), false);

  // Recorded on another device number with every inode unchanged: a volume mounted again.
  DurableBrokerFence renumbered = current;
  // Adding one gives a number that differs from the real device. gen is left alone below because
  // it was recorded absent and has no device to change.
  const std::uint64_t old_device = *current.compile_server.device + 1;
  renumbered.compile_server.device = old_device;
  renumbered.output_roots[0].device = old_device;
  const auto moved = recovery_path_ownership::verify_for_retirement(renumbered);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(*moved);

  const std::string first = "JPS compile-server root `" + p.server().native() + "` changed durable identity";
  DurableBrokerFence with_session = renumbered;
  // The session id is the one difference from the fence accepted above, so a recorded session is
  // enough to refuse the same device change.
  with_session.session_id = "s";
  EXPECT_EQ(ownership_failure(recovery_path_ownership::verify_for_retirement(with_session)), first);

  // One output root kept the old device while the compile-server root moved.
  DurableBrokerFence split = renumbered;
  split.output_roots[0].device = current.output_roots[0].device;
  EXPECT_EQ(ownership_failure(recovery_path_ownership::verify_for_retirement(split)), first);
}

// A dead broker's Build created a root recorded absent: a settled fence retires; anything else
// changed alongside, a fence that still records a child, or a root reached through a link does not.
TEST(HeadlessJpsPathOwnership, RetirementAcceptsOutputRootsCreatedWhereTheyWereAbsent) {
  Project p;
  DurableBrokerFence built = p.fence();
  // Set before the copies are made, so with_builder and building each differ from the accepted
  // fence in one field.
  built.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
  fs::create_directory(p.root / "gen");
  const std::string gen_changed = "JPS output root `" + (p.root / "gen").native() + "` changed durable identity";
  const auto created = recovery_path_ownership::verify_for_retirement(built);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(*created);

  DurableBrokerFence with_builder = built;
  with_builder.builder = DurableProcessIdentity{42, "b"};
  EXPECT_EQ(ownership_failure(recovery_path_ownership::verify_for_retirement(with_builder)), gen_changed);
  DurableBrokerFence building = built;
  building.phase = DurableBrokerPhase::Building;
  EXPECT_EQ(ownership_failure(recovery_path_ownership::verify_for_retirement(building)), gen_changed);

  // The recorded root "out" replaced as well: the first failure is its own.
  fs::rename(p.root / "out", p.root / "old-out");
  fs::create_directory(p.root / "out");
  EXPECT_EQ(ownership_failure(recovery_path_ownership::verify_for_retirement(built)),
            "JPS output root `" + (p.root / "out").native() + "` changed durable identity");
  // Puts the original directory back with the inode that was recorded, so the linked case below is
  // not refused on account of out.
  fs::remove(p.root / "out");
  fs::rename(p.root / "old-out", p.root / "out");

  // Created through a link in an earlier component.
  fs::create_directories(p.root / "real/classes");
  fs::create_directory_symlink(p.root / "real", p.root / "via");
  DurableBrokerFence linked = built;
  // One created root reached through a link withdraws the allowance for the whole fence. The
  // message therefore names gen, the first root that differs, and not via/classes.
  linked.output_roots.push_back({p.root / "via/classes", std::nullopt, std::nullopt});
  EXPECT_EQ(ownership_failure(recovery_path_ownership::verify_for_retirement(linked)), gen_changed);
}

TEST(HeadlessJpsPathOwnership, RecoveryDirectoryRefusesALinkedAncestor) {
  Project p;
  fs::create_directory(p.root / "real");
  fs::create_symlink(p.root / "real", p.root / "via");
  // The last component does not exist, so the refusal can only come from the linked ancestor via.
  // Ordinary capture accepts such an ancestor, as link/inner shows in the first test.
  const DurablePathOwnership linked{p.root / "via/missing", std::nullopt, std::nullopt};
  EXPECT_EQ(recovery_path_ownership::capture_recovery_directory(p.root, linked).error().text(),
            "settled JPS recovery directory traverses a symlink");
  // Neither a nor a/b exists, so a missing directory alone is no reason to refuse.
  const DurablePathOwnership missing{p.root / "a/b", std::nullopt, std::nullopt};
  EXPECT_TRUE(recovery_path_ownership::capture_recovery_directory(p.root, missing));
}

}  // namespace
}  // namespace velmora::headless_jps
