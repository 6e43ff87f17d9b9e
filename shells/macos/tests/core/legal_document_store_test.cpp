// The verified legal documents over real files in the test's directory: the shipped pair with its
// manifest, the per-user cache of confirmed revisions, and the hardened file layer below it, with
// links planted, modes widened and bodies swapped the way other software of the user could.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "account/legal_document_store.hpp"
#include "digest/sha256.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using enum AccountLegalDocumentStoreError;
using DocumentKind = AccountLegalDocumentKind;

// The fixture writes these texts and takes its manifest digests from them, so tests follow a
// change here. The CRLF and one-byte cases spell out their own altered copies, which must stay
// different from this text.
const std::string termsBody = "# Terms of Use\n\nUse it kindly.\n";
const std::string privacyBody = "# Privacy Policy\n\nWe keep little.\n";

// Unwraps the factory's result with value(), so input the factory rejects stops the test here
// instead of reaching the store.
AccountLegalDocumentMetadata document(DocumentKind kind, const std::string& version, const std::string& body,
                                      std::string url = "") {
  // An empty url stands for the kind's canonical link. One test passes its own link to check how
  // strict the store is about the final slash.
  if (url.empty()) url = canonicalURL(kind);
  return AccountLegalDocumentMetadata::make(fixedTitle(kind), version, *Url::parse(url), body).value();
}

// Both documents share one version, and the default bodies are the shipped ones.
// pair("2026-08-17") therefore equals what the default fixture ships, and another version or body
// gives a distinct revision.
AccountLegalDocumentsResponse pair(const std::string& version, const std::string& terms = termsBody,
                                   const std::string& privacy = privacyBody) {
  return AccountLegalDocumentsResponse::make(document(DocumentKind::termsOfUse, version, terms),
                                             document(DocumentKind::privacyPolicy, version, privacy))
      .value();
}

// The digest is taken from the body passed in, not from any file, so the entry verifies only while
// the file on disk holds the same bytes. The effective date repeats the version.
nlohmann::json entry(DocumentKind kind, const std::string& version, const std::string& body) {
  return {{"document_kind", rawValue(kind)}, {"title", fixedTitle(kind)},
          {"version", version},              {"effective_date", version},
          {"body_sha256", digest::sha256_hex(body)}, {"file", resourceFile(kind, version)},
          {"canonical_url", canonicalURL(kind)}};
}

// A bundle directory with the shipped pair of `version` and its manifest; the cache in a home of
// the test's own, with a product folder the test can widen.
struct LegalFixture {
  // The members below are built from this one in declaration order, so the directory must come
  // first and the store, which takes both paths, last.
  TempDir dir;
  fs::path bundle = dir.path() / "Resources/Legal";
  fs::path support = dir.path() / "Library/Application Support";
  fs::path cache = support / "Velmora/LegalCache";
  // The store is constructed before the constructor body writes the bundle, and the tests then
  // alter files behind it. They rely on its reading the disk at each call.
  AccountLegalDocumentStore store{bundle, cache};

  explicit LegalFixture(const std::string& version = "2026-08-17") {
    writeFile(bundle / resourceFile(DocumentKind::termsOfUse, version), termsBody);
    writeFile(bundle / resourceFile(DocumentKind::privacyPolicy, version), privacyBody);
    writeManifest({entry(DocumentKind::termsOfUse, version, termsBody),
                   entry(DocumentKind::privacyPolicy, version, privacyBody)});
  }
  // A braced list of entries becomes a JSON array because its elements are objects rather than key
  // and value pairs. Schema 2 is the one the loader takes in these tests; 3 is refused.
  void writeManifest(const nlohmann::json& entries, int schema = 2) const {
    writeFile(bundle / "legal-manifest.json", nlohmann::json{{"schema_version", schema}, {"documents", entries}}.dump());
  }
  // The file name comes from the store's own originKey, so the tests find an origin's record
  // without fixing the form of the key.
  fs::path authority(const std::string& origin) const {
    return cache / "Authorities" / (AccountLegalDocumentStore::originKey(origin) + ".json");
  }
  // A revision lies under kind, version and body digest: ".md" is the body and ".json" its record.
  // The cache folder is terms_of_use with underscores, while the bundle's folder is terms-of-use.
  fs::path revision(DocumentKind kind, const std::string& version, const std::string& body,
                    const char* extension) const {
    return cache / rawValue(kind) / version / (digest::sha256_hex(body) + extension);
  }
};

