#include "confined_fs/target.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "confined_fs/fixture.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kLabel = "app config";

TEST(ConfinedTarget, RefusesBadRootsAndTargetsWithoutTouchingDisk) {
  TempDir dir;
  const fs::path root = dir.path();
  struct Case {
    fs::path root, target, shown;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/a/../b", "/b/x", "/a/../b", "the confinement root must be a normalized absolute path"},
      {"relative/root", "relative/root/x", "relative/root", "the confinement root must be a normalized absolute path"},
      {root, root, root, "the target has an unsafe relative path"},
      {root, root / "sub/../x", root / "sub/../x", "the target has an unsafe relative path"},
      {root, fs::path(root.string() + "x") / "f", fs::path(root.string() + "x") / "f",
       "the target is outside its confinement root"},
      {root, "relative/f", "relative/f", "the target is outside its confinement root"},
  };
  for (const auto& c : cases) {
    const auto r = open_confined_target(c.root, c.target, true, false, kLabel);
    EXPECT_EQ(error_text(r), refusal(kLabel, c.shown, c.reason)) << c.target;
  }
  EXPECT_TRUE(entries(root).empty());
}

TEST(ConfinedTarget, RefusesLinkedRootsAndMissingRootIsIoError) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(error_text(open_confined_target(dir / "link", dir / "link/f", false, false, kLabel)),
            refusal(kLabel, dir / "link", "the confinement root is not a regular directory"));
  fs::create_directory(dir / "real/inner");
  EXPECT_EQ(error_text(open_confined_target(dir / "link/inner", dir / "link/inner/f", false, false, kLabel)),
            refusal(kLabel, dir / "link/inner", kSymlinkReason));
  EXPECT_EQ(error_errno(open_confined_target(dir / "absent", dir / "absent/f", false, false, kLabel)), ENOENT);
}

TEST(ConfinedTarget, RefusesLinkOrFileAsIntermediateComponent) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  write_file(dir / "plain", "x");
  for (const char* middle : {"linked", "plain"}) {
    const fs::path target = dir / middle / "f";
    EXPECT_EQ(error_text(open_confined_target(dir.path(), target, true, false, kLabel)),
              refusal(kLabel, target, kSymlinkReason))
        << middle;
  }
}

