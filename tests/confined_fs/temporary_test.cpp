#include "confined_fs/temporary.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "confined_fs/fixture.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kLabel = "state";

struct Pinned : ::testing::Test {
  TempDir dir;
  fs::path path = dir / "f";
  ConfinedTarget target = std::move(**open_confined_target(dir.path(), path, false, false, kLabel));
};

TEST(TemporaryName, FollowsThePatternAndReplacesInvalidNames) {
  const std::string pid = std::to_string(::getpid());
  const auto numbers = hidden_entry_numbers(temporary_name("/a/config.toml", 7), "config.toml");
  ASSERT_TRUE(numbers);
  EXPECT_EQ((*numbers)[0], pid);
  EXPECT_GE((*numbers)[1].size(), 19u);  // nanoseconds since the epoch
  EXPECT_NE((*numbers)[1][0], '0');
  EXPECT_EQ((*numbers)[2], "7");
  const auto generic = hidden_entry_numbers(temporary_name("/a/b\xFF", 130), "confined-target");
  ASSERT_TRUE(generic);
  EXPECT_EQ((*generic)[2], "130");
  EXPECT_TRUE(hidden_entry_numbers(temporary_name("/a/dir/", 1), "dir"));  // a trailing separator is ignored
  EXPECT_NE(temporary_name("/a/f", 0), temporary_name("/a/f", 0));
}

TEST_F(Pinned, PreparedTemporaryCarriesTheRightMode) {
  ::umask(022);
  write_file(path, "old", 04755);
  ConfinedEntry source{"old", {}, static_cast<std::uint16_t>(S_IFREG | 04755)};
  struct Case {
    const ConfinedEntry* source;
    bool is_private;
    unsigned mode;
  };
  for (const Case& c : {Case{&source, false, 04755}, Case{nullptr, false, 0600}, Case{&source, true, 0600}}) {
    const auto prepared = prepare_temporary(target, path, "new bytes", c.source, c.is_private, kLabel);
    ASSERT_TRUE(prepared) << error_text(prepared);
    EXPECT_EQ(mode_of(dir / prepared->name), c.mode);
    EXPECT_EQ(velmora::testing::read_file(dir / prepared->name), "new bytes");
    EXPECT_TRUE(
        cleanup_owned_name_if_present(target, prepared->name, prepared->file.get(), c.is_private, path, kLabel));
  }
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"f"});
}

TEST_F(Pinned, FailedWriteLeavesNoTemporary) {
  // A real write failure: the file-size limit makes write(2) fail with EFBIG.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto prepared = prepare_temporary(target, path, "more than four bytes", nullptr, false, kLabel);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(error_errno(prepared), EFBIG);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(Pinned, RecoveryCopyStaysOnDisk) {
  ConfinedEntry entry{"keep me", {}, static_cast<std::uint16_t>(S_IFREG | 0640)};
  const auto copy = preserve_recovery_copy(target, path, entry, false, kLabel);
  ASSERT_TRUE(copy) << error_text(copy);
  EXPECT_EQ(velmora::testing::read_file(dir / copy->name), "keep me");
  EXPECT_EQ(mode_of(dir / copy->name), 0640u);
}

TEST_F(Pinned, IdentityBoundUnlinkRemovesOnlyTheHeldSingleLinkedFile) {
  auto prepared = prepare_temporary(target, path, "x", nullptr, false, kLabel);
  ASSERT_TRUE(prepared);
  fs::create_hard_link(dir / prepared->name, dir / "second");
  EXPECT_EQ(error_text(unlink_identity_bound_name(target, prepared->name, prepared->file.get(), false, path, kLabel)),
            refusal(kLabel, path, "the target must be single-linked and owned by the current user"));
  EXPECT_TRUE(fs::exists(dir / prepared->name));
  fs::remove(dir / "second");

  // A substitute at the name is never deleted.
  write_file(dir / "other", "y", 0600);
  fs::rename(dir / "other", dir / prepared->name);
  EXPECT_EQ(
      error_text(unlink_identity_bound_name(target, prepared->name, prepared->file.get(), false, path, kLabel)),
      refusal(kLabel, path,
              "the identity-bound entry was substituted immediately before cleanup; the substitute was preserved"));
  EXPECT_EQ(velmora::testing::read_file(dir / prepared->name), "y");
  EXPECT_TRUE(cleanup_owned_name_if_present(target, "absent", prepared->file.get(), false, path, kLabel));
}

TEST(CombineRollbackError, JoinsOnlyAFailedRollback) {
  const VelmoraError failure = VelmoraError::message("first");
  EXPECT_EQ(combine_rollback_error(failure, {}).text(), "first");
  EXPECT_TRUE(combine_rollback_error(IoError::from_errno(EIO), {}).is<VelmoraError::Io>());
  const Result<void> rollback = VelmoraError::message("second");
  EXPECT_EQ(combine_rollback_error(failure, rollback).text(), "first; second");
  EXPECT_EQ(combine_rollback_error(IoError::from_errno(EIO), rollback).text(),
            "io error: Input/output error (os error 5); second");
}

}  // namespace
}  // namespace velmora::confined_fs
