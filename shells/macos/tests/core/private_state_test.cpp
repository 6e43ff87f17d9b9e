// The private state under the account features: owner-only directories with their leases, the
// account authority lock, and the device proof records. Real files in the test's own home; other
// users' files by chown 65534; another process holding a lock through flock(1).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "private_state/account_authority_lock.hpp"
#include "private_state/device_proof_records.hpp"
#include "private_state/private_local_state.hpp"
#include "support/decoding.hpp"
#include "support/mac_test_support.hpp"
#include "support/proof_verifier.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Lease = PrivateLocalStateDirectory::Lease;

// Uses lstat, so a link would report its own mode and not its target's. The 07777 mask drops the
// file type bits but keeps setuid, setgid and sticky, so comparing with 0700u also catches a stray
// special bit. If lstat fails, the expectation records it and the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `body` in the directory's lease and gives its result (or the directory's error).
template <class Body>
auto inLease(const PrivateLocalStateDirectory& directory, Body body) {
  // `true` asks for the directory to be created when absent. The result has two layers: the outer
  // one carries the error, the inner optional is empty when the body did not run. Callers
  // therefore test `made && *made` before reading `**made`.
  return directory.withExclusiveAccess(true, body);
}

// Holds an exclusive flock on `path` from another process until the scope ends.
class ForeignLockHolder {
 public:
  // The first argument after a `sh -c` script becomes $0, which is how the path arrives without
  // quoting trouble. Descriptor 9 survives the exec, so the sleep process goes on holding the lock
  // until it ends. Opening for reading with `<` is enough for flock and works on a directory, but
  // the path must already exist.
  explicit ForeignLockHolder(const fs::path& path)
      : child_("/bin/sh", {"sh", "-c", "exec 9<\"$0\"; flock -x 9; echo locked; exec sleep 60", path.string()}, {}) {}

 private:
  testing::ChildProcess child_;
};

TEST(PrivateLocalStateDirectory, RefusesUnsafeRootsBeforeOpeningAnything) {
  testing::TempDir dir;
  // Plain strings keep the dots and doubled slashes exactly as written. The last one passes its
  // length, 4, so that the NUL stays inside the text; without it the string would stop at "/a".
  for (const std::string& root : {std::string(""), std::string("relative/dir"), std::string("/"),
                                 dir.path().string() + "/a/../b", dir.path().string() + "/./b",
                                 dir.path().string() + "//b", dir.path().string() + std::string("/a\0b", 4)}) {
    // Creation is allowed here, so a refusal cannot be explained by the directory merely being
    // absent.
    const auto opened = PrivateLocalStateDirectory(root).openRoot(true);
    ASSERT_FALSE(opened) << root;
    EXPECT_EQ(opened.error(), PrivateLocalStateError::unsafePath()) << root;
  }
  // The three roots with "..", "." and "//" all come down to this path, so its absence shows that
  // none was tidied up and then created.
  EXPECT_FALSE(fs::exists(dir.path() / "b"));

  // A link or a file on the way, or at the end.
  fs::create_directories(dir.path() / "real/inner");
  // The link leads to a real directory with a real "inner" below it. Following it would succeed,
  // so the error must come from the link itself.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  testing::writeFile(dir.path() / "file", "x");
  // A link in the middle of the path, a link as its last part, and a regular file where a parent
  // directory is needed all give the same error.
  for (const fs::path& root : {dir.path() / "link/inner", dir.path() / "link", dir.path() / "file/below"}) {
    const auto opened = PrivateLocalStateDirectory(root).openRoot(true);
    ASSERT_FALSE(opened) << root;
    EXPECT_EQ(opened.error(), PrivateLocalStateError::unsafePath()) << root;
  }
}

