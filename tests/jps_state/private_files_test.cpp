/*
 * Runs the private file and broker path routines against real files, links, owners and ACLs in
 * temporary directories. The first tests cover directories, lock files and removal, where a
 * refusal is often followed by a look at the disk to show that nothing was changed. The later ones
 * cover ACL detection, the paths derived from a project root, path and identifier helpers, and a
 * size-limited UTF-8 read. The cases with foreign owners hand entries to uid 65534, so the process
 * needs the privilege to change owners.
 */
#include "jps_state/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstring>

#include "jps_state/broker_paths.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsPrivateFiles, DirectoriesAreCreatedPrivateAndLinksRefused) {
  testing::TempDir dir;
  const fs::path state = dir / "a/b/HeadlessJPS";
  ASSERT_TRUE(ensure_private_directory(state));
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
  // The levels made on the way to the requested directory are private too, not only the last one.
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(ensure_private_directory(state));  // twice is fine

  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The link sits in the middle of the path and the last component does not exist. Looking only at
  // the final name would miss it.
  const auto linked = ensure_private_directory(dir / "link/HeadlessJPS");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text().starts_with("cannot open broker directory chain `" +
                                                (dir / "link/HeadlessJPS").string() + "` without following links: "))
      << linked.error().text();
  // The refusal comes before anything is created on the far side of the link.
  EXPECT_FALSE(fs::exists(dir / "real/HeadlessJPS"));
  EXPECT_EQ(ensure_private_directory("/").error().text(), "filesystem root cannot be a private broker directory");
  // A path with dots is refused here, not resolved, although normalize_absolute_path would turn it
  // into /etc.
  EXPECT_EQ(ensure_private_directory("/tmp/../etc").error().text(),
            "broker directory `/tmp/../etc` is not a normalized absolute path");
}

