/*
 * Checks that a confined compare-and-replace can be tied to a file's identity as well as to its
 * expected bytes, and that the identity it hands back fits the next update. Each test starts with
 * an empty private directory under a temporary root and writes the target itself when it needs
 * one. An update compares, writes a temporary beside the target, runs the caller's hook and then
 * commits; tests step in through that hook or through named stages. After a refusal they look at
 * the target, the directory's entries or the identity slot to show that nothing was changed or
 * reported.
 */
#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"

#include "confined_fs/fixture.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;
using Bytes = std::optional<std::string_view>;

constexpr std::string_view kLabel = "build broker checkpoint";

// Members are initialised in declaration order, and root, state and file each build on an earlier
// one, so the order must stay.
struct IdentityReplace : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path();
  fs::path state = dir / "state";
  fs::path file = state / "checkpoint";
  IdentityReplace() {
    // Creation is subject to the umask, so the mode is set explicitly afterwards. Private updates
    // refuse a parent that is not 0700.
    fs::create_directory(state);
    ::chmod(state.c_str(), 0700);
  }
  // Needs an existing target: the result and the optional inside it are both dereferenced, and
  // EXPECT_TRUE does not stop before that.
  ConfinedSnapshot snapshot() {
    auto s = read_optional_private_trusted_parent_snapshot(root, file, 1024, kLabel);
    EXPECT_TRUE(s && s->has_value()) << error_text(s);
    return **s;
  }
  // An absent expected value means the target must not exist, and an absent replacement means
  // removal. A non-null slot asks for the committed identity, which is allowed for private updates
  // only.
  Result<void> update(Bytes expected, std::optional<FileIdentity> id, Bytes replacement, bool is_private,
                      std::optional<FileIdentity>* slot, const ReplaceHook& hook = {}) {
    return compare_replace_with_identity_and_cleanup_hook(root, file, expected, id, replacement, 1024, is_private,
                                                          kLabel, hook, slot);
  }
};

TEST_F(IdentityReplace, CreationAndUpdatesReturnTheIdentityASnapshotReports) {
  const auto created = compare_replace_private_with_identity_hooks(root, file, std::nullopt, "v1", 1024, kLabel);
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(*created, snapshot().identity);
  EXPECT_EQ(mode_of(file), 0600u);

  const auto updated =
      compare_replace_private_with_identity_hooks(root, file, ExpectedPrivateFile{"v1", *created}, "v2", 1024, kLabel);
  ASSERT_TRUE(updated) << error_text(updated);
  // The update puts a different file at the same path, so the old identity is spent. A caller must
  // carry the returned one into its next update.
  EXPECT_NE(*updated, *created);
  EXPECT_EQ(*updated, snapshot().identity);
  EXPECT_EQ(read_file(file), "v2");

  // Same bytes: nothing is written and the unchanged file's identity comes back.
  const auto same =
      compare_replace_private_with_identity_hooks(root, file, ExpectedPrivateFile{"v2", *updated}, "v2", 1024, kLabel);
  ASSERT_TRUE(same) << error_text(same);
  EXPECT_EQ(*same, *updated);
}

TEST_F(IdentityReplace, TheExpectedIdentityMustStillHold) {
  write_file(file, "v1", 0600);
  const ConfinedSnapshot seen = snapshot();
  write_file(state / "copy", "v1", 0600);
  fs::rename(state / "copy", file);  // same bytes, another inode
  // The bytes still match, "v1" against "v1", so the identity alone causes this refusal.
  EXPECT_EQ(error_text(compare_replace_private_with_identity_hooks(root, file, ExpectedPrivateFile{"v1", seen.identity},
                                                                   "v2", 1024, kLabel)),
            refusal(kLabel, file, "the target changed identity before the update; the replacement was preserved"));
  EXPECT_EQ(read_file(file), "v1");
  fs::remove(file);
  EXPECT_EQ(error_text(compare_replace_private_with_identity_hooks(root, file, ExpectedPrivateFile{"v1", seen.identity},
                                                                   "v2", 1024, kLabel)),
            refusal(kLabel, file, "the identity-authorized target disappeared before the update"));
  // With the target removed, an empty directory proves that the refused updates left no temporary
  // behind.
  EXPECT_EQ(entries(state), std::set<std::string>{});
}