TEST(PrivateLocalStateDirectory, CreatesWhenAskedAndOwnsTheFinalDirectory) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "one/two/three";
  bool ran = false;
  // With `false`, a missing directory is no error: the call succeeds with an empty optional, the
  // body is skipped and not even the first parent is made.
  const auto absent = PrivateLocalStateDirectory(root).withExclusiveAccess(
      false, [&](Lease&) -> PrivateLocalStateResult<int> {
        ran = true;
        return 1;
      });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(dir.path() / "one"));
  const auto made = inLease(PrivateLocalStateDirectory(root), [](Lease&) -> PrivateLocalStateResult<int> { return 7; });
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(**made, 7);
  // Parents made on the way get the same owner-only mode as the last directory.
  for (const fs::path& created : {dir.path() / "one", dir.path() / "one/two", root}) EXPECT_EQ(modeOf(created), 0700u);

  ::chmod(root.c_str(), 0755);
  // A directory of our own that has become 0755 is repaired on opening, even when creation was not
  // asked for.
  ASSERT_TRUE(PrivateLocalStateDirectory(root).openRoot(false));
  EXPECT_EQ(modeOf(root), 0700u);
  // Giving a directory away needs root, so other users skip this part. Root could still open the
  // directory, hence the refusal has to come from comparing the owner; a wrong owner is not
  // repaired as a loose mode is.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    EXPECT_EQ(PrivateLocalStateDirectory(root).openRoot(false).error(), PrivateLocalStateError::unsafePath());
  }
}

TEST(PrivateLocalStateDirectory, LeavesAreSafeOwnerOnlyFiles) {
  testing::TempDir dir;
  const PrivateLocalStateDirectory directory(dir.path() / "state");
  const fs::path leaf = dir.path() / "state/leaf";
  const auto result = inLease(directory, [&](Lease& lease) -> PrivateLocalStateResult<bool> {
    // A leaf name must be a single plain path component. "a\0b" is given with length 3 so that the
    // NUL is part of the name.
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("a\0b", 3)}) {
      EXPECT_EQ(lease.read(name, 10).error(), PrivateLocalStateError::unsafePath());
      EXPECT_EQ(lease.replace(name, "x", 10).error(), PrivateLocalStateError::unsafePath());
    }
    // A missing leaf is a successful read of nothing, so callers can tell it from a failure.
    EXPECT_EQ(lease.read("leaf", 10).value(), std::nullopt);
    // The leaf is still missing here, yet the answer is an error and not nullopt: a limit of 0 is
    // refused whatever the directory holds.
    EXPECT_EQ(lease.read("leaf", 0).error(), PrivateLocalStateError::invalidData());
    EXPECT_EQ(lease.replace("leaf", "", 10).error(), PrivateLocalStateError::invalidData());
    // The limit is inclusive: ten bytes fail against 9 and pass against 10 on the next line.
    EXPECT_EQ(lease.replace("leaf", "0123456789", 9).error(), PrivateLocalStateError::invalidData());
    EXPECT_TRUE(lease.replace("leaf", "0123456789", 10));
    EXPECT_EQ(modeOf(leaf), 0600u);
    // The limit given to a read is independent of the one used for writing. Ten stored bytes
    // against 9 give an error, not the first nine bytes.
    EXPECT_EQ(lease.read("leaf", 9).error(), PrivateLocalStateError::invalidData());
    ::chmod(leaf.c_str(), 0644);
    EXPECT_EQ(lease.read("leaf", 10).value(), "0123456789");
    EXPECT_EQ(modeOf(leaf), 0600u);  // opening tightens it
    // Three bytes over ten: reading back exactly "new" shows that nothing of the longer text
    // remains.
    EXPECT_TRUE(lease.replace("leaf", "new", 10));
    EXPECT_EQ(lease.read("leaf", 10).value(), "new");
    EXPECT_TRUE(lease.remove("leaf"));
    EXPECT_TRUE(lease.remove("leaf"));  // missing: nothing to do
    EXPECT_FALSE(fs::exists(leaf));
    return true;
  });
  // `*result` is the optional, so this also proves that the body, with all its expectations,
  // really ran.
  ASSERT_TRUE(result && *result);
  // No temporary leaf is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path() / "state")) ADD_FAILURE() << entry.path();
}