// A state or socket folder of the user's own left wider is narrowed; one another user owns, or
// holds an entry in, is refused as it is.
TEST(HeadlessJpsPrivateFiles, LooseDirectoriesOfTheUserAreNarrowedAndForeignOnesRefused) {
  testing::TempDir dir;
  // One folder to prepare and its expected outcome. A folder that is not narrowed must be refused
  // with its mode unchanged.
  struct Case {
    const char* name;
    unsigned mode;
    bool foreign_owner;
    const char* foreign_entry;  // an entry of uid 65534 inside, or none
    bool narrowed;
  };
  // The planted rows share mode 0777 with socket0777, so only the foreign entry explains their
  // refusal. The foreign-owner row already has mode 0700, so there the owner alone decides.
  const Case cases[] = {
      {"state0755", 0755, false, nullptr, true},
      {"sticky01700", 01700, false, nullptr, true},
      {"socket0777", 0777, false, nullptr, true},
      {"planted-file", 0777, false, "planted.sock", false},
      {"planted-link", 0777, false, "planted-link", false},
      {"foreign-owner", 0700, true, nullptr, false},
      {"foreign-owner-loose", 0755, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    // Every folder holds an entry of the user's own, which shows that narrowing does not depend on
    // the folder being empty.
    testing::write_file(folder / "own.token", "x", 0600);
    if (c.foreign_entry != nullptr) {
      const fs::path entry = folder / c.foreign_entry;
      // The suffix of the name picks the kind: planted-link becomes a symlink, planted.sock a
      // plain file. The link points at the user's own file, so only the owner of the link itself
      // is foreign.
      if (std::string_view(c.foreign_entry).ends_with("link")) {
        fs::create_symlink(folder / "own.token", entry);
      } else {
        testing::write_file(entry, "", 0644);
      }
      // lchown changes the link itself. chown would follow it and give away own.token instead.
      ASSERT_EQ(::lchown(entry.c_str(), 65534, 65534), 0);
    }
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    // Set explicitly because the mode given at creation is cut by the umask, and the rows need
    // their exact bits.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);

    const auto result = ensure_private_directory(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    if (c.narrowed) {
      EXPECT_TRUE(result) << result.error().text();
      // The mask keeps the sticky bit in view, so 01700 has to end as 0700 and not merely have its
      // group and other bits cleared.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(),
                fmt::format("broker directory `{}` is not a private owner-only mode 0700 directory", folder.string()));
      EXPECT_EQ(st.st_mode & 07777, c.mode);  // refused as it is
    }
  }
}

TEST(HeadlessJpsPrivateFiles, LockFilesAreReusedOnlyWhenPrivateAndSingleLinked) {
  testing::TempDir dir;
  const fs::path lock = dir / "p.lock";
  ASSERT_TRUE(open_private_lock_file(lock));
  EXPECT_TRUE(open_private_lock_file(lock));  // left by an earlier run

  const std::string refusal = " must be one owner-only mode 600 regular non-symlink file with stable identity";
  // A second hard link raises the link count to two while the name, owner and mode stay the same,
  // so the count alone causes the refusal.
  ASSERT_EQ(::link(lock.c_str(), (dir / "twin").c_str()), 0);
  EXPECT_EQ(open_private_lock_file(lock).error().text(), "headless JPS lock `" + lock.string() + "`" + refusal);
  // Back to a single link, so the next refusal is due to mode 0644 alone.
  fs::remove(dir / "twin");
  ::chmod(lock.c_str(), 0644);
  EXPECT_EQ(open_private_lock_file(lock).error().text(), "headless JPS lock `" + lock.string() + "`" + refusal);
  // The target still has mode 0644, yet the message is about opening: a link fails at the open,
  // before the attributes of its target are judged.
  fs::create_symlink(lock, dir / "sym.lock");
  EXPECT_TRUE(open_private_lock_file(dir / "sym.lock").error().text().starts_with("cannot open broker lock `"));
}

TEST(HeadlessJpsPrivateFiles, RemovalNeedsAPrivateFileAndItsIdentity) {
  testing::TempDir dir;
  EXPECT_TRUE(remove_private_regular_file_if_present(dir / "absent", "headless JPS token"));

  const fs::path token = dir / "p.token";
  testing::write_file(token, "secret", 0600);
  fs::create_symlink(token, dir / "link.token");
  EXPECT_EQ(remove_private_regular_file_if_present(dir / "link.token", "headless JPS token").error().text(),
            "refusing to replace unsafe headless JPS token `" + (dir / "link.token").string() + "`");
  // The link was refused without its target being touched.
  EXPECT_EQ(testing::read_file(token), "secret");

  // Taken before the file is replaced, so it describes the old file and not the name.
  const auto identity = private_path_identity(token, "headless JPS token");
  ASSERT_TRUE(identity);
  EXPECT_EQ(private_path_identity(dir / "link.token", "headless JPS token").error().text(),
            "headless JPS token `" + (dir / "link.token").string() + "` is not an owned non-symlink path");
  // Same name, new file: the old identity removes nothing.
  testing::write_file(dir / "new", "other", 0600);
  // The new file was written while the old one still existed, so the two cannot share an inode.
  fs::rename(dir / "new", token);
  EXPECT_FALSE(remove_path_if_identity(token, *identity, "headless JPS token"));
  EXPECT_EQ(testing::read_file(token), "other");
  // Removal by name accepts whatever private file is there now, whereas removal by identity
  // refused this same file.
  EXPECT_TRUE(remove_private_regular_file_if_present(token, "headless JPS token"));
  EXPECT_FALSE(fs::exists(token));
  // The file is gone by now. Syncing needs only its parent directory.
  EXPECT_TRUE(sync_private_parent_directory(token));
}

// Builds the value of a POSIX ACL attribute: a 4-byte header, then entries of 8 bytes each.
// Without the named user that is 4 + 3 * 8 = 28 bytes, with it 4 + 5 * 8 = 44. The named user
// brings a mask entry along, because an ACL with named entries is invalid without one, and the
// entries must stay in this order.
std::string acl_blob(bool named_user) {
  std::string blob;
  // Appends the first n bytes of v as they lie in memory. For the 2-byte fields this yields the
  // low half only on a little-endian host, which is also the byte order of the attribute.
  const auto put = [&blob](std::uint32_t v, int n) { blob.append(reinterpret_cast<const char*>(&v), n); };
  put(2, 4);
  const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  entry(0x01, 6, 0xFFFFFFFF);
  if (named_user) entry(0x02, 4, 65534);
  entry(0x04, 0, 0xFFFFFFFF);
  if (named_user) entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  return blob;
}

TEST(HeadlessJpsPrivateFiles, OwnedStatRefusesAnyAclEntryBeyondTheMode) {
  testing::TempDir dir;
  const fs::path file = dir / "f";
  testing::write_file(file, "x", 0600);
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const auto plain = owned_stat_without_acl(fd.get(), OwnedType::regular_file);
  ASSERT_TRUE(plain) << plain.error().text();
  // The mask carries the file type together with the permission bits, so a comparison with 0600
  // alone would fail.
  EXPECT_EQ(plain->access_mask, S_IFREG | 0600);
  EXPECT_FALSE(owned_stat_without_acl(fd.get(), OwnedType::directory));

  // This ACL says 6, 0, 0 for owner, group and others, the same as mode 0600, so it must still
  // pass. Setting it also probes for ACL support: where it fails, the rest is skipped but the
  // checks above have run.
  const std::string base = acl_blob(false);
  if (::fsetxattr(fd.get(), "system.posix_acl_access", base.data(), base.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs on the temporary file system: " << std::strerror(errno);
  }
  EXPECT_TRUE(owned_stat_without_acl(fd.get(), OwnedType::regular_file));
  const std::string named = acl_blob(true);
  ASSERT_EQ(::fsetxattr(fd.get(), "system.posix_acl_access", named.data(), named.size(), 0), 0);
  EXPECT_EQ(owned_stat_without_acl(fd.get(), OwnedType::regular_file).error().text(),
            "private file has an ACL or its privacy could not be proved");

  const platform::UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(owned_stat_without_acl(d.get(), OwnedType::directory));
  // A default ACL governs only entries created later and leaves the directory's own mode alone,
  // yet it is refused as well.
  ASSERT_EQ(::fsetxattr(d.get(), "system.posix_acl_default", named.data(), named.size(), 0), 0);
  EXPECT_FALSE(owned_stat_without_acl(d.get(), OwnedType::directory));
}

TEST(HeadlessJpsBrokerPaths, SameValueForEverySpellingAndTheSocketUnderTheFixedTmp) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  fs::create_directory(dir / "project");
  fs::create_directory_symlink(dir / "project", dir / "via");
  const auto canonical = broker_paths_without_state_directory_creation(dir / "project", home);
  ASSERT_TRUE(canonical) << canonical.error().text();
  // A link, a trailing slash and dot components all name the same directory and must lead to the
  // same socket and fence.
  for (const fs::path& spelling : {dir / "via", dir / "project/", dir / "./project/."}) {
    const auto other = broker_paths_without_state_directory_creation(spelling, home);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->socket_path, canonical->socket_path);
    EXPECT_EQ(other->fence_path, canonical->fence_path);
  }
  // This variant leaves the state directory uncreated, although the socket directory checked below
  // does exist after it.
  EXPECT_FALSE(fs::exists(canonical->state_directory));
  const fs::path socket_dir = canonical->socket_path.parent_path();
  EXPECT_EQ(socket_dir, fs::path(fmt::format("/tmp/vljps-{}", ::geteuid())));
  EXPECT_EQ(fs::status(socket_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(canonical->socket_path.filename().string().size(), 43 + 5);
  EXPECT_EQ(canonical->fence_path.filename().string().size(), 32 + 11);

  ::setenv("TMPDIR", (dir / "elsewhere").c_str(), 1);
  // TMPDIR names another directory only during this call. It is unset before the assertions, so a
  // failing one cannot leave it set for later tests.
  const auto with_tmpdir = broker_paths(dir / "project", home);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(with_tmpdir);
  EXPECT_EQ(with_tmpdir->socket_path, canonical->socket_path);
  // In contrast to the variant used above, broker_paths creates the state directory.
  EXPECT_TRUE(fs::is_directory(canonical->state_directory));

  testing::write_file(dir / "file", "x");
  EXPECT_EQ(broker_paths(dir / "file", home).error().text(),
            "project root `" + (dir / "file").string() + "` is not a directory");
}

TEST(HeadlessJpsBrokerPaths, SmallPathAndIdentifierRoutines) {
  EXPECT_EQ(*normalize_absolute_path("/a/./b/../c"), fs::path("/a/c"));
  // The kernel treats /.. as /, but here a step above the root is an error.
  EXPECT_EQ(normalize_absolute_path("/..").error().text(), "path `/..` escapes its root");
  EXPECT_EQ(normalize_absolute_path("a/b").error().text(), "path `a/b` is not absolute");
  // Whole components are compared and repeated slashes ignored, so MyContents does not match
  // Contents.
  EXPECT_TRUE(path_ends_with("/x/Contents//Home/", "Contents/Home"));
  EXPECT_FALSE(path_ends_with("/x/MyContents/Home", "Contents/Home"));
  EXPECT_TRUE(looks_like_uuid("0123ABCD-0123-4abc-8DEF-0123456789ab"));
  // A hex digit stands where the first hyphen belongs and the length is still 36, so the positions
  // of the hyphens are checked. The next case is one digit short.
  EXPECT_FALSE(looks_like_uuid("0123ABCDE0123-4abc-8DEF-0123456789ab"));
  EXPECT_FALSE(looks_like_uuid("0123ABCD-0123-4abc-8DEF-0123456789a"));
  // Repeated because the value is random and a single draw could fit by chance. In the 8-4-4-4-12
  // layout index 14 is the version digit and index 19 the variant digit.
  for (int i = 0; i < 32; ++i) {
    const auto uuid = random_uuid();
    ASSERT_TRUE(uuid && looks_like_uuid(*uuid));
    EXPECT_EQ((*uuid)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*uuid)[19]), std::string_view::npos);
  }
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(canonical_file(dir / "empty", "model").error().text(),
            "model `" + (dir / "empty").string() + "` is not a non-empty file");

  // A link-free path is its own canonical form; a linked or dotted one resolves to its target.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "real");
  testing::write_file(root / "real/a.iml", "x");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "real/a.iml", root / "link.iml");
  EXPECT_EQ(*canonical_directory(root / "real", "module"), root / "real");
  EXPECT_EQ(*canonical_directory(root / "linked", "module"), root / "real");
  EXPECT_EQ(*canonical_directory(root / "real/../linked/.", "module"), root / "real");
  EXPECT_EQ(*canonical_file(root / "linked/a.iml", "module"), root / "real/a.iml");
  EXPECT_EQ(*canonical_file(root / "link.iml", "module"), root / "real/a.iml");
  EXPECT_EQ(*canonical_file(root / "real/a.iml", "module"), root / "real/a.iml");
  // A directory gets the same message as an empty file, so callers cannot tell the two apart by
  // the text.
  EXPECT_EQ(canonical_file(root / "real", "module").error().text(),
            "module `" + (root / "real").string() + "` is not a non-empty file");
  EXPECT_TRUE(canonical_directory(root / "absent", "module").error().text().starts_with("cannot resolve module `"));
}

