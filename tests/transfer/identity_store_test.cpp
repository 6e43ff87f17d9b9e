/*
 * Checks how a device identity is split between device.toml, which holds the public half and a
 * reference, and the secret store item which that reference names. StoreFixture points HOME at a
 * temporary directory before anything is stored, so the items counted belong to the running test.
 * Tests make an identity, alter the file, the item or the pending marker, and look at what the
 * next load or save does. Calls ending in _unlocked are handed a lock that the caller already
 * holds.
 */
#include "transfer/identity_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/init_device.hpp"
#include "transfer/state_files.hpp"
#include "transfer_fixture.hpp"

namespace velmora::transfer {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using test::kDeviceId;

// Opened afresh on each call, so it is never set up before the test has changed HOME.
platform::SecretStore store() { return *platform::SecretStore::for_current_user(); }

// Sorted, so that a comparison with an expected list does not depend on the order in which the
// store returns its accounts.
std::vector<std::string> items() {
  auto accounts = *store().accounts(kDeviceIdentityService);
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

bool has_item(std::string_view reference) {
  const auto all = items();
  return std::find(all.begin(), all.end(), reference) != all.end();
}

// Success becomes the text "(loaded)", so one EXPECT_EQ covers both outcomes and a failure prints
// the actual error.
std::string load_error(const Result<DeviceIdentityFile>& loaded) { return loaded ? "(loaded)" : loaded.error().text(); }

// Each test keeps its items in a home of its own.
struct StoreFixture {
  // Members are initialised in this order: `home` needs the path of `dir`, and `file` needs
  // `state`. They are destroyed in reverse, so `home` goes before the directory it names.
  TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  std::filesystem::path state = dir / "state";
  std::filesystem::path file = state / "device.toml";
  DeviceIdentityFile made() {
    // EXPECT and not ASSERT, because a fatal gtest assertion can be used only in a function that
    // returns void.
    EXPECT_TRUE(init_device(state, kDeviceId, false));
    return *load_device_identity(state);
  }
};

TEST(DeviceIdentityStore, NoIdentityIsTheMissingFileAndAbsentUnlocked) {
  StoreFixture f;
  // An absent identity is an error for the plain load. The unlocked variant succeeds instead and
  // holds an empty optional, which lets a caller tell "none yet" from "unreadable".
  EXPECT_EQ(load_error(load_device_identity(f.state)), "required file was not found: " + f.file.string());
  const auto lock = acquire_transfer_state_lock(f.state, kDeviceIdentityLock);
  EXPECT_EQ(*load_device_identity_if_present_unlocked(f.state, *lock), std::nullopt);
}

TEST(DeviceIdentityStore, KeepsThePublicHalfInTheFileAndTheSecretsInOneItem) {
  StoreFixture f;
  const DeviceIdentityFile identity = f.made();
  const std::string text = read_file(f.file);
  const auto persisted = state_files::read_persisted_identity(text);
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->device_id, kDeviceId);
  EXPECT_EQ(persisted->secret_reference, *identity.secret_reference);
  // The file is searched for the secret values themselves, so a secret stored under an unexpected
  // key would be found too.
  for (const std::string_view secret : {identity.age_secret_key.view(), identity.signing_secret_key_hex.view(),
                                        identity.request_signing_secret_key_hex.view(), identity.auth_token.view()}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of these
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Comparing the whole list shows that the four secrets share one item and that nothing else was
  // left in the store.
  EXPECT_EQ(items(), std::vector<std::string>{*identity.secret_reference});
  const auto data = *store().read(kDeviceIdentityService, *identity.secret_reference);
  const auto secrets = state_files::read_secrets(*data);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->auth_token, identity.auth_token);
  // The marker exists only while a save is under way, so a finished one must have removed it.
  EXPECT_FALSE(std::filesystem::exists(f.state / ".device-identity.pending"));
}

TEST(DeviceIdentityStore, RefusesFilesThatAreNotExactlyTheCurrentForm) {
  StoreFixture f;
  const DeviceIdentityFile identity = f.made();
  const std::string good = read_file(f.file);
  const std::string reference = *identity.secret_reference;
  // If `from` does not occur, find gives npos and replace throws std::out_of_range, so a changed
  // file layout fails the test and does not quietly run a case on unaltered text.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The length stays at 64, so the case of one letter is all that is wrong.
  std::string upper = reference;
  upper[0] = 'A';
  const std::string corrupt = "device identity is corrupt";
  // The size cases pad with a TOML comment, which leaves the content valid. In the first,
  // good.size() + 1 + (65,536 - good.size() - 1) + 1 comes to 65,537 bytes, one too many; the
  // second has one x less and sits exactly on the limit, which still loads. The byte \xff also
  // stands in a comment, so the encoding alone is at fault there.
  const struct {
    std::string_view name;
    std::string text;
    std::string error;
  } cases[] = {
      {"schema version 3", replaced("schema_version = 2", "schema_version = 3"), corrupt},
      {"an extra key", good + "extra = 1\n", corrupt},
      {"a missing key", replaced("schema_version = 2\n", ""), corrupt},
      {"a 63-character reference", replaced(reference, reference.substr(1)), corrupt},
      {"a 65-character reference", replaced(reference, reference + "0"), corrupt},
      {"an upper-case reference", replaced(reference, upper), corrupt},
      {"not UTF-8", good + "# \xff\n", corrupt},
      {"65,537 bytes", good + "#" + std::string(65'536 - good.size() - 1, 'x') + "\n", corrupt},
      {"65,536 bytes", good + "#" + std::string(65'536 - good.size() - 2, 'x') + "\n", "(loaded)"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the whole file, so none builds on the one before. The last case can
    // load only if the earlier refusals left the secret item in place.
    write_file(f.file, c.text, 0600);
    EXPECT_EQ(load_error(load_device_identity(f.state)), c.error) << c.name;
  }
}

TEST(DeviceIdentityStore, RefusesLinkedFilesAndNarrowsAWideMode) {
  StoreFixture f;
  f.made();
  ::chmod(f.file.c_str(), 0644);
  // A mode that is too wide is no reason to refuse: the load succeeds and sets the file back to
  // 0600 on the way.
  ASSERT_TRUE(load_device_identity(f.state));
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second name raises the link count to 2. Even a forced init, which would replace the identity
  // anyway, refuses such a file.
  std::filesystem::create_hard_link(f.file, f.dir / "copy");
  EXPECT_EQ(load_error(load_device_identity(f.state)), "device identity file has an unsafe link count");
  EXPECT_EQ(init_device(f.state, kDeviceId, true).error().text(), "device identity file has an unsafe link count");
  // Brings the link count back to 1, so that the next refusal can come only from the symbolic
  // link.
  std::filesystem::remove(f.dir / "copy");

  const std::string text = read_file(f.file);
  std::filesystem::remove(f.file);
  // The target has valid content and mode 0600, so the path being a link is the one thing left to
  // object to.
  write_file(f.dir / "elsewhere.toml", text, 0600);
  std::filesystem::create_symlink(f.dir / "elsewhere.toml", f.file);
  EXPECT_EQ(load_error(load_device_identity(f.state)), "device identity path is not a regular file");
}

TEST(DeviceIdentityStore, AMissingItemMakesTheIdentityUnavailable) {
  StoreFixture f;
  const DeviceIdentityFile identity = f.made();
  // device.toml stays intact and still names the item, so the load gets past the file and fails at
  // the store, with a message that differs from the one for a missing file.
  ASSERT_TRUE(*store().remove(kDeviceIdentityService, *identity.secret_reference));
  EXPECT_EQ(load_error(load_device_identity(f.state)), "device private identity is unavailable");
}

TEST(DeviceIdentityStore, ASaveSupersedesTheOldItemAndTheNextLoadPrunesTheList) {
  StoreFixture f;
  const DeviceIdentityFile first = f.made();
  const std::string first_reference = *first.secret_reference;
  std::string second_reference;
  {
    // The lock lives for this block only and is gone before the plain load further down.
    const auto lock = acquire_transfer_state_lock(f.state, kDeviceIdentityLock);
    second_reference = *save_device_identity_unlocked(f.state, *lock, first);
  }
  // The save stores the same identity under a new reference and has already deleted the old item
  // when it returns.
  EXPECT_EQ(items(), std::vector<std::string>{second_reference});
  // The new item still lists the reference it replaced, although that item no longer exists. The
  // next load clears the list.
  const auto before = state_files::read_secrets(**store().read(kDeviceIdentityService, second_reference));
  EXPECT_EQ(before->superseded_secret_references, std::vector<std::string>{first_reference});

  const DeviceIdentityFile loaded = *load_device_identity(f.state);
  // Pruning updates the item in place: the reference stays the same, so device.toml remains valid,
  // and the secrets are carried over.
  EXPECT_EQ(*loaded.secret_reference, second_reference);
  EXPECT_TRUE(loaded.superseded_secret_references.empty());
  const auto after = state_files::read_secrets(**store().read(kDeviceIdentityService, second_reference));
  EXPECT_TRUE(after->superseded_secret_references.empty());
  EXPECT_EQ(after->auth_token, first.auth_token);
}

TEST(DeviceIdentityStore, TheNextSaveDeletesAnItemACrashLeftUnnamed) {
  StoreFixture f;
  const DeviceIdentityFile identity = f.made();
  // What a save killed between adding its item and renaming the file leaves behind.
  const std::string orphan(64, 'e');
  // The content need not be readable secrets, since the item is found through the marker and
  // deleted by name.
  ASSERT_TRUE(store().write(kDeviceIdentityService, orphan, "{}"));
  write_file(f.state / ".device-identity.pending", orphan + "\n", 0600);
  EXPECT_TRUE(has_item(orphan));
  ASSERT_TRUE(load_device_identity(f.state));  // a load deletes nothing it does not know
  EXPECT_TRUE(has_item(orphan));

  // The forced init saves a new identity, and that save removes two items: the orphan named in the
  // marker and the one the old file referred to. One item is left, and the marker is gone.
  ASSERT_TRUE(init_device(f.state, kDeviceId, true));
  EXPECT_FALSE(has_item(orphan));
  EXPECT_FALSE(has_item(*identity.secret_reference));
  EXPECT_EQ(items().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.state / ".device-identity.pending"));
}

TEST(DeviceIdentityStore, ALegacyFileMovesIntoTheCurrentLayoutOnce) {
  StoreFixture f;
  std::filesystem::create_directories(f.state);
  // init_device would otherwise create this directory. Here it is made by hand, and
  // create_directories leaves the mode to the umask.
  std::filesystem::permissions(f.state, std::filesystem::perms(0700));
  // Made in another state directory but under the same HOME, so its item lands in the store this
  // test inspects. The identity is returned by value and outlives the temporary directory.
  const DeviceIdentityFile source = [] {
    TempDir other;
    EXPECT_TRUE(init_device(other / "s", kDeviceId, false));
    return *load_device_identity(other / "s");
  }();
  // Clears the item of `source`, so that the count after the migration shows only what the
  // migration added.
  for (const auto& account : items()) ASSERT_TRUE(store().remove(kDeviceIdentityService, account));
  // The older form has the secrets in plain text and lacks a schema version, a secret reference
  // and a request-signing pair.
  const std::string legacy = "device_id = \"" + source.device_id + "\"\ncreated_at_unix_seconds = 1700000000\n" +
                             "age_secret_key = \"" + std::string(source.age_secret_key.view()) + "\"\n" +
                             "age_public_key = \"" + source.age_public_key + "\"\n" + "signing_secret_key_hex = \"" +
                             std::string(source.signing_secret_key_hex.view()) + "\"\n" +
                             "signing_public_key_hex = \"" + source.signing_public_key_hex + "\"\n" +
                             "auth_token = \"" + std::string(source.auth_token.view()) + "\"\n";
  write_file(f.file, legacy, 0600);

  const auto lock = acquire_transfer_state_lock(f.state, kDeviceIdentityLock);
  // Reading is what migrates: this call rewrites device.toml and stores the item under the lock
  // held here. The two dereferences open the Result and then the optional.
  const DeviceIdentityFile migrated = **load_device_identity_if_present_unlocked(f.state, *lock);
  const std::string text = read_file(f.file);
  EXPECT_NE(text.find("schema_version = 2"), std::string::npos);
  EXPECT_EQ(text.find(source.signing_secret_key_hex.view()), std::string::npos);
  EXPECT_EQ(text.find(source.auth_token.view()), std::string::npos);
  // With no request-signing pair in the file, the signing pair serves as both.
  EXPECT_EQ(migrated.request_signing_public_key_hex, source.signing_public_key_hex);
  EXPECT_EQ(migrated.request_signing_secret_key_hex, source.signing_secret_key_hex);
  ASSERT_TRUE(migrated.secret_reference);
  EXPECT_EQ(items(), std::vector<std::string>{*migrated.secret_reference});

  // The migration's item is superseded by a save made with the same identity in the same run.
  const std::string next = *save_device_identity_unlocked(f.state, *lock, migrated);
  EXPECT_EQ(items(), std::vector<std::string>{next});
}

}  // namespace
}  // namespace velmora::transfer