// Success becomes nullopt, so one comparison covers both results. A call that succeeds where an
// error was expected shows as a mismatch, without error() being read from a result that holds a
// value.
template <class T>
std::optional<AccountLegalDocumentStoreError> errorOf(const AccountLegalStoreResult<T>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

// Directory order is unspecified, hence the sort. Names with a leading dot are listed too, so a
// leftover temporary file makes the comparison fail.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// lstat reports on a link itself rather than its target. The mask drops the file type and keeps
// the permission, set-id and sticky bits, so a comparison with 0400 is exact.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// ---- the file layer ----

TEST(AccountLegalCacheFiles, RevisionFilesAreMadeOnceAndNeverRewritten) {
  LegalFixture f;
  const auto& files = f.store.files();
  // The path is given as separate components below the cache root, with the file name last.
  const AccountLegalCacheFiles::Components path{"terms_of_use", "2026-09-01", "a.md"};
  ASSERT_TRUE(files.createImmutableCacheFile("body\n", path));
  const fs::path file = f.cache / "terms_of_use/2026-09-01/a.md";
  // The file is readable by its owner alone and writable by nobody, and the folders made on the
  // way are 0700. Later reads depend on such modes.
  EXPECT_EQ(modeOf(file), 0400);
  EXPECT_EQ(modeOf(f.cache / "terms_of_use"), 0700);
  // The inode is kept because a temporary file renamed over this one would have the same name and
  // perhaps the same bytes, but another inode.
  struct stat before {};
  ::stat(file.c_str(), &before);

  // Repeating the same bytes counts as success, so a synchronization can be run again. Different
  // bytes under the same name are an integrity failure and leave the first body in place.
  EXPECT_TRUE(files.createImmutableCacheFile("body\n", path));
  EXPECT_EQ(errorOf(files.createImmutableCacheFile("other\n", path)), integrityCheckFailed);
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(file), "body\n");
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"a.md"});

  // An empty body and one of 65,537 bytes, one over 64 KiB, are refused as write failures, while a
  // ".." component is refused as an integrity failure.
  EXPECT_EQ(errorOf(files.createImmutableCacheFile("", path)), cacheWriteFailed);
  EXPECT_EQ(errorOf(files.createImmutableCacheFile(std::string(65'537, 'x'), path)), cacheWriteFailed);
  EXPECT_EQ(errorOf(files.createImmutableCacheFile("x", {"terms_of_use", ".."})), integrityCheckFailed);
  EXPECT_EQ(files.readCacheFile(path, 100).value(), "body\n");
}

TEST(AccountLegalCacheFiles, ReadsRefuseLinksWideModesAndBadSizes) {
  LegalFixture f;
  const auto& files = f.store.files();
  ASSERT_TRUE(files.replaceMutableCacheFile("12345", {"Authorities", "a.json"}));
  const fs::path authorities = f.cache / "Authorities";
  const fs::path file = authorities / "a.json";
  ASSERT_EQ(modeOf(file), 0600);
  // The limit is inclusive: five bytes pass with a limit of 5, and the first case below fails with
  // 4.
  EXPECT_EQ(files.readCacheFile({"Authorities", "a.json"}, 5).value(), "12345");

  // The cases share one fixture and run in order, so each undo must restore exactly what its plant
  // changed, or the next case would fail for the wrong reason.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> undo;
    // Five fits the content "12345", so a case that leaves this default cannot fail on size.
    std::size_t limit = 5;
  };
  // This place is outside the cache but in the same temporary directory, so a rename can reach it.
  // Several cases use it in turn, and each undo must empty it again.
  const fs::path moved = f.dir.path() / "moved";
  const std::vector<Case> cases{
      {"one byte over the limit", [] {}, [] {}, 4},
      {"file 0644", [&] { fs::permissions(file, fs::perms(0644)); }, [&] { fs::permissions(file, fs::perms(0600)); }},
      {"directory 0755", [&] { fs::permissions(authorities, fs::perms(0755)); },
       [&] { fs::permissions(authorities, fs::perms(0700)); }},
      {"cache root 0755", [&] { fs::permissions(f.cache, fs::perms(0755)); },
       [&] { fs::permissions(f.cache, fs::perms(0700)); }},
      {"second hard link", [&] { fs::create_hard_link(file, f.dir.path() / "link"); },
       [&] { fs::remove(f.dir.path() / "link"); }},
      {"file a symbolic link",
       [&] {
         // The moved file keeps its content and its 0600 mode, so the link in its place is the one
         // thing left to refuse.
         fs::rename(file, moved);
         fs::create_symlink(moved, file);
       },
       [&] {
         // fs::remove deletes the link and not its target, which is then moved back.
         fs::remove(file);
         fs::rename(moved, file);
       }},
      {"directory a symbolic link",
       [&] {
         // Here the last component is an ordinary file again and the link is one level up, so
         // checking the file alone would not be enough.
         fs::rename(authorities, moved);
         fs::create_directory_symlink(moved, authorities);
       },
       [&] {
         fs::remove(authorities);
         fs::rename(moved, authorities);
       }},
      {"a FIFO in place of the file",
       [&] {
         // Opening a FIFO that has no writer normally blocks a reader, so this case also shows
         // that the read returns with an error instead of hanging.
         fs::rename(file, moved);
         ::mkfifo(file.c_str(), 0600);
       },
       [&] {
         fs::remove(file);
         fs::rename(moved, file);
       }},
  };
  // The read after undo uses the limit 5 rather than the case's own. It shows that the planted
  // change caused the refusal and that the refused read left the file usable.
  for (const auto& c : cases) {
    c.plant();
    EXPECT_EQ(errorOf(files.readCacheFile({"Authorities", "a.json"}, c.limit)), integrityCheckFailed) << c.name;
    c.undo();
    EXPECT_TRUE(files.readCacheFile({"Authorities", "a.json"}, 5)) << c.name;
  }

  // The product folder is the user's, whatever its mode.
  fs::permissions(f.cache.parent_path(), fs::perms(0755));
  EXPECT_TRUE(files.readCacheFile({"Authorities", "a.json"}, 5));

  // A byte is written first and then cut away, so the empty file still has the mode and link count
  // the layer gave it and fails for its size alone.
  ASSERT_TRUE(files.replaceMutableCacheFile("x", {"Authorities", "empty.json"}));
  ::truncate((authorities / "empty.json").c_str(), 0);
  EXPECT_EQ(errorOf(files.readCacheFile({"Authorities", "empty.json"}, 5)), integrityCheckFailed);
}

TEST(AccountLegalCacheFiles, WritesThroughAPlantedDirectoryLinkFailAndLeaveNoTemporaryFile) {
  LegalFixture f;
  const auto& files = f.store.files();
  // The link's target gets mode 0700, as does the cache root made by hand below, so the failure
  // cannot be put down to a directory that is too open.
  const fs::path elsewhere = f.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  fs::create_directories(f.cache);
  fs::permissions(f.cache, fs::perms(0700));
  fs::create_directory_symlink(elsewhere, f.cache / "terms_of_use");
  // The same planted link is a write failure when writing and an integrity failure when reading.
  // The empty target then shows that nothing was created through it.
  EXPECT_EQ(errorOf(files.createImmutableCacheFile("x", {"terms_of_use", "v", "a.md"})), cacheWriteFailed);
  EXPECT_EQ(errorOf(files.readCacheFile({"terms_of_use", "v", "a.md"}, 10)), integrityCheckFailed);
  EXPECT_TRUE(entries(elsewhere).empty());

  // A directory where the authority file goes: it cannot be removed, nothing is written.
  fs::create_directories(f.cache / "Authorities/a.json");
  // create_directories follows the umask and usually leaves 0755, which this layer refuses, so the
  // mode is narrowed to leave the directory named a.json as the obstacle.
  fs::permissions(f.cache / "Authorities", fs::perms(0700));
  EXPECT_EQ(errorOf(files.replaceMutableCacheFile("new", {"Authorities", "a.json"})), cacheWriteFailed);
  // A temporary file left by the failed replacement would appear in this list.
  EXPECT_EQ(entries(f.cache / "Authorities"), std::vector<std::string>{"a.json"});
  EXPECT_TRUE(fs::is_directory(f.cache / "Authorities/a.json"));
}

TEST(AccountLegalCacheFiles, AnUnreadableAuthorityEntryGivesWayToTheNewFile) {
  LegalFixture f;
  const auto& files = f.store.files();
  const AccountLegalCacheFiles::Components path{"Authorities", "a.json"};
  const fs::path file = f.cache / "Authorities/a.json";
  ASSERT_TRUE(files.replaceMutableCacheFile("old", path));
  const fs::path other = f.dir.path() / "other-name";
  // A second name makes the entry unreadable to this layer, yet it must not block a new record.
  // That the other name still reads "old" shows the content was not overwritten in place.
  fs::create_hard_link(file, other);
  ASSERT_TRUE(files.replaceMutableCacheFile("new", path));
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(readFile(other), "old");
  EXPECT_EQ(fs::hard_link_count(file), 1u);

  // A mode that is too open gives way in the same manner, and the replacement is 0600 again rather
  // than inheriting 0644.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(files.replaceMutableCacheFile("newer", path));
  EXPECT_EQ(readFile(file), "newer");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"a.json"});
  // One byte over 32 KiB is refused, a lower bound than for revision files, and the record already
  // there survives the refusal.
  EXPECT_EQ(errorOf(files.replaceMutableCacheFile(std::string(32'769, 'x'), path)), cacheWriteFailed);
  EXPECT_EQ(readFile(file), "newer");
}

TEST(AccountLegalCacheFiles, AVersionDirectoryHoldsOnlyTheFilesOfOneDigest) {
  // Real digests are used so that the names have the form the check expects, 64 lowercase hex
  // digits.
  const std::string digest = digest::sha256_hex("a");
  const std::string otherDigest = digest::sha256_hex("b");
  struct Case {
    std::vector<std::string> names;
    // nullopt means the directory is accepted for the digest asked about.
    std::optional<AccountLegalDocumentStoreError> expected;
  };
  // A well-formed name with another digest is a version conflict, and a name of any other form is
  // an integrity failure. A temporary file is tolerated only for the digest asked about; one for
  // the other digest is an integrity failure, not a conflict.
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{digest + ".md", digest + ".json"}, std::nullopt},
      {{digest + ".md", "notes.txt"}, integrityCheckFailed},
      {{otherDigest + ".md", otherDigest + ".json"}, conflictingVersion},
      {{digest + ".MD"}, integrityCheckFailed},
      {{"ABC.md"}, integrityCheckFailed},
      // What a writer killed before its rename leaves does not block the same revision.
      {{"." + digest + ".md.E621E1F8-C36C-495A-93FC-0C247A3E6E5F.tmp"}, std::nullopt},
      {{"." + otherDigest + ".md.E621E1F8-C36C-495A-93FC-0C247A3E6E5F.tmp"}, integrityCheckFailed},
  };
  for (const auto& c : cases) {
    LegalFixture f;
    const auto& files = f.store.files();
    const fs::path directory = f.cache / "terms_of_use/v1";
    // Creating a seed through the layer gives the directories the modes it demands. Removing the
    // seed leaves the empty version directory for the first case.
    ASSERT_TRUE(files.createImmutableCacheFile("x", {"terms_of_use", "v1", "seed"}));
    fs::remove(directory / "seed");
    for (const auto& name : c.names) {
      // Each file holds "x", which matches neither digest, so the accepted cases show that this
      // check goes by names and does not hash bodies. Mode 0400 is that of a real revision file.
      writeFile(directory / name, "x");
      fs::permissions(directory / name, fs::perms(0400));
    }
    EXPECT_EQ(errorOf(files.rejectConflictingVersionFiles({"terms_of_use", "v1"}, digest)), c.expected)
        << (c.names.empty() ? "empty" : c.names.front());
  }

  LegalFixture f;
  ASSERT_TRUE(f.store.files().createImmutableCacheFile("x", {"terms_of_use", "v1", digest + ".md"}));
  // The second link lies outside the version directory, so the listing still shows one correct
  // name and the link count is what gets refused.
  fs::create_hard_link(f.cache / "terms_of_use/v1" / (digest + ".md"), f.dir.path() / "second");
  EXPECT_EQ(errorOf(f.store.files().rejectConflictingVersionFiles({"terms_of_use", "v1"}, digest)),
            integrityCheckFailed);
}

// ---- the store ----

TEST(AccountLegalDocumentStore, WithoutAnOriginTheShippedPairIsServedAndNoCacheIsMade) {
  LegalFixture f;
  // An absent origin and an empty one are treated alike.
  for (const std::optional<std::string>& origin : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const auto snapshot = f.store.loadAvailableSnapshot(origin).value();
    EXPECT_EQ(snapshot.provenance, AccountLegalDocumentProvenance::bundled);
    EXPECT_EQ(snapshot.entityTag, std::nullopt);
    EXPECT_EQ(snapshot.documents, pair("2026-08-17"));
  }
  // The check is on the parent of the product folder, so it also catches a load that creates
  // folders above the cache.
  EXPECT_FALSE(fs::exists(f.support));
  EXPECT_EQ(AccountLegalDocumentStore::defaultCacheDirectory().filename(), "LegalCache");
}

TEST(AccountLegalDocumentStore, TheShippedPairMustMatchItsManifest) {
  const auto terms = entry(DocumentKind::termsOfUse, "2026-08-17", termsBody);
  const auto privacy = entry(DocumentKind::privacyPolicy, "2026-08-17", privacyBody);
  // The entry is taken by value, so a case alters its own copy and terms and privacy stay valid
  // for the cases after it.
  auto with = [](nlohmann::json e, const char* key, const std::string& value) {
    e[key] = value;
    return e;
  };
  struct Case {
    const char* name;
    std::function<void(LegalFixture&)> damage;
    AccountLegalDocumentStoreError expected;
  };
  // The error tells the stage reached: a manifest that cannot be read or has the wrong shape makes
  // the documents unavailable, a readable one that breaks a rule is invalid, and a document that
  // does not verify is an integrity failure.
  const std::vector<Case> cases{
      {"no manifest", [](LegalFixture& f) { fs::remove(f.bundle / "legal-manifest.json"); },
       bundledDocumentsUnavailable},
      {"manifest a link",
       [](LegalFixture& f) {
         fs::rename(f.bundle / "legal-manifest.json", f.dir.path() / "m.json");
         fs::create_symlink(f.dir.path() / "m.json", f.bundle / "legal-manifest.json");
       },
       bundledDocumentsUnavailable},
      {"three entries",
       [&](LegalFixture& f) {
         f.writeManifest({terms, privacy, privacy});
       },
       bundledDocumentsUnavailable},
      {"schema 3",
       [&](LegalFixture& f) {
         f.writeManifest({terms, privacy}, 3);
       },
       bundledDocumentsUnavailable},
      {"unknown kind",
       [&](LegalFixture& f) {
         f.writeManifest({terms, with(privacy, "document_kind", "cookies")});
       },
       bundledDocumentsUnavailable},
      {"two Terms",
       [&](LegalFixture& f) {
         // The count of two is right here, so this passes the check that three entries fail and is
         // caught because one kind is repeated and the other absent.
         f.writeManifest({terms, terms});
       },
       invalidManifest},
      {"file in another directory",
       [&](LegalFixture& f) {
         f.writeManifest({with(terms, "file", "privacy-policy/2026-08-17.md"), privacy});
       },
       invalidManifest},
      {"file climbing out",
       [&](LegalFixture& f) {
         f.writeManifest({with(terms, "file", "../2026-08-17.md"), privacy});
       },
       invalidManifest},
      {"one-digit month",
       [&](LegalFixture& f) {
         f.writeManifest({with(terms, "effective_date", "2026-8-17"), privacy});
       },
       invalidManifest},
      {"link without the final slash",
       [&](LegalFixture& f) {
         f.writeManifest({with(terms, "canonical_url", "https://" + AccountLegalWebsite::host() + "/velmora/terms"),
                          privacy});
       },
       invalidManifest},
      {"CRLF line ends",
       [&](LegalFixture& f) {
         // The manifest gets the digest of the CRLF text, so the digest matches and the line ends
         // themselves are what is refused.
         const std::string crlf = "# Terms of Use\r\n\r\nUse it kindly.\r\n";
         writeFile(f.bundle / "terms-of-use/2026-08-17.md", crlf);
         f.writeManifest({with(terms, "body_sha256", digest::sha256_hex(crlf)), privacy});
       },
       integrityCheckFailed},
      {"one byte changed",
       [](LegalFixture& f) {
         // The length and the manifest stay the same, so only the digest can reveal the change.
         writeFile(f.bundle / "terms-of-use/2026-08-17.md", "# Terms of Use\n\nUse it kindlY.\n");
       },
       integrityCheckFailed},
      {"document a link",
       [](LegalFixture& f) {
         // The linked file still holds the right bytes, so a check of the digest alone would
         // accept it.
         fs::rename(f.bundle / "terms-of-use/2026-08-17.md", f.dir.path() / "t.md");
         fs::create_symlink(f.dir.path() / "t.md", f.bundle / "terms-of-use/2026-08-17.md");
       },
       integrityCheckFailed},
  };
  for (const auto& c : cases) {
    LegalFixture f;
    c.damage(f);
    EXPECT_EQ(errorOf(f.store.loadBundledDocuments()), c.expected) << c.name;
    // With an origin that has no cached revision the load rests on the shipped pair, so a damaged
    // bundle gives the same error and no partial snapshot.
    EXPECT_EQ(errorOf(f.store.loadAvailableSnapshot("https://accounts.example")), c.expected) << c.name;
  }
}

TEST(AccountLegalDocumentStore, EffectiveDatesAndEntityTags) {
  // The calendar counts as well as the form: 29 February exists in 2028 but not in 2027, and April
  // has 30 days. A trailing space is refused, not trimmed.
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{{"2028-02-29", true},
                                                                             {"2027-02-29", false},
                                                                             {"2026-04-31", false},
                                                                             {"2026-8-17", false},
                                                                             {"2026-08-17 ", false},
                                                                             {"2026-13-01", false}}) {
    EXPECT_EQ(AccountLegalDocumentStore::isEffectiveDate(text), valid) << text;
  }
  // The bound includes the quotes: 254 letters make 256 characters and pass, while 255 make 257
  // and fail. The weak prefix must be a capital W, and an empty tag is refused.
  for (const auto& [tag, valid] : std::vector<std::pair<std::string, bool>>{{"\"a\"", true},
                                                                            {"W/\"a\"", true},
                                                                            {"w/\"a\"", false},
                                                                            {"abc", false},
                                                                            {"\"a b\"", false},
                                                                            {"\"\"", false},
                                                                            {"\"" + std::string(254, 'a') + "\"", true},
                                                                            {"\"" + std::string(255, 'a') + "\"", false}}) {
    EXPECT_EQ(AccountLegalDocumentStore::isValidEntityTag(tag), valid) << tag;
  }
  // Weak comparison ignores the W/ prefix, so a weak and a strong form of the same tag match.
  EXPECT_TRUE(AccountLegalDocumentStore::entityTagsWeaklyMatch("W/\"r1\"", "\"r1\""));
  EXPECT_FALSE(AccountLegalDocumentStore::entityTagsWeaklyMatch("\"r1\"", "\"r2\""));
}

TEST(AccountLegalDocumentStore, ConfirmedRevisionsAreServedPerOriginUntilOneFailsVerification) {
  LegalFixture f;
  const std::string a = "https://a.example";
  const std::string b = "https://b.example";
  // Version and bodies both differ from the shipped pair, so a snapshot shows plainly which source
  // it came from.
  const auto delivered = pair("2026-09-01", "# Terms of Use\n\nNew terms.\n", "# Privacy Policy\n\nNew policy.\n");
  const auto synced = f.store.synchronize(delivered, a, "\"r1\"").value();
  EXPECT_EQ(synced, (AccountLegalDocumentSnapshot{delivered, AccountLegalDocumentProvenance::serverVerifiedCache,
                                                  "\"r1\""}));
  // The second origin names revision files that already exist. That succeeds because the bytes are
  // the same, and from here both authorities depend on one set of files.
  ASSERT_TRUE(f.store.synchronize(delivered, b, std::nullopt));
  EXPECT_EQ(f.store.loadAvailableSnapshot(a).value(), synced);
  EXPECT_EQ(f.store.loadAvailableSnapshot(b).value().entityTag, std::nullopt);
  EXPECT_EQ(modeOf(f.revision(DocumentKind::termsOfUse, "2026-09-01", "# Terms of Use\n\nNew terms.\n", ".md")), 0400);

  // The records are compact, sorted, and write "/" escaped.
  const auto record = readFile(f.authority(a));
  // The keys are sorted, which puts etag first, and the tag's own quotes are escaped inside the
  // JSON string.
  EXPECT_TRUE(record.starts_with("{\"etag\":\"\\\"r1\\\"\",\"last_successful_synchronization_at\":\"")) << record;
  EXPECT_NE(readFile(f.revision(DocumentKind::termsOfUse, "2026-09-01", "# Terms of Use\n\nNew terms.\n", ".json"))
                .find("\"canonical_url\":\"https:\\/\\/"),
            std::string::npos);

  // Confirming one origin leaves the other alone; without a tag the stored one stays.
  const std::string before = readFile(f.authority(b));
  EXPECT_EQ(f.store.confirmNotModified(a, std::nullopt).value().entityTag, "\"r1\"");
  // A tag that matches weakly is accepted and replaces the stored spelling, so "r1" becomes
  // W/"r1".
  EXPECT_EQ(f.store.confirmNotModified(a, "W/\"r1\"").value().entityTag, "W/\"r1\"");
  // A confirmation is refused when the tag names another revision, when the origin has no
  // authority to confirm, and when the tag is malformed.
  EXPECT_EQ(errorOf(f.store.confirmNotModified(a, "\"r2\"")), integrityCheckFailed);
  EXPECT_EQ(errorOf(f.store.confirmNotModified("https://c.example", "\"r1\"")), integrityCheckFailed);
  EXPECT_EQ(errorOf(f.store.confirmNotModified(a, "r1")), integrityCheckFailed);
  EXPECT_EQ(readFile(f.authority(b)), before);

  // A body swapped on disk: the revision and the authority go, the shipped pair is served.
  const fs::path body =
      f.revision(DocumentKind::privacyPolicy, "2026-09-01", "# Privacy Policy\n\nNew policy.\n", ".md");
  // Revision files are 0400, so the body is made writable first. The new text has the same length
  // as the old, so a check of size would not notice the swap.
  fs::permissions(body, fs::perms(0600));
  writeFile(body, "# Privacy Policy\n\nOld policy.\n");
  const auto fallback = f.store.loadAvailableSnapshot(a).value();
  EXPECT_EQ(fallback.provenance, AccountLegalDocumentProvenance::bundled);
  EXPECT_EQ(fallback.documents, pair("2026-08-17"));
  EXPECT_FALSE(fs::exists(body));
  EXPECT_FALSE(
      fs::exists(f.revision(DocumentKind::privacyPolicy, "2026-09-01", "# Privacy Policy\n\nNew policy.\n", ".json")));
  EXPECT_FALSE(fs::exists(f.authority(a)));
  // The other origin names the same revision, which is gone now: it falls back the same way.
  EXPECT_EQ(f.store.loadAvailableSnapshot(b).value().provenance, AccountLegalDocumentProvenance::bundled);
  EXPECT_FALSE(fs::exists(f.authority(b)));
  // With the authority gone there is nothing left to confirm, so even the tag that was valid
  // before is refused.
  EXPECT_EQ(errorOf(f.store.confirmNotModified(a, "\"r1\"")), integrityCheckFailed);
}

TEST(AccountLegalDocumentStore, ADamagedAuthorityIsRemovedAndTheShippedPairServed) {
  const std::string origin = "https://a.example";
  // Each function edits the parsed record of a good synchronization, so one field is wrong at a
  // time. The null function stands for text that does not parse at all.
  const std::vector<std::pair<const char*, std::function<void(nlohmann::json&)>>> damages{
      {"schema 1", [](nlohmann::json& r) { r["schema_version"] = 1; }},
      {"unquoted tag", [](nlohmann::json& r) { r["etag"] = "r1"; }},
      {"empty time", [](nlohmann::json& r) { r["last_successful_synchronization_at"] = ""; }},
      {"swapped references", [](nlohmann::json& r) { std::swap(r["terms_of_use"], r["privacy_policy"]); }},
      {"not JSON", nullptr},
  };
  for (const auto& [name, damage] : damages) {
    LegalFixture f;
    // The bodies equal the shipped ones under a newer version, so the test tells the sources apart
    // by provenance.
    ASSERT_TRUE(f.store.synchronize(pair("2026-09-01"), origin, "\"r1\""));
    auto record = nlohmann::json::parse(readFile(f.authority(origin)));
    std::string text = "{not json";
    if (damage) {
      damage(record);
      text = record.dump();
    }
    // Writing through the layer keeps the mode and link count acceptable, so the read succeeds and
    // the content is what fails.
    ASSERT_TRUE(f.store.files().replaceMutableCacheFile(text, {"Authorities", AccountLegalDocumentStore::originKey(origin) + ".json"}));
    const auto snapshot = f.store.loadAvailableSnapshot(origin).value();
    EXPECT_EQ(snapshot.provenance, AccountLegalDocumentProvenance::bundled) << name;
    EXPECT_EQ(snapshot.entityTag, std::nullopt) << name;
    EXPECT_FALSE(fs::exists(f.authority(origin))) << name;
    // The revisions themselves are sound and stay.
    EXPECT_TRUE(fs::exists(f.revision(DocumentKind::termsOfUse, "2026-09-01", termsBody, ".md"))) << name;
  }
}

TEST(AccountLegalDocumentStore, SynchronizeTakesOnlyDocumentsThatFitTheShippedPair) {
  LegalFixture f;
  const std::string origin = "https://a.example";
  // The response factory accepts this link, so the refusal below comes from the store, which
  // demands the exact canonical form.
  const auto withoutSlash =
      AccountLegalDocumentsResponse::make(document(DocumentKind::termsOfUse, "2026-09-01", termsBody,
                                                   "https://" + AccountLegalWebsite::host() + "/velmora/terms"),
                                          document(DocumentKind::privacyPolicy, "2026-09-01", privacyBody));
  ASSERT_TRUE(withoutSlash) << "the response's own kind check takes it";
  EXPECT_EQ(errorOf(f.store.synchronize(*withoutSlash, origin, std::nullopt)), integrityCheckFailed);
  const auto notADate = pair("v2");
  EXPECT_EQ(errorOf(f.store.synchronize(notADate, origin, std::nullopt)), integrityCheckFailed);
  // The version is the shipped one but the body is not, so the conflict is with the bundle and
  // needs no cached revision.
  EXPECT_EQ(errorOf(f.store.synchronize(pair("2026-08-17", "# Terms of Use\n\nChanged.\n"), origin, std::nullopt)),
            conflictingVersion);
  // An empty origin and an unquoted tag are write failures here, whereas confirmNotModified
  // answers a malformed tag with an integrity failure.
  EXPECT_EQ(errorOf(f.store.synchronize(pair("2026-09-01"), "", std::nullopt)), cacheWriteFailed);
  EXPECT_EQ(errorOf(f.store.synchronize(pair("2026-09-01"), origin, "bare")), cacheWriteFailed);
  EXPECT_FALSE(fs::exists(f.authority(origin)));

  // An older revision is the service's to name; the same one again is accepted as it is.
  EXPECT_TRUE(f.store.synchronize(pair("2026-01-01"), origin, std::nullopt));
  // The files are already there and are accepted unchanged, while the authority is renewed and
  // takes the new tag.
  EXPECT_TRUE(f.store.synchronize(pair("2026-01-01"), origin, "\"r2\""));
  EXPECT_EQ(f.store.loadAvailableSnapshot(origin).value().entityTag, "\"r2\"");
  // Another digest under a version already cached conflicts; the confirmed copy stays in force.
  EXPECT_EQ(errorOf(f.store.synchronize(pair("2026-01-01", "# Terms of Use\n\nOther.\n"), origin, "\"r3\"")),
            conflictingVersion);
  // The refused call carried "r3", so finding "r2" shows that the authority was not touched before
  // the conflict was found.
  EXPECT_EQ(f.store.loadAvailableSnapshot(origin).value().entityTag, "\"r2\"");
}

TEST(AccountLegalDocumentStore, TheShippedDocumentsVerify) {
  TempDir home;
  // This store reads the real shipped directory, whose path comes from the build, while its cache
  // path lies in a temporary home.
  const AccountLegalDocumentStore store(VELMORA_SHIPPED_LEGAL_DIR, home.path() / "Velmora/LegalCache");
  const auto documents = store.loadBundledDocuments();
  ASSERT_TRUE(documents) << description(documents.error());
  // The version is fixed by hand, so shipping a new revision of the Terms means changing this date
  // too.
  EXPECT_EQ(documents->termsOfUse().version(), "2026-08-17");
  EXPECT_EQ(documents->privacyPolicy().url().absoluteString, "https://" + AccountLegalWebsite::host() + "/velmora/privacy/");
}

}  // namespace
}  // namespace velmora::mac
