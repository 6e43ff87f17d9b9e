// The account's private stores over real files in the test's home: the session store in its three
// storages (keychain items through the keychain stand-in, the earlier builds' session file, memory),
// the registration continuation store, and this Mac's device identity.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "account_devices/device_identity.hpp"
#include "private_state/account_session_store.hpp"
#include "private_state/login_probe_credential_store.hpp"
#include "private_state/registration_continuation_store.hpp"
#include "support/mac_test_support.hpp"
#include "support/preference_values.hpp"
#include "text/base64url.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using SessionError = AccountSessionStoreError;

// The refresh token follows from the access token, "a" giving "rt-a". Equal arguments therefore
// make equal sessions, and different ones make sessions that fail a compare-and-swap.
StoredAccountSession session(std::string token = "at-1") {
  return {token, "2030-01-01T00:00:00Z", "rt-" + token, "2030-02-01T00:00:00Z",
          AccountDeviceEnrollmentGrant{"grant-1", "2030-01-01T00:10:00Z"}, "https://accounts.example"};
}

// Gives nullopt for success and also for an error of another type, so comparing with a kind fails
// in both cases.
template <class T>
std::optional<SessionError::Kind> sessionErrorOf(const AccountSessionStoreResult<T>& result) {
  if (result) return std::nullopt;
  const auto* error = std::get_if<SessionError>(&result.error());
  return error ? std::optional<SessionError::Kind>(error->kind()) : std::nullopt;
}

// The system's items, but an item another program owns cannot be deleted: the one status this
// system never reports, through the keychain operations' own seam.
class OwnedByAnotherProgram final : public KeychainItemOperating {
 public:
  // Everything but the explicit deletion is passed on to the real operations, so items are truly
  // written and read.
  KeychainItemRead readData(const KeychainItemQuery& q) override { return system.readData(q); }
  std::int32_t updateItem(const KeychainItemQuery& q, const KeychainItemAttributes& a) override {
    return system.updateItem(q, a);
  }
  std::int32_t updateItemForExplicitUserAction(const KeychainItemQuery& q, const KeychainItemAttributes& a) override {
    return system.updateItemForExplicitUserAction(q, a);
  }
  std::int32_t addItem(const KeychainItemQuery& q, const KeychainItemAttributes& a) override { return system.addItem(q, a); }
  std::int32_t deleteItem(const KeychainItemQuery& q) override { return system.deleteItem(q); }
  // The ordinary deleteItem still works; the refusal is limited to the call behind a sign-out the
  // user asked for.
  std::int32_t deleteItemForExplicitUserAction(const KeychainItemQuery&) override {
    return KeychainStatus::invalidOwnerEdit;
  }
  // Open to the test, which reads the raw item through it, past the store's own reading of the
  // contents.
  SystemKeychainItemOperations system;
};

TEST(AccountSessionStore, KeychainItemsCompareAndSwapAndKeepTheirSecrets) {
  // A home of its own: other tests of this process may have left a session in theirs.
  testing::TempDir home;
  // Declared after `home`, so it is destroyed before the directory is.
  testing::ScopedEnv ownHome{"HOME", home.path().string()};
  AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                            AccountSessionStore::Mode::keychain());
  EXPECT_EQ(store.readSession().value(), std::nullopt);
  // The first argument is what the caller believes is stored, nullopt meaning nothing. A wrong
  // belief gives false, not an error, and leaves the item alone, as the next two lines show.
  EXPECT_EQ(store.replaceSession(std::nullopt, session("a")), true);
  EXPECT_EQ(store.replaceSession(std::nullopt, session("b")), false);
  EXPECT_EQ(store.readSession().value(), session("a"));
  EXPECT_EQ(store.replaceSession(session("a"), session("b")), true);
  // "b" is stored by now, so deleting on the strength of the outdated "a" does nothing.
  EXPECT_EQ(store.deleteSession(session("a")), false);
  EXPECT_EQ(store.deleteSession(session("b")), true);
  EXPECT_EQ(store.readSession().value(), std::nullopt);
  // The item is an owner-only file; the lock folder is the Authentication folder.
  ASSERT_TRUE(store.writeSession(session("c")));
  const fs::path items = fs::path(std::getenv("HOME")) / "Library/Keychains/Velmora";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(items)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // One file for "c": the sessions deleted before it and the replacements left none behind.
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(fs::is_directory(fs::path(AccountSessionStore::defaultLocalAdHocFileURL()).parent_path()));

  // Invalid sessions are refused before anything changes; the text never shows a token.
  auto half = session("d");
  // Leaves a refresh token without its expiry; the two have to come together.
  half.refreshExpiresAt.reset();
  EXPECT_EQ(sessionErrorOf(store.writeSession(half)), SessionError::Kind::invalidSessionData);
  auto empty = session("d");
  empty.accessToken.clear();
  // The expected session is the right one here, so the refusal is due to the new session's empty
  // token. "c" has to survive it.
  EXPECT_EQ(sessionErrorOf(store.replaceSession(session("c"), empty)), SessionError::Kind::invalidSessionData);
  EXPECT_EQ(store.readSession().value(), session("c"));
  const std::string text = session("secret-token").description();
  for (const char* secret : {"secret-token", "rt-secret-token", "grant-1"}) EXPECT_EQ(text.find(secret), std::string::npos);
  // The position found must equal the length of the text expected in front of it. An absent
  // refresh token shows as nil, while the access token shows as redacted even when empty.
  EXPECT_EQ(StoredAccountSession{}.description().find("refreshToken: nil"), std::string("StoredAccountSession(accessToken: [redacted], expiresAt: , ").size());
}