TEST(PrivateLocalStateDirectory, UnsafeLeavesAreNeitherReadNorChanged) {
  testing::TempDir dir;
  const fs::path state = dir.path() / "state";
  const PrivateLocalStateDirectory directory(state);
  // The directory is made in advance because each case puts its leaf in place before the lease is
  // taken.
  ASSERT_TRUE(directory.openRoot(true));
  testing::writeFile(dir.path() / "outside", "secret");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  // A hard link shares its file with "outside", so writing through the leaf would change that file
  // too. The symbolic link reaches the same file by name.
  std::vector<Case> cases{
      {"hard link", [&](const fs::path& leaf) { fs::create_hard_link(dir.path() / "outside", leaf); }},
      {"symbolic link", [&](const fs::path& leaf) { fs::create_symlink(dir.path() / "outside", leaf); }},
      {"directory", [](const fs::path& leaf) { fs::create_directory(leaf); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's file", [](const fs::path& leaf) {
                       testing::writeFile(leaf, "theirs");
                       ASSERT_EQ(::chown(leaf.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    const fs::path leaf = state / "leaf";
    // Each case leaves its leaf behind, as the checks below demand, so the next one has to clear
    // it. remove_all takes away a link without touching its target, and a missing path is no
    // error.
    fs::remove_all(leaf);
    c.arrange(leaf);
    const auto checked = inLease(directory, [](Lease& lease) -> PrivateLocalStateResult<bool> {
      EXPECT_EQ(lease.read("leaf", 100).error(), PrivateLocalStateError::unsafePath());
      EXPECT_EQ(lease.replace("leaf", "x", 100).error(), PrivateLocalStateError::unsafePath());
      EXPECT_EQ(lease.remove("leaf").error(), PrivateLocalStateError::unsafePath());
      return true;
    });
    // An unsafe leaf fails the single operation, not the lease: the directory itself is fine and
    // the body runs to its end.
    EXPECT_TRUE(checked) << c.name;
    // symlink_status looks at the leaf itself. A plain exists would follow the symbolic link and
    // answer for "outside".
    EXPECT_TRUE(fs::exists(fs::symlink_status(leaf))) << c.name;
    // Unchanged contents show that neither the replacement nor the removal reached through a link.
    EXPECT_EQ(testing::readFile(dir.path() / "outside"), "secret") << c.name;
  }
}

TEST(PrivateLocalStateDirectory, WaitsForAnotherProcessWithinItsLimit) {
  testing::TempDir dir;
  const fs::path state = dir.path() / "state";
  // The directory must exist before the holder starts, since the shell opens it and does not
  // create it.
  ASSERT_TRUE(PrivateLocalStateDirectory(state).openRoot(true));
  {
    ForeignLockHolder holder(state);
    const auto started = std::chrono::steady_clock::now();
    const auto timedOut = PrivateLocalStateDirectory(state, std::chrono::milliseconds(300))
                              .withExclusiveAccess(false, [](Lease&) -> PrivateLocalStateResult<int> { return 1; });
    // Checks a lower bound, which shows that the call really waited. An upper bound would depend
    // on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error(), PrivateLocalStateError::system("lock private state directory", ETIMEDOUT));
    // The wording and the number 110 are those Linux gives for ETIMEDOUT, so this text is tied to
    // that system.
    EXPECT_EQ(timedOut.error().description(),
              "Private local state operation failed. lock private state directory failed: Connection timed out "
              "(errno 110).");
  }
  // The holder is gone: the lock is free at once.
  EXPECT_TRUE(PrivateLocalStateDirectory(state, std::chrono::milliseconds(300))
                  .withExclusiveAccess(false, [](Lease&) -> PrivateLocalStateResult<int> { return 1; }));
}

// Errors of a body under the authority lock.
using LockedResult = std::expected<int, std::variant<PrivateLocalStateError, AccountAuthorityLockError, std::string>>;

// The depth goes 0, 1, 2, 1, 0. The inner body ends with an error on purpose, to show that the
// count is restored on that path as well as on success.
TEST(AccountAuthorityLock, ReentersOnOneThreadAndRestoresItsDepth) {
  const auto outer = AccountAuthorityLock::withExclusiveAccess([]() -> LockedResult {
    EXPECT_EQ(AccountAuthorityLock::depth(), 1);
    // A nested call must not wait for the lock its own thread already holds; taking it afresh
    // through another open descriptor would block on itself.
    const auto inner = AccountAuthorityLock::withExclusiveAccess([]() -> LockedResult {
      EXPECT_EQ(AccountAuthorityLock::depth(), 2);
      return std::unexpected(std::string("inner failed"));
    });
    EXPECT_EQ(inner.error(), (LockedResult::error_type(std::string("inner failed"))));
    EXPECT_EQ(AccountAuthorityLock::depth(), 1);
    return 5;
  });
  // The inner failure stays with the inner result; the outer body decides its own outcome.
  EXPECT_EQ(outer, 5);
  EXPECT_EQ(AccountAuthorityLock::depth(), 0);
  EXPECT_EQ(modeOf(AccountAuthorityLock::directory().rootPath()), 0700u);
  // The lock is held on the directory itself, so using it leaves no lock file behind.
  EXPECT_TRUE(fs::is_empty(AccountAuthorityLock::directory().rootPath()));
}

TEST(AccountAuthorityLock, ExcludesOtherThreadsAndProcesses) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        const auto ran = AccountAuthorityLock::withExclusiveAccess([&]() -> LockedResult {
          // `++inside` counts the bodies running now, this one included. Under exclusion it goes
          // from 0 to 1 and back; a second body at the same time would see 2 and raise `most`.
          most = std::max(most.load(), ++inside);
          // Keeps each body open for a moment, so that overlapping threads would have a real
          // chance to meet.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --inside;
          return 0;
        });
        EXPECT_TRUE(ran);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most, 1);

  // Held by pointer so that the test can end the other process midway, while the waiting thread is
  // still alive.
  auto holder = std::make_unique<ForeignLockHolder>(AccountAuthorityLock::directory().rootPath());
  std::atomic<bool> entered{false};
  std::thread waiting([&] {
    EXPECT_TRUE(AccountAuthorityLock::withExclusiveAccess([&]() -> LockedResult {
      entered = true;
      return 0;
    }));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(entered);
  // The holder has to go before the join: the thread being joined is itself waiting for that lock.
  holder.reset();
  waiting.join();
  EXPECT_TRUE(entered);
}

TEST(AccountAuthorityLock, AnUnsafeDirectoryRunsNoBody) {
  const fs::path authority = AccountAuthorityLock::directory().rootPath();
  testing::TempDir elsewhere;
  fs::create_directories(authority.parent_path());
  // Frees the name for the link. The parents are created first because no earlier test need have
  // used the lock.
  fs::remove_all(authority);
  fs::create_directory_symlink(elsewhere.path(), authority);
  bool ran = false;
  const auto refused = AccountAuthorityLock::withExclusiveAccess([&]() -> LockedResult {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(refused);
  // The directory's error arrives inside the body's own error type, which is why LockedResult
  // lists PrivateLocalStateError among its alternatives.
  EXPECT_EQ(refused.error(), LockedResult::error_type(PrivateLocalStateError::unsafePath()));
  EXPECT_FALSE(ran);
  EXPECT_EQ(AccountAuthorityLock::depth(), 0);
  // This path is shared by every user of the lock in the process, so the link must not outlive the
  // test. Only the link is removed, not the directory it leads to.
  fs::remove(authority);
}

const std::string kID = "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f";
// These three have the exact accepted lengths, in lower case. The tests below go one character
// off, such as 63 and 65 for the nonce or 127 for the signature.
const std::string kNonce(64, 'a');
const std::string kSignature(128, 'b');
const std::string kKey(64, 'c');

TEST(DeviceProofRecords, ValidityOfEachField) {
  // The defaults are valid, so each call can spoil one field and the result speaks for that field
  // alone.
  const auto proof = [](std::string id, std::string timestamp, std::string nonce = kNonce,
                        std::string signature = kSignature) {
    return AccountDeviceRequestProof{id, timestamp, nonce, signature}.isValid();
  };
  EXPECT_TRUE(proof(kID, "2025-03-01T09:30:00Z"));
  EXPECT_TRUE(proof(kID, "2025-03-01T11:30:00+02:00"));
  EXPECT_TRUE(proof(kID, "2025-03-01T09:30:00.660038144Z"));  // the engine's nanoseconds
  std::string upper = kID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // In order: an upper-case identifier, a trailing space, a fraction point with no digits, a
  // leading space, a digit from outside ASCII, and a text far longer than a timestamp.
  for (const auto& [id, timestamp] : std::vector<std::pair<std::string, std::string>>{
           {upper, "2025-03-01T09:30:00Z"},
           {kID + " ", "2025-03-01T09:30:00Z"},
           {kID, "2025-03-01T09:30:00.Z"},
           {kID, " 2025-03-01T09:30:00Z"},
           {kID, "2025-03-01T09:30:0\xD9\xA1Z"},
           {kID, "2025-03-01T09:30:00" + std::string(60, 'Z')}})
    EXPECT_FALSE(proof(id, timestamp)) << id << timestamp;
  EXPECT_FALSE(proof(kID, "2025-03-01T09:30:00Z", std::string(63, 'a')));
  EXPECT_FALSE(proof(kID, "2025-03-01T09:30:00Z", std::string(65, 'a')));
  EXPECT_FALSE(proof(kID, "2025-03-01T09:30:00Z", "A" + std::string(63, 'a')));
  EXPECT_FALSE(proof(kID, "2025-03-01T09:30:00Z", kNonce, std::string(127, 'b')));

  std::string flags;
  // 160 flags make 320 scalars and 1,280 bytes, and the claim is still valid. One more flag below
  // is refused, so the limit counts characters as a reader sees them.
  for (int i = 0; i < 160; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag, two scalars
  AccountRegistrationDeviceClaim claim{kID, flags, "macOS", std::nullopt, std::nullopt, kKey, "2025-03-01T09:30:00Z",
                                       kNonce, kSignature};
  EXPECT_TRUE(claim.isValid());
  // One character too many, a trailing space, a tab, and an invisible character at the end.
  for (const std::string& name : {flags + "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", std::string("Mac "), std::string("M\tac"),
                                 std::string("Mac\xE2\x80\x8E")}) {
    auto changed = claim;
    changed.displayName = name;
    EXPECT_FALSE(changed.isValid()) << name;
  }
  // A missing version is written as nullopt; an empty string does not stand for it.
  auto emptyVersion = claim;
  emptyVersion.appVersion = "";
  EXPECT_FALSE(emptyVersion.isValid());

  using State = AccountDeviceRequestKeyRotationState;
  // While the flag is true, the third value must be a key different from the last one; while it is
  // false, there must be no such key.
  EXPECT_TRUE((State{kID, true, std::string(64, 'd'), kKey}.isValid()));
  EXPECT_FALSE((State{kID, true, kKey, kKey}.isValid()));
  EXPECT_FALSE((State{kID, false, std::string(64, 'd'), kKey}.isValid()));
  EXPECT_TRUE((State{kID, false, std::nullopt, kKey}.isValid()));
}

TEST(DeviceProofRecords, SignedBytesAndTextsKeepSecretsOut) {
  // The very text the engine signs and the service verifies.
  EXPECT_EQ(AccountAuthDeviceSessionRequest::canonicalSignedBytes("d", "i", "n"),
            velmora::testing::proof_verifier::session_text("d", "i", "n"));
  const AccountAuthDeviceSessionRequest request{kID, "2025-03-01T09:30:00Z", kNonce, kSignature};
  EXPECT_EQ(request.description(), "AccountAuthDeviceSessionRequest(deviceID: " + kID +
                                       ", issuedAt: 2025-03-01T09:30:00Z, nonce: [redacted], signature: [redacted])");
  EXPECT_EQ((AccountDeviceRequestKeyRotationRequest{"hunter2-password", kKey, kKey}.description()),
            "AccountDeviceRequestKeyRotationRequest(currentPassword: [redacted], previousRequestSigningPublicKey: "
            "[redacted], newRequestSigningPublicKey: [redacted])");
  // One optional field is sent as null and the other is left out altogether; the claim decodes and
  // is valid all the same.
  const auto claim = decodeDocument(R"({"device_id":")" + kID + R"(","display_name":"Mac","platform":"macOS",)" +
                                        R"("app_version":null,"request_signing_public_key":")" + kKey +
                                        R"(","issued_at":"2025-03-01T09:30:00Z","nonce":")" + kNonce +
                                        R"(","signature":")" + kSignature + R"("})",
                                    AccountRegistrationDeviceClaim::decode);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->appVersion, std::nullopt);
  EXPECT_TRUE(claim->isValid());
  // Canonically equivalent texts are equal: "é" as one scalar or as "e" and a combining accent.
  auto composed = *claim;
  // The two spellings take 5 and 6 bytes, so equality cannot be a plain byte comparison.
  composed.displayName = "Caf\xC3\xA9";
  auto decomposed = *claim;
  decomposed.displayName = "Cafe\xCC\x81";
  EXPECT_EQ(composed, decomposed);
}

}  // namespace
}  // namespace velmora::mac
