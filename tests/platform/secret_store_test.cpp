/*
 * Drives a SecretStore rooted in a temporary home and checks its results against the files on
 * disk. Items sit under Library/Keychains/Velmora in one folder per service, so a test can plant a
 * link, a FIFO, a foreign owner or a wide mode at the path item_path gives and then see what read
 * and write make of it. error_of turns a failed read into text for exact comparison. The ownership
 * cases chown to another user, so they need root privileges.
 */
#include "platform/secret_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// lstat looks at the entry itself, so a symbolic link would show its own mode and not its
// target's. The mask drops the file type: a regular file with st_mode 0100600 comes back as 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string error_of(const Result<std::optional<std::string>>& read) {
  return read ? std::string("(read)") : read.error().text();
}

TEST(SecretStore, KeepsOneOwnerOnlyFilePerItemUnderEncodedNames) {
  TempDir home;
  const SecretStore store(home.path());
  const std::string service = "com.velmora.device-identity.v2";
  // Used raw as a file name, this account would climb out of the service folder. Encoded it is a
  // single path component, and accounts() must later decode it to the same string, newline
  // included.
  const std::string account = "../../escape/\n";
  EXPECT_EQ(*store.add(service, account, "first"), SecretStore::AddOutcome::added);
  // A duplicate is a successful Result with its own outcome, not an error, and the stored value
  // must stay as the first add left it.
  EXPECT_EQ(*store.add(service, account, "again"), SecretStore::AddOutcome::duplicate);

  const auto root = home / "Library/Keychains/Velmora";
  const auto folder = root / text::base64url_encode(service);
  const auto item = folder / text::base64url_encode(account);
  EXPECT_EQ(store.item_path(service, account), item);
  EXPECT_EQ(read_file(item), "first");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(item), 0600u);
  // The outer star unwraps the Result and the inner one the optional, which is empty when there is
  // no such item.
  EXPECT_EQ(**store.read(service, account), "first");

  EXPECT_TRUE(*store.update(service, account, "second"));
  EXPECT_EQ(**store.read(service, account), "second");
  // update answers false for an absent item, whereas write succeeds both when the item is new and
  // when it replaces one.
  EXPECT_FALSE(*store.update(service, "other", "x"));
  ASSERT_TRUE(store.write(service, "other", "x"));
  ASSERT_TRUE(store.write(service, "other", "y"));
  auto accounts = *store.accounts(service);
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{account, "other"}));

  EXPECT_TRUE(*store.remove(service, account));
  EXPECT_FALSE(*store.remove(service, account));
  EXPECT_EQ(*store.read(service, account), std::nullopt);
  EXPECT_EQ(*store.read("never-used", account), std::nullopt);
  EXPECT_TRUE(store.accounts("never-used")->empty());
  // Asking about an unknown service must leave no trace: neither read nor accounts may create its
  // folder.
  EXPECT_FALSE(std::filesystem::exists(home / "Library/Keychains/Velmora" / text::base64url_encode("never-used")));
}

TEST(SecretStore, ReadsAtMostTheBoundAndNarrowsWideModes) {
  TempDir home;
  const SecretStore store(home.path());
  // The bound is inclusive: an item of exactly kMaxItemBytes is stored and read back, one byte
  // more is refused.
  ASSERT_TRUE(store.write("s", "exact", std::string(SecretStore::kMaxItemBytes, 'x')));
  EXPECT_EQ((*store.read("s", "exact"))->size(), SecretStore::kMaxItemBytes);
  EXPECT_FALSE(store.write("s", "over", std::string(SecretStore::kMaxItemBytes + 1, 'x')));
  // write refuses this size, so the file is planted directly to reach the separate check in read.
  write_file(store.item_path("s", "grown"), std::string(SecretStore::kMaxItemBytes + 1, 'x'), 0600);
  EXPECT_EQ(error_of(store.read("s", "grown")), "io error: keychain item is too large");

  ::chmod(store.item_path("s", "exact").c_str(), 0644);
  ::chmod(store.item_path("s", "exact").parent_path().c_str(), 0755);
  // The read succeeds despite the wide modes and tightens them on the way: the file from 0644 to
  // 0600, its folder from 0755 to 0700.
  ASSERT_TRUE(store.read("s", "exact"));
  EXPECT_EQ(mode_of(store.item_path("s", "exact")), 0600u);
  EXPECT_EQ(mode_of(store.item_path("s", "exact").parent_path()), 0700u);
}

TEST(SecretStore, RefusesItemsAndFoldersItDidNotMake) {
  TempDir home;
  const SecretStore store(home.path());
  ASSERT_TRUE(store.write("s", "seed", "secret"));
  const auto item = store.item_path("s", "victim");
  const auto folder = item.parent_path();

  // The link leads to a valid item in the same folder, so only the link itself can be the reason
  // for refusal. The seed's unchanged content then shows that write did not go through it.
  std::filesystem::create_symlink(store.item_path("s", "seed"), item);
  EXPECT_EQ(error_of(store.read("s", "victim")), "io error: keychain item is a symbolic link");
  EXPECT_FALSE(store.write("s", "victim", "over a link"));
  EXPECT_EQ(read_file(store.item_path("s", "seed")), "secret");
  std::filesystem::remove(item);

  // Both names now share one inode with a link count of 2, so the seed is refused as well.
  // Removing the second name brings the count back to 1, which the later reads of the seed depend
  // on.
  std::filesystem::create_hard_link(store.item_path("s", "seed"), item);
  EXPECT_EQ(error_of(store.read("s", "victim")), "io error: keychain item has an unsafe link count");
  EXPECT_EQ(error_of(store.read("s", "seed")), "io error: keychain item has an unsafe link count");
  std::filesystem::remove(item);

  ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0);  // never waited on
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so read has to
  // reach its answer without one.
  EXPECT_EQ(error_of(store.read("s", "victim")), "io error: keychain item is not a regular file");
  std::filesystem::remove(item);

  write_file(item, "planted", 0600);
  ASSERT_EQ(::chown(item.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(store.read("s", "victim")), "io error: keychain item is not owned by the current user");
  std::filesystem::remove(item);

  // A service folder of another user, and the store's folder swapped for a link.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(store.read("s", "seed")),
            "io error: keychain folder `" + text::base64url_encode("s") + "` is not owned by the current user");
  // Ownership is restored first so that the next error can only come from the swapped root folder.
  ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
  const auto root = home / "Library/Keychains/Velmora";
  std::filesystem::rename(root, home / "elsewhere");
  std::filesystem::create_directory_symlink(home / "elsewhere", root);
  // The item is still intact behind the link, so this refusal is about the link and not about
  // missing data.
  EXPECT_EQ(error_of(store.read("s", "seed")), "io error: keychain folder `Velmora` is not a directory");
  EXPECT_FALSE(store.write("s", "seed", "through a link"));
}

TEST(SecretStore, AnUpdateRemovesWhatAnInterruptedOneLeftBehind) {
  TempDir home;
  const SecretStore store(home.path());
  ASSERT_TRUE(store.write("s", "a", "one"));
  const auto folder = store.item_path("s", "a").parent_path();
  // The name has the form of a temporary file for this very item: a dot, the encoded account, then
  // a .tmp- suffix.
  const auto stale = folder / ("." + text::base64url_encode("a") + ".tmp-AAAAAAAAAAAAAAAAAAAAAAAA");
  write_file(stale, "old secret", 0600);
  ASSERT_TRUE(store.write("s", "a", "two"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  // One entry means that the planted file is gone and that this write left no temporary file of
  // its own.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(store.accounts("s")->size(), 1u);
}

}  // namespace
}  // namespace velmora::platform