TEST(AccountSessionStore, ASignOutOfAnotherProgramsItemLeavesTheMarker) {
  const auto keychain = std::make_shared<OwnedByAnotherProgram>();
  AccountSessionStore store("svc", "acc", AccountSessionStore::Mode::keychain(), keychain);
  ASSERT_TRUE(store.writeSession(session("a")));
  // The item cannot be deleted, yet the sign-out succeeds: its contents are overwritten with the
  // marker instead.
  ASSERT_TRUE(store.deleteSessionForExplicitUserAction());
  EXPECT_EQ(keychain->system.readData({"svc", "acc"}).data, AccountSessionStore::signedOutKeychainMarker);
  EXPECT_EQ(store.readSession().value(), std::nullopt);
  // The marker matches no session, so the old one can no longer be deleted by comparison.
  EXPECT_EQ(store.deleteSession(session("a")), false);
  EXPECT_EQ(store.replaceSession(std::nullopt, session("b")), true);  // the marker counts as nothing
  // The explicit deletion compares as well: "a" is outdated and gives false, "b" is the stored one
  // and gives true.
  EXPECT_EQ(store.deleteSessionForExplicitUserAction(session("a")), false);
  EXPECT_EQ(store.deleteSessionForExplicitUserAction(session("b")), true);
  EXPECT_EQ(store.readSession().value(), std::nullopt);
}