TEST(ConfinedTarget, MissingParentsAreEmptyOrCreatedWithTheRightMode) {
  TempDir dir;
  ::umask(022);
  const auto absent = open_confined_target(dir.path(), dir / "a/b/f", false, false, kLabel);
  ASSERT_TRUE(absent) << error_text(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(entries(dir.path()).empty());

  const auto created = open_confined_target(dir.path(), dir / "p/q/f", true, true, kLabel);
  ASSERT_TRUE(created && created->has_value()) << error_text(created);
  EXPECT_EQ((*created)->name, "f");
  EXPECT_EQ(mode_of(dir / "p"), 0700u);
  EXPECT_EQ(mode_of(dir / "p/q"), 0700u);

  fs::create_directory(dir / "s");  // a concurrent creator already made this one
  const auto shared = open_confined_target(dir.path(), dir / "s/t/f", true, false, kLabel);
  ASSERT_TRUE(shared && shared->has_value()) << error_text(shared);
  EXPECT_EQ(mode_of(dir / "s/t"), 0755u);

  // The pinned parent is the directory that holds the entry; the root itself for a direct child.
  const auto direct = open_confined_target(dir.path(), dir / "f", false, false, kLabel);
  ASSERT_TRUE(direct && direct->has_value());
  struct stat a {
  }, b{};
  ::fstat((*direct)->parent.get(), &a);
  ::stat(dir.path().c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(ConfinedTarget, OpenAbsoluteDirectoryFollowsNoLink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(open_absolute_directory_nofollow(dir / "real", kLabel));
  EXPECT_TRUE(open_absolute_directory_nofollow(dir.path().string() + "//real/./", kLabel));
  EXPECT_EQ(error_text(open_absolute_directory_nofollow(dir / "link", kLabel)),
            refusal(kLabel, dir / "link", kSymlinkReason));
  EXPECT_EQ(error_text(open_absolute_directory_nofollow("real", kLabel)),
            refusal(kLabel, "real", "the directory must be a normalized absolute path"));
  EXPECT_EQ(error_text(open_absolute_directory_nofollow(dir / "real/../real", kLabel)),
            refusal(kLabel, dir / "real/../real", "the directory must be a normalized absolute path"));
}

struct Pinned {
  TempDir dir;
  ConfinedTarget target;
  fs::path path;
  Pinned() : target(std::move(**open_confined_target(dir.path(), dir / "f", false, false, kLabel))), path(dir / "f") {}
};

TEST(ConfinedTarget, FileMetadataRules) {
  Pinned p;
  auto check = [&](bool is_private) -> std::string {
    const auto fd = open_named_file(p.target, "f", p.path, kLabel);
    if (!fd) return error_text(fd);
    return error_text(validate_file_metadata(*fstat_fd((*fd)->get()), is_private, p.path, kLabel));
  };
  write_file(p.path, "x", 0600);
  EXPECT_EQ(check(true), "<success>");
  ::chmod(p.path.c_str(), 0640);
  EXPECT_EQ(check(true), refusal(kLabel, p.path, "the private target must have mode 0600"));
  EXPECT_EQ(check(false), "<success>");
  ::chmod(p.path.c_str(), 04600);
  EXPECT_EQ(check(true), refusal(kLabel, p.path, "the private target must have mode 0600"));
  ::chmod(p.path.c_str(), 0600);
  fs::create_hard_link(p.path, p.dir / "second");
  EXPECT_EQ(check(false), refusal(kLabel, p.path, "the target must be single-linked and owned by the current user"));
  fs::remove(p.dir / "second");
  if (running_as_root()) {
    ASSERT_EQ(::chown(p.path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(false), refusal(kLabel, p.path, "the target must be single-linked and owned by the current user"));
  }
  fs::remove(p.path);
  ASSERT_EQ(::mkfifo(p.path.c_str(), 0600), 0);
  EXPECT_EQ(check(false), refusal(kLabel, p.path, "the target is not a regular non-symlink file"));
}

TEST(ConfinedTarget, PrivateParentRules) {
  const fs::path path = "/x/f";
  EXPECT_TRUE(validate_private_parent_metadata(S_IFDIR | 0700, ::geteuid(), path, kLabel));
  const std::string reason = "the private target parent must be owned by the current user with mode 0700";
  EXPECT_EQ(error_text(validate_private_parent_metadata(S_IFDIR | 0750, ::geteuid(), path, kLabel)),
            refusal(kLabel, path, reason));
  EXPECT_EQ(error_text(validate_private_parent_metadata(S_IFDIR | 01700, ::geteuid(), path, kLabel)),
            refusal(kLabel, path, reason));
  EXPECT_EQ(error_text(validate_private_parent_metadata(S_IFREG | 0700, ::geteuid(), path, kLabel)),
            refusal(kLabel, path, reason));
  EXPECT_EQ(error_text(validate_private_parent_metadata(S_IFDIR | 0700, ::geteuid() + 1, path, kLabel)),
            refusal(kLabel, path, reason));
}

TEST(ConfinedTarget, NameWithNulIsInvalidInputNeverAMessage) {
  Pinned p;
  const std::string name("a\0b", 3);
  EXPECT_EQ(error_errno(open_named_file(p.target, name, p.path, kLabel)), EINVAL);
  EXPECT_EQ(error_errno(raw_identity_at(p.target, name, p.path, kLabel)), EINVAL);
  EXPECT_EQ(error_errno(unlink(p.target, name)), EINVAL);
  EXPECT_EQ(error_errno(open_confined_target(p.dir.path(), p.dir.path() / name / "f", false, false, kLabel)), EINVAL);
}

TEST(ConfinedTarget, SymlinkAtTheNameIsPresentButNeverOpened) {
  Pinned p;
  write_file(p.dir / "victim", "secret", 0600);
  fs::create_symlink(p.dir / "victim", p.path);
  const auto raw = raw_identity_at(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(raw && raw->has_value());
  EXPECT_TRUE(S_ISLNK((*raw)->mode));
  EXPECT_EQ(error_text(open_named_file(p.target, "f", p.path, kLabel)), refusal(kLabel, p.path, kSymlinkReason));
  EXPECT_EQ(error_text(ensure_name_absent(p.target, "f", p.path, kLabel, "after the read")),
            refusal(kLabel, p.path, kSymlinkReason));
  const auto actual = capture_actual_entry(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(actual) << error_text(actual);
  EXPECT_FALSE(actual->descriptor);
}

TEST(ConfinedTarget, CaptureOfASocketHasNoDescriptor) {
  Pinned p;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto actual = capture_actual_entry(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(actual) << error_text(actual);
  EXPECT_FALSE(actual->descriptor);
  EXPECT_TRUE(S_ISSOCK(actual->identity.mode));
  EXPECT_TRUE(require_actual_entry(p.target, "f", *actual, p.path, kLabel, "before exact removal rollback"));
  ::close(sock);
}

TEST(ConfinedTarget, IdentityChecksDetectSwapsBetweenSteps) {
  Pinned p;
  write_file(p.path, "one", 0600);
  const auto held = open_named_file(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(held && held->has_value());
  const int fd = (*held)->get();
  const auto captured = capture_actual_entry(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(captured);
  EXPECT_TRUE(ensure_name_identity(p.target, "f", fd, true, p.path, kLabel, "after the read"));

  // Same bytes, another inode, moved over the name.
  write_file(p.dir / "other", "one", 0600);
  fs::rename(p.dir / "other", p.path);
  EXPECT_EQ(
      error_text(ensure_name_identity(p.target, "f", fd, true, p.path, kLabel, "after the read")),
      refusal(kLabel, p.path, "the identity-bound entry was substituted after the read; the substitute was preserved"));
  EXPECT_EQ(
      error_text(require_actual_entry(p.target, "f", *captured, p.path, kLabel, "before exact exchange rollback")),
      refusal(kLabel, p.path,
              "the raw entry identity changed before exact exchange rollback; every observed entry was preserved"));
  EXPECT_EQ(read_file(p.path), "one");  // the substitute is untouched

  // A mode change on the same inode changes the raw identity and the captured descriptor's view.
  ::chmod(p.path.c_str(), 0644);
  const auto now = raw_identity_at(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(now && now->has_value());
  const RawIdentity before_chmod{(*now)->device, (*now)->inode, static_cast<std::uint16_t>(S_IFREG | 0600)};
  EXPECT_EQ(error_text(require_raw_identity(p.target, "f", before_chmod, p.path, kLabel, "after quarantine rollback")),
            refusal(kLabel, p.path,
                    "the raw entry identity changed after quarantine rollback; every observed entry was preserved"));

  fs::remove(p.path);
  EXPECT_EQ(error_text(ensure_name_identity(p.target, "f", fd, true, p.path, kLabel, "after the read")),
            refusal(kLabel, p.path, "the identity-bound entry disappeared after the read"));
  EXPECT_TRUE(ensure_name_absent(p.target, "f", p.path, kLabel, "after the read"));
  write_file(p.path, "new");
  EXPECT_EQ(error_text(ensure_name_absent(p.target, "f", p.path, kLabel, "after the read")),
            refusal(kLabel, p.path, "an external target appeared after the read; it was preserved"));
}

TEST(ConfinedTarget, CapturedDescriptorChangeIsReported) {
  Pinned p;
  write_file(p.path, "x", 0600);
  const auto captured = capture_actual_entry(p.target, "f", p.path, kLabel);
  ASSERT_TRUE(captured && captured->descriptor);
  ::chmod(p.path.c_str(), 0640);
  EXPECT_EQ(error_text(require_actual_entry(p.target, "f", *captured, p.path, kLabel, "after exact creation rollback")),
            refusal(kLabel, p.path, "the captured file descriptor changed after exact creation rollback"));
}

TEST(ConfinedTarget, UnlinkOfAnAbsentNameIsIoError) {
  Pinned p;
  EXPECT_EQ(error_errno(unlink(p.target, "f")), ENOENT);
  EXPECT_TRUE(sync_directory(p.target));
}

}  // namespace
}  // namespace velmora::confined_fs