TEST(HeadlessJpsPrivateFiles, BoundedUtf8ReadTakesAtMostTwoMebibytesOfNonEmptyUtf8) {
  testing::TempDir dir;
  // Writes the exact bytes given and returns a path under the canonical directory, so the path in
  // an error message matches the one the test builds.
  const auto write = [&](const char* name, const std::string& bytes) {
    const fs::path path = fs::canonical(dir.path()) / name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
  };
  // The limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes are read in full, and one byte more
  // is refused.
  const fs::path full = write("full", std::string(2'097'152, 'a'));
  const auto read = read_bounded_regular_utf8(full, "state file");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->size(), 2'097'152u);

  const fs::path over = write("over", std::string(2'097'153, 'a'));
  EXPECT_EQ(read_bounded_regular_utf8(over, "state file").error().text(),
            "state file `" + over.string() + "` has an unsafe identity or exceeds its fingerprint bound");
  const fs::path empty = write("empty", "");
  EXPECT_FALSE(read_bounded_regular_utf8(empty, "state file"));
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it.
  const fs::path latin = write("latin", "caf\xe9");
  EXPECT_EQ(read_bounded_regular_utf8(latin, "state file").error().text(),
            "state file `" + latin.string() + "` is not UTF-8");
  const fs::path missing = fs::canonical(dir.path()) / "missing";
  EXPECT_TRUE(read_bounded_regular_utf8(missing, "state file")
                  .error()
                  .text()
                  .starts_with("cannot inspect state file `" + missing.string() + "`: "));
}

}  // namespace
}  // namespace velmora::headless_jps