TEST(AccountSessionStore, TheEarlierBuildsFileIsOnlyReadAndRemoved) {
  testing::TempDir home;
  const fs::path file = home.path() / "Velmora/Authentication/debug-account-session.json";
  AccountSessionStore store("s", "a", AccountSessionStore::Mode::fileSystem(file));
  EXPECT_TRUE(store.deleteSession());  // no folder: nothing to delete, nothing created
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_EQ(store.readSession().value(), std::nullopt);
  fs::create_directories(file.parent_path());
  testing::writeFile(file, R"({"accessToken":"t","expiresAt":"2030-01-01T00:00:00Z"})");
  const auto read = store.readSession();
  ASSERT_TRUE(read && *read);
  // A file without an origin reads as the empty string, and isBound must not take that as a match
  // for an empty origin.
  EXPECT_EQ((*read)->serverOrigin, "");
  EXPECT_FALSE((*read)->isBound(""));
  // Writing is refused in this mode even though the session is valid and the folder exists; the
  // file keeps its exact bytes.
  EXPECT_EQ(sessionErrorOf(store.writeSession(session())), SessionError::Kind::unsafeFilePath);
  EXPECT_EQ(testing::readFile(file), R"({"accessToken":"t","expiresAt":"2030-01-01T00:00:00Z"})");

  testing::writeFile(file, R"({"accessToken":"t","expiresAt":"x","refreshExpiresAt":"y"})");
  EXPECT_EQ(sessionErrorOf(store.readSession()), SessionError::Kind::invalidSessionData);
  testing::writeFile(file, std::string(65'537, ' '));
  EXPECT_EQ(sessionErrorOf(store.readSession()), SessionError::Kind::invalidSessionData);
  fs::remove(file);
  testing::TempDir elsewhere;
  // The link's target holds a perfectly good session, so the errors below are about the link and
  // not the contents.
  testing::writeFile(elsewhere.path() / "s.json", session().encodedJSON());
  fs::create_symlink(elsewhere.path() / "s.json", file);
  EXPECT_EQ(sessionErrorOf(store.readSession()), SessionError::Kind::unsafeFilePath);
  EXPECT_EQ(sessionErrorOf(store.deleteSession(session())), SessionError::Kind::unsafeFilePath);
  EXPECT_TRUE(fs::is_symlink(file));
  // The link goes first, so that the next write makes a regular file here and not one in the other
  // directory.
  fs::remove(file);
  testing::writeFile(file, session().encodedJSON());
  EXPECT_EQ(store.deleteSession(session("other")), false);
  EXPECT_EQ(store.deleteSession(session()), true);
  EXPECT_FALSE(fs::exists(file));
}

TEST(AccountSessionStore, MemoryCopiesShareOneHolder) {
  AccountSessionStore first("s", "a", AccountSessionStore::Mode::inMemory());
  // The copy is made before anything is written, so it can see the session only through shared
  // storage.
  AccountSessionStore copy = first;
  ASSERT_TRUE(first.writeSession(session()));
  EXPECT_EQ(copy.readSession().value(), session());
}

StoredAccountRegistrationContinuation continuation() {
  return {"https://accounts.example",
          "new@example.com",
          "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4",
          "velmora_registration_continuation_" + std::string(64, 'a'),
          "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f",
          "2030-01-01T00:00:00.250Z"};
}

TEST(AccountRegistrationContinuationStore, OnlyValidContinuationsAndOnlyByCompareAndSwap) {
  using Error = AccountRegistrationContinuationStoreError;
  EXPECT_TRUE(continuation().isValid());
  // Each change breaks one rule: an upper-case letter in the address, a space before it, a path
  // after the origin, an expiry that is no timestamp, and an upper-case letter in the secret.
  for (const auto& change : std::vector<std::function<void(StoredAccountRegistrationContinuation&)>>{
           [](auto& c) { c.email = "New@example.com"; },
           [](auto& c) { c.email = " new@example.com"; },
           [](auto& c) { c.serverOrigin = "https://accounts.example/v1"; },
           [](auto& c) { c.expiresAt = "soon"; },
           [](auto& c) { c.continuationSecret.back() = 'A'; }}) {
    auto changed = continuation();
    change(changed);
    EXPECT_FALSE(changed.isValid()) << changed.description();
  }
  // Valid like the original but without the fraction of a second. It serves below as the
  // continuation that does not match the stored one.
  auto plain = continuation();
  plain.expiresAt = "2030-01-01T00:00:00Z";
  EXPECT_TRUE(plain.isValid());
  const auto expiry = *parseAccountTimestamp(continuation().expiresAt);
  // The expiry instant itself already counts as expired; one millisecond earlier does not.
  EXPECT_TRUE(continuation().isExpired(expiry));
  EXPECT_FALSE(continuation().isExpired(expiry - std::chrono::milliseconds(1)));
  EXPECT_EQ(continuation().description().find("new@example.com"), std::string::npos);

  AccountRegistrationContinuationStore store(AccountRegistrationContinuationStore::defaultService,
                                             AccountRegistrationContinuationStore::defaultAccount,
                                             AccountRegistrationContinuationStore::Mode::keychain);
  auto invalid = continuation();
  invalid.email = "New@example.com";
  // The store is empty and nullopt is the right expectation, so the refusal can come only from the
  // data.
  const auto refused = store.replaceContinuation(std::nullopt, invalid);
  EXPECT_EQ(refused.error(), AccountRegistrationContinuationStoreFailure(Error::invalidContinuationData()));
  EXPECT_EQ(store.replaceContinuation(std::nullopt, continuation()), true);
  EXPECT_EQ(store.replaceContinuation(std::nullopt, plain), false);
  EXPECT_EQ(store.readContinuation().value(), continuation());
  EXPECT_EQ(store.deleteContinuation(plain), false);
  EXPECT_EQ(store.deleteContinuation(continuation()), true);
  EXPECT_EQ(store.deleteContinuation(continuation()), false);

  // An item too large to be a continuation is never read; the explicit removal still clears it.
  SystemKeychainItemOperations items;
  // Written beneath the store, which would itself refuse such contents.
  ASSERT_EQ(items.addItem({AccountRegistrationContinuationStore::defaultService,
                           AccountRegistrationContinuationStore::defaultAccount},
                          {std::string(8193, 'x'), true}),
            KeychainStatus::success);
  EXPECT_EQ(store.readContinuation().error(), AccountRegistrationContinuationStoreFailure(Error::invalidContinuationData()));
  // Works without understanding the item, which gives a way out when reading fails and a
  // comparison is impossible.
  EXPECT_TRUE(store.deleteContinuationForExplicitUserAction());
  EXPECT_EQ(store.readContinuation().value(), std::nullopt);
}

TEST(AccountDeviceIdentity, TheStoredIdentifierAndTheEnginesIdentity) {
  testing::TempDir dir;
  const auto defaults = std::make_shared<UserDefaults>(dir.path() / "defaults.json");
  AccountDeviceIdentityStore store(defaults);
  defaults->set(AccountDeviceIdentityStore::defaultKey, "0B8C1F2E-6A3D-4C5B-9E7F-1A2B3C4D5E6F\n");
  // The identifier is trimmed and put in lower case on the way out; the next line shows that the
  // stored text is not rewritten.
  EXPECT_EQ(store.currentDeviceID(), "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f");
  EXPECT_EQ(*storedText(*defaults, AccountDeviceIdentityStore::defaultKey), "0B8C1F2E-6A3D-4C5B-9E7F-1A2B3C4D5E6F\n");
  // An invalid identifier is dropped silently and the earlier one stays.
  store.writeDeviceID("not an id");
  EXPECT_EQ(store.storedDeviceID(), "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f");
  EXPECT_EQ(store.reconcileWithPersistedIdentityDeviceID("0b8c1f2e-6a3d-4c5b-9e7f-1A2B3C4D5E6F"),
            "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f");
  EXPECT_EQ(store.reconcileWithPersistedIdentityDeviceID(std::nullopt), std::nullopt);
  // When the persisted identity names another device, that identifier wins: it is returned and
  // also replaces the stored one.
  EXPECT_EQ(store.reconcileWithPersistedIdentityDeviceID("11111111-2222-4333-8444-555555555555"),
            "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(store.storedDeviceID(), "11111111-2222-4333-8444-555555555555");

  defaults->set(AccountDeviceIdentityStore::defaultKey, "garbage");
  EXPECT_EQ(store.storedDeviceID(), std::nullopt);
  // An unreadable value counts as none, so a new identifier is made, already in normal form, and
  // kept for the next call.
  const std::string created = store.currentDeviceID();
  EXPECT_TRUE(AccountDeviceIdentityStore::normalizedDeviceID(created) == created);
  EXPECT_EQ(store.currentDeviceID(), created);
  // Two first calls at once make one identifier.
  defaults->remove(AccountDeviceIdentityStore::defaultKey);
  // Each thread writes its own string and both are joined before the comparison, so the test
  // itself has no race.
  std::string a, b;
  std::thread first([&] { a = store.currentDeviceID(); });
  std::thread second([&] { b = store.currentDeviceID(); });
  first.join();
  second.join();
  EXPECT_EQ(a, b);

  // The engine's device state: present only as a safe owner-only "device.toml".
  const fs::path state = dir.path() / "AccountCloneTransfer";
  const DescriptorAccountDeviceLocalStateInspector inspector(state);
  // A missing directory means no identity, and asking must not create it.
  EXPECT_EQ(inspector.hasPersistedIdentity(), false);
  EXPECT_FALSE(fs::exists(state));
  fs::create_directory(state);
  ::chmod(state.c_str(), 0755);
  // The directory exists without the file: still no identity, but looking has tightened its mode
  // from 0755 to owner-only.
  EXPECT_EQ(inspector.hasPersistedIdentity(), false);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  testing::writeFile(state / "device.toml", "id = 1\n");
  EXPECT_EQ(inspector.hasPersistedIdentity(), true);
  // A second name for the same file makes it unsafe. The answer is then an error and not false, so
  // it cannot be mistaken for a device without an identity.
  fs::create_hard_link(state / "device.toml", dir.path() / "second-link");
  EXPECT_EQ(inspector.hasPersistedIdentity().error(), PrivateLocalStateError::unsafePath());
}

TEST(AccountDeviceIdentity, ThePublicIdentityHoldsOnlyItsOwnPairingCode) {
  const std::string id = "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f";
  const std::string encryption = "age1example";
  const std::string signing(64, 'd');
  const auto transfer = AccountDeviceTransferIdentity::make(encryption, signing,
                                                            AccountDeviceTransferIdentity::fingerprint(encryption),
                                                            AccountDeviceTransferIdentity::fingerprint(signing));
  ASSERT_TRUE(transfer);
  // The code is worked out from the identifier and the transfer keys, so the same inputs must give
  // the code that `make` checks.
  const std::string code = *AccountDevicePairingCode::expected(id, *transfer);
  EXPECT_FALSE(AccountDeviceLocalPublicIdentity::make(id, std::string(64, 'c'), *transfer, "ABCD-EFGH"));
  const auto identity = AccountDeviceLocalPublicIdentity::make(id, std::string(64, 'c'), *transfer, code);
  ASSERT_TRUE(identity);
  // The service's echo must carry exactly these keys.
  AccountDevice echoed{.id = id, .displayName = "Mac", .platform = "macos",
                       .requestSigningPublicKey = std::string(64, 'c'),
                       .transferEncryptionPublicKey = encryption, .transferSigningPublicKey = signing,
                       .transferEncryptionFingerprint = transfer->fingerprints.encryption,
                       .transferSigningFingerprint = transfer->fingerprints.signing};
  EXPECT_TRUE(identity->matchesRegistrationResponse(echoed));
  echoed.transferEncryptionPublicKey = "age1other";
  // The fingerprint is changed along with the key so that the echo agrees with itself. The
  // mismatch can then be found only by comparing with this Mac's own key.
  echoed.transferEncryptionFingerprint = AccountDeviceTransferIdentity::fingerprint("age1other");
  EXPECT_FALSE(identity->matchesRegistrationResponse(echoed));
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

TEST(LoginProbeCredentialStore, OnePasswordPerTrimmedAccountAndEarlierItemsStillRead) {
  testing::TempDir home;
  // A password saved by an earlier version: its own owner-only file under the same names.
  const fs::path earlier = home.path() / "Library/Keychains/Velmora" /
                           text::base64url_encode(LoginProbeCredentialStore::defaultService) /
                           text::base64url_encode("entry-1");
  // The service name gives the folder and the account name the file, both encoded so that they fit
  // as single path components.
  fs::create_directories(earlier.parent_path());
  testing::writeFile(earlier, "saved before");
  ::chmod(earlier.c_str(), 0600);
  LoginProbeCredentialStore store(LoginProbeCredentialStore::defaultService, LoginProbeCredentialStore::Mode::keychain,
                                  home.path().string());
  // The file holds the bare password text, which the store has to go on accepting as it stands.
  EXPECT_EQ(store.readPassword("entry-1").value(), "saved before");
  EXPECT_EQ(store.readPassword("  entry-1\n").value(), "saved before");
  EXPECT_EQ(store.readPassword("entry-2").value(), std::nullopt);
  // The account name is trimmed, so " entry-2 " and "entry-2" are one entry, while a password of
  // three spaces is kept whole.
  ASSERT_TRUE(store.writePassword("   ", " entry-2 "));  // a password is never trimmed
  EXPECT_EQ(store.readPassword("entry-2").value(), "   ");
  ASSERT_TRUE(store.writePassword("", "entry-2"));  // an empty one deletes
  EXPECT_EQ(store.readPassword("entry-2").value(), std::nullopt);
  // The entry is already gone; deleting it again is a success.
  ASSERT_TRUE(store.deletePassword("entry-2"));
  ASSERT_TRUE(store.writePassword("x", "  "));  // no account: nothing happens
  EXPECT_EQ(store.readPassword(" ").value(), std::nullopt);
  // These two bytes cannot occur in UTF-8, so the contents are no text and must give an error
  // rather than a damaged password.
  testing::writeFile(earlier, std::string("\xFF\xFE", 2));
  EXPECT_EQ(store.readPassword("entry-1").error(), LoginProbeCredentialStoreError::invalidPasswordData());
  fs::remove(earlier);
  // The link leads to an existing file, so following it would return that file's contents. The
  // store reports a failed operation instead, not a missing password.
  fs::create_symlink("/etc/passwd", earlier);
  EXPECT_EQ(store.readPassword("entry-1").error().description(), "Keychain credential operation failed with status -25291.");
}

}  // namespace
}  // namespace velmora::mac