TEST_F(IdentityReplace, AnOpenParentFailsBeforeTheTargetIsRead) {
  write_file(file, "v1", 0600);
  ::chmod(state.c_str(), 0750);
  // Declared before the scope whose hook refers to it, so it outlives the hook.
  bool read_started = false;
  StageScope hook([&](std::string_view stage, std::string_view) {
    if (stage == "before the bytes are read") read_started = true;
  });
  std::optional<FileIdentity> slot;
  EXPECT_EQ(error_text(update("v1", std::nullopt, "v2", true, &slot)),
            refusal(kLabel, file, "the private target parent must be owned by the current user with mode 0700"));
  // The parent's mode is judged first: 0750 ends the call before the read stage is reached.
  EXPECT_FALSE(read_started);
  EXPECT_FALSE(slot);
}

TEST_F(IdentityReplace, HookRunsOnceWithTheTemporaryCompleteAndItsFailureMovesNothing) {
  write_file(file, "v1", 0600);
  int calls = 0;
  const ReplaceHook failing = [&]() -> Result<void> {
    ++calls;
    for (const auto& name : entries(state)) {
      if (name != "checkpoint") {
        EXPECT_EQ(read_file(state / name), "v2");  // written before the hook
      }
    }
    // Two entries are the untouched target and one temporary, so the hook runs before the move.
    EXPECT_EQ(entries(state).size(), 2u);
    return VelmoraError::message("lease was lost");
  };
  // The hook's own error comes back unchanged, without the label and path that other refusals
  // carry.
  EXPECT_EQ(error_text(update("v1", std::nullopt, "v2", true, nullptr, failing)), "lease was lost");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(file), "v1");
  // The temporary is cleaned up after the hook fails.
  EXPECT_EQ(entries(state), std::set<std::string>{"checkpoint"});

  // Not on a no-op, not after a failed comparison.
  EXPECT_TRUE(update("v1", std::nullopt, "v1", true, nullptr, failing));
  EXPECT_FALSE(update("other", std::nullopt, "v2", true, nullptr, failing));
  // Still one call: the hook is tied to reaching the commit, not to calling the function.
  EXPECT_EQ(calls, 1);

  const ReplaceHook passing = [&]() -> Result<void> {
    ++calls;
    return {};
  };
  EXPECT_TRUE(update("v1", std::nullopt, std::nullopt, true, nullptr, passing));  // a removal reaches the commit too
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(IdentityReplace, MisusedIdentitySlotIsRefusedBeforeAnyChange) {
  write_file(file, "v1", 0600);
  std::optional<FileIdentity> slot;
  // Both requests ask for an identity that cannot be given: the first update is not private, and
  // the second is a removal that leaves no file to identify.
  EXPECT_EQ(error_text(update("v1", std::nullopt, "v2", false, &slot)),
            refusal(kLabel, file, "a committed private identity was requested for a non-private update"));
  EXPECT_EQ(error_text(update("v1", std::nullopt, std::nullopt, true, &slot)),
            refusal(kLabel, file, "the private replacement completed without a retained committed descriptor"));
  EXPECT_EQ(read_file(file), "v1");
  EXPECT_FALSE(slot);
}

TEST_F(IdentityReplace, AbsentStaysAbsent) {
  std::optional<FileIdentity> slot;
  // Here the parent directory is missing too, and the call succeeds with the slot left empty. With
  // the parent present, the same request is refused below because there is no file whose identity
  // could be returned.
  const fs::path missing = dir / "missing/checkpoint";
  EXPECT_TRUE(compare_replace_with_identity_and_cleanup_hook(root, missing, std::nullopt, std::nullopt, std::nullopt,
                                                             10, true, kLabel, {}, &slot));
  EXPECT_FALSE(slot);
  EXPECT_EQ(error_text(update(std::nullopt, std::nullopt, std::nullopt, true, &slot)),
            refusal(kLabel, file, "the no-op private replacement has no committed file identity"));
  EXPECT_EQ(error_text(update(std::nullopt, std::nullopt, std::nullopt, false, &slot)),
            refusal(kLabel, file, "a committed private identity was requested for a non-private update"));
  EXPECT_FALSE(slot);
}

TEST_F(IdentityReplace, ParentOpenedUpJustBeforeTheMoveIsRefused) {
  write_file(file, "v1", 0600);
  std::optional<FileIdentity> slot;
  // The mode changes after the earlier parent check has passed, so the refusal shows that the
  // parent is checked again right before the move. Without that second check, "v2" would land in a
  // directory open to others.
  StageScope hook(once_at("immediately before commit", [&] { ::chmod(state.c_str(), 0755); }));
  EXPECT_EQ(error_text(update("v1", std::nullopt, "v2", true, &slot)),
            refusal(kLabel, file, "the private target parent must be owned by the current user with mode 0700"));
  EXPECT_EQ(read_file(file), "v1");
  EXPECT_EQ(entries(state), std::set<std::string>{"checkpoint"});
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace velmora::confined_fs
