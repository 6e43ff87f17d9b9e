/*
 * Supplies the two legal documents, terms and privacy policy, either from the application bundle
 * or from a cache of server-delivered versions. Cached bodies and their metadata are named by
 * version and SHA-256 and written once, while one authority record per server origin says which
 * versions are current. synchronize stores a delivered pair and writes that record last;
 * confirmNotModified checks the stored pair again and renews the record. Loading follows the
 * record to the files, verifies them, and falls back to the bundle if anything fails. Both sources
 * pass the same checks on title, address, dates and digest.
 */
#include "account/legal_document_store.hpp"

#include <fcntl.h>

#include <chrono>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "support/application_support.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using enum AccountLegalDocumentStoreError;
using Json = nlohmann::json;
// Shared limit, 32 KiB, for reading the bundle manifest, the metadata files and the authority
// records.
constexpr std::size_t maximumRecordBytes = 32'768;
// The order matters: loadBundledDocuments and synchronize pair index 0 with the terms and index 1
// with the privacy policy.
constexpr AccountLegalDocumentKind kinds[] = {AccountLegalDocumentKind::termsOfUse,
                                              AccountLegalDocumentKind::privacyPolicy};

// Works on the text alone and never touches the disk. "/a/b/" becomes "/a/b", because with the
// trailing slash filename() would be empty and openCacheRoot would refuse it.
std::filesystem::path standardized(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// Compact, keys sorted at every level (the map of nlohmann::json), and every "/" written "\/":
// one record always gives the same bytes, which an existing revision file is compared with.
std::optional<std::string> encodeRecord(const Json& record) {
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8, so such a record becomes nullopt instead of
    // an exception in the caller.
    text = record.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  std::string escaped;
  escaped.reserve(text.size());
  // In JSON a "/" can occur only inside a string, where "\/" means the same, so the result still
  // parses to the same record.
  for (const char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::optional<Json> parseObject(std::string_view bytes) {
  // The false argument turns off exceptions; malformed input yields a discarded value, which the
  // next line rejects.
  Json value = Json::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing key and a value of another type look the same to the caller, both nullopt.
std::optional<std::string> stringMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool hasSchemaVersion2(const Json& object) {
  const auto found = object.find("schema_version");
  // The type is tested first, so 2.0 and "2" are both refused.
  return found != object.end() && found->is_number_integer() && found->get<std::int64_t>() == 2;
}

// Refuses a leading byte order mark, carriage returns and broken UTF-8, so the same text cannot
// arrive in several byte forms.
bool isValidBodyBytes(std::string_view bytes) {
  return !bytes.starts_with("\xEF\xBB\xBF") && bytes.find('\r') == std::string_view::npos &&
         text::is_valid_utf8(bytes);
}

std::string nowText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The formatted time takes 20 characters and a terminator, well within the buffer.
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The strings are held as they stand in the manifest; loadBundledDocuments checks them before
// using them.
struct ManifestEntry {
  AccountLegalDocumentKind kind;
  std::string title;
  std::string version;
  std::string effectiveDate;
  std::string bodySHA256;
  std::string file;
  std::string canonicalURL;
};

// Each member must be present and of the right type, and the kind must be a known one. The content
// of the other strings is not judged here.
std::optional<ManifestEntry> decodeEntry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kindText = stringMember(value, "document_kind");
  const auto kind = kindText ? legalDocumentKind(*kindText) : std::nullopt;
  auto title = stringMember(value, "title");
  auto version = stringMember(value, "version");
  auto effectiveDate = stringMember(value, "effective_date");
  auto digest = stringMember(value, "body_sha256");
  auto file = stringMember(value, "file");
  auto url = stringMember(value, "canonical_url");
  if (!kind || !title || !version || !effectiveDate || !digest || !file || !url) return std::nullopt;
  return ManifestEntry{*kind, *title, *version, *effectiveDate, *digest, *file, *url};
}

// The revision checks of the legal records over a verified body.
AccountLegalStoreResult<AccountLegalDocumentMetadata> revision(AccountLegalDocumentKind kind, std::string version,
                                                               std::string digest, std::string body) {
  // Address and title come from the fixed values for the kind, not from the manifest or cache
  // file, which the callers have already compared with them.
  auto url = Url::parse(canonicalURL(kind));
  if (!url) return std::unexpected(integrityCheckFailed);
  auto document = AccountLegalDocumentMetadata::make(fixedTitle(kind), std::move(version), std::move(*url),
                                                     std::move(digest), std::move(body));
  if (!document) return std::unexpected(integrityCheckFailed);
  return std::move(*document);
}

}  // namespace

// The two manifest errors share one text, and cacheWriteFailed leaves the switch to reach the
// final return.
std::string description(AccountLegalDocumentStoreError error) {
  switch (error) {
    case bundledDocumentsUnavailable:
      return "Bundled legal documents are unavailable.";
    case invalidManifest:
    case unsafeManifestPath:
      return "The bundled legal document manifest is invalid.";
    case integrityCheckFailed:
      return "A legal document failed its integrity check.";
    case conflictingVersion:
      return "A legal document version has conflicting content.";
    case cacheWriteFailed:
      break;
  }
  return "The legal document cache could not be updated.";
}

// These strings are cache directory names as well as JSON values, and legalDocumentKind reads them
// back. Changing one would cut off files already stored.
std::string rawValue(AccountLegalDocumentKind kind) {
  return kind == AccountLegalDocumentKind::termsOfUse ? "terms_of_use" : "privacy_policy";
}

std::optional<AccountLegalDocumentKind> legalDocumentKind(std::string_view rawValue) {
  if (rawValue == "terms_of_use") return AccountLegalDocumentKind::termsOfUse;
  if (rawValue == "privacy_policy") return AccountLegalDocumentKind::privacyPolicy;
  return std::nullopt;
}

// Manifest entries, delivered documents and cached metadata are compared with this text exactly,
// so a new wording makes existing cache entries fail verification.
std::string fixedTitle(AccountLegalDocumentKind kind) {
  return kind == AccountLegalDocumentKind::termsOfUse ? "Terms of Use" : "Privacy Policy";
}

// Compared as a whole string with the address in the manifest, in delivered documents and in
// cached metadata, down to the final slash.
std::string canonicalURL(AccountLegalDocumentKind kind) {
  return "https://" + AccountLegalWebsite::host() +
         (kind == AccountLegalDocumentKind::termsOfUse ? "/velmora/terms/" : "/velmora/privacy/");
}

// The directory names use hyphens, unlike the underscores of rawValue. The manifest must list
// exactly this path for its version.
std::string resourceFile(AccountLegalDocumentKind kind, std::string_view version) {
  return (kind == AccountLegalDocumentKind::termsOfUse ? "terms-of-use/" : "privacy-policy/") + std::string(version) +
         ".md";
}

std::string rawValue(AccountLegalDocumentProvenance provenance) {
  return provenance == AccountLegalDocumentProvenance::bundled ? "bundled" : "server_verified_cache";
}

// Both paths are normalized here once; the later prefix test on bundle files relies on
// bundleDirectory_ having no trailing slash.
AccountLegalDocumentStore::AccountLegalDocumentStore(std::filesystem::path bundleDirectory,
                                                     std::optional<std::filesystem::path> cacheDirectory)
    : bundleDirectory_(standardized(bundleDirectory)),
      files_(standardized(cacheDirectory ? *cacheDirectory : defaultCacheDirectory())) {}

std::filesystem::path AccountLegalDocumentStore::defaultCacheDirectory() {
  return std::filesystem::path(userApplicationSupportDirectory()) / "Velmora" / "LegalCache";
}

// Hashing gives a file name of 64 hex digits whatever characters the origin holds, such as the "/"
// that a component may not contain. The origin is not normalized, so two spellings get two
// records.
std::string AccountLegalDocumentStore::originKey(std::string_view serverOrigin) {
  return digest::sha256_hex(serverOrigin);
}

bool AccountLegalDocumentStore::isValidEntityTag(std::string_view tag) {
  // The shortest tag accepted is one character in quotes. The size is tested again below because
  // W/ followed by a single quote also has three characters.
  if (tag.size() < 3 || tag.size() > 256) return false;
  std::string_view quoted = tag.starts_with("W/") ? tag.substr(2) : tag;
  if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"') return false;
  for (const char c : quoted.substr(1, quoted.size() - 2)) {
    // Leaves the printable ASCII characters except space and the quote; bytes of 0x80 and above
    // fail whether char is signed or not.
    if (c < 0x21 || c > 0x7E || c == '"') return false;
  }
  return true;
}

// Ignores the weak marker on both sides, so W/"a" matches "a". An invalid tag matches nothing, not
// even itself.
bool AccountLegalDocumentStore::entityTagsWeaklyMatch(std::string_view a, std::string_view b) {
  if (!isValidEntityTag(a) || !isValidEntityTag(b)) return false;
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Accepts the form YYYY-MM-DD when the day exists: "2023-02-30" has the right shape but ok()
// refuses it. Versions must pass this too, which leaves just digits and hyphens in the directory
// names made from them.
bool AccountLegalDocumentStore::isEffectiveDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Digits are checked before number() runs, since it subtracts '0' without looking.
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(number(0, 4))),
                                        std::chrono::month(number(5, 2)), std::chrono::day(number(8, 2))};
  return day.ok();
}

bool AccountLegalDocumentStore::isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  // start may equal the size, so the empty part after a trailing slash is visited as well; the
  // loop ends once start passes it. For "a/b" the parts are [0,1) and [2,3), then start is 4.
  // Empty parts are accepted.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Returns both documents or an error, never one alone. Failures before the entries are compared
// mostly mean bundledDocumentsUnavailable, later ones name the manifest or the integrity check.
AccountLegalStoreResult<AccountLegalDocumentsResponse> AccountLegalDocumentStore::loadBundledDocuments() const {
  const auto manifestPath = bundleDirectory_ / std::string(manifestFileName);
  platform::UniqueFd manifestFile(::open(manifestPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!manifestFile) return std::unexpected(bundledDocumentsUnavailable);
  // The false turns off the owner and mode test, as installed files may belong to another account
  // and be readable by all. Type, link count and size are still checked.
  const auto manifestBytes = AccountLegalCacheFiles::readRegularFile(manifestFile.get(), maximumRecordBytes, false);
  if (!manifestBytes) return std::unexpected(bundledDocumentsUnavailable);
  const auto manifest = parseObject(*manifestBytes);
  if (!manifest || !hasSchemaVersion2(*manifest)) return std::unexpected(bundledDocumentsUnavailable);
  const auto entries = manifest->find("documents");
  if (entries == manifest->end() || !entries->is_array() || entries->size() != 2) {
    return std::unexpected(bundledDocumentsUnavailable);
  }
  std::map<AccountLegalDocumentKind, ManifestEntry> byKind;
  std::vector<ManifestEntry> decoded;
  // All entries are decoded before duplicates are looked for, so a malformed entry is reported
  // ahead of a repeated kind.
  for (const auto& value : *entries) {
    auto entry = decodeEntry(value);
    if (!entry) return std::unexpected(bundledDocumentsUnavailable);
    decoded.push_back(std::move(*entry));
  }
  for (auto& entry : decoded) {
    // emplace does not overwrite; a second entry of the same kind returns false and rejects the
    // manifest.
    if (!byKind.emplace(entry.kind, entry).second) return std::unexpected(invalidManifest);
  }
  if (byKind.size() != 2) return std::unexpected(invalidManifest);

  std::vector<AccountLegalDocumentMetadata> verified;
  for (const auto kind : kinds) {
    const ManifestEntry& entry = byKind.at(kind);
    if (entry.kind != kind || entry.title != fixedTitle(kind) || entry.file != resourceFile(kind, entry.version) ||
        !isEffectiveDate(entry.version) || !isEffectiveDate(entry.effectiveDate) ||
        !AccountLegalDocumentMetadata::isValidSHA256(entry.bodySHA256) || entry.canonicalURL != canonicalURL(kind) ||
        !isSafeRelativePath(entry.file)) {
      return std::unexpected(invalidManifest);
    }
    const auto resolved = standardized(bundleDirectory_ / entry.file);
    // The added "/" keeps out a sibling that merely starts with the same text: "/app/legal-old/x"
    // does not begin with "/app/legal/".
    if (!resolved.string().starts_with(bundleDirectory_.string() + "/")) return std::unexpected(unsafeManifestPath);
    platform::UniqueFd file(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::unexpected(integrityCheckFailed);
    auto body = AccountLegalCacheFiles::readRegularFile(file.get(), maximumBodyBytes, false);
    // The digest is taken over the bytes exactly as read, so any change to the file, even in white
    // space, is caught.
    if (!body || !isValidBodyBytes(*body) || digest::sha256_hex(*body) != entry.bodySHA256) {
      return std::unexpected(integrityCheckFailed);
    }
    auto document = revision(kind, entry.version, entry.bodySHA256, std::move(*body));
    if (!document) return std::unexpected(document.error());
    verified.push_back(std::move(*document));
  }
  // The positions follow kinds: terms first, privacy policy second.
  auto pair = AccountLegalDocumentsResponse::make(std::move(verified[0]), std::move(verified[1]));
  if (!pair) return std::unexpected(integrityCheckFailed);
  return std::move(*pair);
}

// A cache failure is not passed on; the bundle takes over and its error is the one the caller may
// see. Without an origin the cache is not consulted at all.
AccountLegalStoreResult<AccountLegalDocumentSnapshot> AccountLegalDocumentStore::loadAvailableSnapshot(
    const std::optional<std::string>& serverOrigin) const {
  if (serverOrigin && !serverOrigin->empty()) {
    if (auto authority = loadServerAuthority(*serverOrigin)) {
      if (auto cached = documents(*authority)) {
        return AccountLegalDocumentSnapshot{std::move(*cached), AccountLegalDocumentProvenance::serverVerifiedCache,
                                            authority->entityTag};
      }
    }
    // Reached when the record or either document failed. The record is deleted so that the next
    // load does not try it again, while the other versions in the cache stay.
    files_.quarantineCacheFile({"Authorities", originKey(*serverOrigin) + ".json"});
  }
  auto bundled = loadBundledDocuments();
  if (!bundled) return std::unexpected(bundled.error());
  return AccountLegalDocumentSnapshot{std::move(*bundled), AccountLegalDocumentProvenance::bundled, std::nullopt};
}

AccountLegalStoreResult<AccountLegalDocumentsResponse> AccountLegalDocumentStore::loadAvailableDocuments(
    const std::optional<std::string>& serverOrigin) const {
  auto snapshot = loadAvailableSnapshot(serverOrigin);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(snapshot->documents);
}

// All checks run before the first write. The bundle must load as well, since its versions are part
// of the checks.
AccountLegalStoreResult<AccountLegalDocumentSnapshot> AccountLegalDocumentStore::synchronize(
    const AccountLegalDocumentsResponse& delivered, std::string_view serverOrigin,
    const std::optional<std::string>& entityTag) const {
  if (serverOrigin.empty() || (entityTag && !isValidEntityTag(*entityTag))) return std::unexpected(cacheWriteFailed);
  const AccountLegalDocumentMetadata* byKind[] = {&delivered.termsOfUse(), &delivered.privacyPolicy()};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& document = *byKind[i];
    if (document.title() != fixedTitle(kinds[i]) || document.url().absoluteString != canonicalURL(kinds[i]) ||
        !isEffectiveDate(document.version()) || !AccountLegalDocumentMetadata::isValidSHA256(document.bodySHA256())) {
      return std::unexpected(integrityCheckFailed);
    }
  }
  const auto bundled = loadBundledDocuments();
  if (!bundled) return std::unexpected(bundled.error());
  const AccountLegalDocumentMetadata* shipped[] = {&bundled->termsOfUse(), &bundled->privacyPolicy()};
  for (std::size_t i = 0; i < 2; ++i) {
    // A version stands for one fixed text, so the same version with another digest is refused. A
    // different version passes, whether newer or older.
    if (byKind[i]->version() == shipped[i]->version() && byKind[i]->bodySHA256() != shipped[i]->bodySHA256()) {
      return std::unexpected(conflictingVersion);
    }
  }
  // Both documents are stored before the record that points to them. If the run stops in between,
  // the previous record still names its own files.
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto cached = cache(*byKind[i], kinds[i]); !cached) return std::unexpected(cached.error());
  }
  const Authority authority{{kinds[0], byKind[0]->version(), byKind[0]->bodySHA256()},
                            {kinds[1], byKind[1]->version(), byKind[1]->bodySHA256()},
                            entityTag};
  if (auto written = writeServerAuthority(serverOrigin, authority); !written) return std::unexpected(written.error());
  return AccountLegalDocumentSnapshot{delivered, AccountLegalDocumentProvenance::serverVerifiedCache, entityTag};
}

// Needs an earlier record for the origin and fails without one. The stored documents are read and
// verified again before they are returned.
AccountLegalStoreResult<AccountLegalDocumentSnapshot> AccountLegalDocumentStore::confirmNotModified(
    std::string_view serverOrigin, const std::optional<std::string>& entityTag) const {
  if (serverOrigin.empty() || (entityTag && !isValidEntityTag(*entityTag))) {
    return std::unexpected(integrityCheckFailed);
  }
  auto authority = loadServerAuthority(serverOrigin);
  if (!authority) return std::unexpected(authority.error());
  // Tags are compared when both sides have one; if either is missing, the verified files alone
  // decide.
  if (entityTag && authority->entityTag && !entityTagsWeaklyMatch(*entityTag, *authority->entityTag)) {
    return std::unexpected(integrityCheckFailed);
  }
  auto pair = documents(*authority);
  if (!pair) return std::unexpected(pair.error());
  // The tag passed in replaces the stored one, which can differ in its weak marker; without a new
  // tag the stored one is kept.
  if (entityTag) authority->entityTag = entityTag;
  // Written even if the tag is unchanged, because this renews the synchronization time.
  if (auto written = writeServerAuthority(serverOrigin, *authority); !written) return std::unexpected(written.error());
  return AccountLegalDocumentSnapshot{std::move(*pair), AccountLegalDocumentProvenance::serverVerifiedCache,
                                      authority->entityTag};
}

// Safe to repeat for the same document: files already stored are compared and left alone.
AccountLegalStoreResult<void> AccountLegalDocumentStore::cache(const AccountLegalDocumentMetadata& document,
                                                               AccountLegalDocumentKind kind) const {
  const AccountLegalCacheFiles::Components directory{rawValue(kind), document.version()};
  {
    // The directories are made first because rejectConflictingVersionFiles opens them without
    // creating. The descriptors serve no further purpose and close with the block.
    auto root = files_.openCacheRoot(true);
    if (!root) return std::unexpected(root.error());
    auto kindDirectory = AccountLegalCacheFiles::openDirectory(root->get(), directory[0], true, true);
    if (!kindDirectory) return std::unexpected(kindDirectory.error());
    auto versionDirectory = AccountLegalCacheFiles::openDirectory(kindDirectory->get(), directory[1], true, true);
    if (!versionDirectory) return std::unexpected(versionDirectory.error());
  }
  // Must come before the writes, or a second digest would be placed beside the first one.
  if (auto clean = files_.rejectConflictingVersionFiles(directory, document.bodySHA256()); !clean) return clean;
  if (document.bodyMarkdown().size() > maximumBodyBytes) return std::unexpected(integrityCheckFailed);
  // Holds no time or other changing value. The file is compared byte for byte on the next run, so
  // such a value would make an unchanged document fail.
  const auto metadata = encodeRecord(Json{{"schema_version", 2},
                                          {"document_kind", rawValue(kind)},
                                          {"title", document.title()},
                                          {"version", document.version()},
                                          {"body_sha256", document.bodySHA256()},
                                          {"canonical_url", document.url().absoluteString}});
  if (!metadata) return std::unexpected(cacheWriteFailed);
  // If a run stops after the body, the next one finds it equal and goes on to add the metadata.
  if (auto body = files_.createImmutableCacheFile(
          document.bodyMarkdown(), {directory[0], directory[1], document.bodySHA256() + ".md"});
      !body) {
    return body;
  }
  return files_.createImmutableCacheFile(*metadata, {directory[0], directory[1], document.bodySHA256() + ".json"});
}

// Checks the form of the record, not the files it names. A reference's version, digest and kind
// are judged later in cachedDocument.
AccountLegalStoreResult<AccountLegalDocumentStore::Authority> AccountLegalDocumentStore::loadServerAuthority(
    std::string_view serverOrigin) const {
  const auto bytes = files_.readCacheFile({"Authorities", originKey(serverOrigin) + ".json"}, maximumRecordBytes);
  if (!bytes) return std::unexpected(bytes.error());
  const auto record = parseObject(*bytes);
  if (!record || !hasSchemaVersion2(*record)) return std::unexpected(integrityCheckFailed);
  // Missing members, wrong types and unknown kinds all give nullopt, and one bad reference rejects
  // the whole record.
  const auto reference = [&](const char* key) -> std::optional<Reference> {
    const auto found = record->find(key);
    if (found == record->end() || !found->is_object()) return std::nullopt;
    const auto kindText = stringMember(*found, "document_kind");
    const auto kind = kindText ? legalDocumentKind(*kindText) : std::nullopt;
    auto version = stringMember(*found, "version");
    auto digest = stringMember(*found, "body_sha256");
    if (!kind || !version || !digest) return std::nullopt;
    return Reference{*kind, std::move(*version), std::move(*digest)};
  };
  auto terms = reference("terms_of_use");
  auto privacy = reference("privacy_policy");
  if (!terms || !privacy) return std::unexpected(integrityCheckFailed);
  std::optional<std::string> tag;
  // An absent or null tag is allowed, but one that is present must be valid, or the record is
  // refused.
  if (const auto found = record->find("etag"); found != record->end() && !found->is_null()) {
    if (!found->is_string() || !isValidEntityTag(found->get<std::string>())) {
      return std::unexpected(integrityCheckFailed);
    }
    tag = found->get<std::string>();
  }
  // Must be present and not empty; its format is not examined and the value is not returned.
  const auto synchronizedAt = stringMember(*record, "last_successful_synchronization_at");
  if (!synchronizedAt || synchronizedAt->empty()) return std::unexpected(integrityCheckFailed);
  return Authority{std::move(*terms), std::move(*privacy), std::move(tag)};
}

AccountLegalStoreResult<void> AccountLegalDocumentStore::writeServerAuthority(std::string_view serverOrigin,
                                                                              const Authority& authority) const {
  const auto reference = [](const Reference& r) {
    return Json{{"document_kind", rawValue(r.kind)}, {"version", r.version}, {"body_sha256", r.bodySHA256}};
  };
  Json record{{"schema_version", 2},
              {"terms_of_use", reference(authority.termsOfUse)},
              {"privacy_policy", reference(authority.privacyPolicy)},
              {"last_successful_synchronization_at", nowText()}};
  // Without a tag the member is left out, not written as null.
  if (authority.entityTag) record["etag"] = *authority.entityTag;
  const auto bytes = encodeRecord(record);
  if (!bytes) return std::unexpected(cacheWriteFailed);
  // The time changes with each write, so this file has to go through the replacing path instead of
  // the write-once one.
  return files_.replaceMutableCacheFile(*bytes, {"Authorities", originKey(serverOrigin) + ".json"});
}

// Stops at the first failure: if the terms are bad, the privacy policy is neither read nor
// deleted.
AccountLegalStoreResult<AccountLegalDocumentsResponse> AccountLegalDocumentStore::documents(
    const Authority& authority) const {
  auto terms = cachedDocument(authority.termsOfUse, AccountLegalDocumentKind::termsOfUse);
  if (!terms) return std::unexpected(terms.error());
  auto privacy = cachedDocument(authority.privacyPolicy, AccountLegalDocumentKind::privacyPolicy);
  if (!privacy) return std::unexpected(privacy.error());
  auto pair = AccountLegalDocumentsResponse::make(std::move(*terms), std::move(*privacy));
  if (!pair) return std::unexpected(integrityCheckFailed);
  return std::move(*pair);
}

AccountLegalStoreResult<AccountLegalDocumentMetadata> AccountLegalDocumentStore::cachedDocument(
    const Reference& reference, AccountLegalDocumentKind expectedKind) const {
  // Version and digest come from a file and are about to become path components, so their form is
  // checked first. A failure here returns before any file is touched or deleted.
  if (reference.kind != expectedKind || !isEffectiveDate(reference.version) ||
      !AccountLegalDocumentMetadata::isValidSHA256(reference.bodySHA256)) {
    return std::unexpected(integrityCheckFailed);
  }
  const std::string kind = rawValue(expectedKind);
  const AccountLegalCacheFiles::Components bodyPath{kind, reference.version, reference.bodySHA256 + ".md"};
  const AccountLegalCacheFiles::Components metadataPath{kind, reference.version, reference.bodySHA256 + ".json"};
  // Called on the spot, so each failure inside ends up in the one cleanup below.
  const auto verified = [&]() -> AccountLegalStoreResult<AccountLegalDocumentMetadata> {
    auto body = files_.readCacheFile(bodyPath, maximumBodyBytes);
    if (!body) return std::unexpected(body.error());
    const auto metadataBytes = files_.readCacheFile(metadataPath, maximumRecordBytes);
    if (!metadataBytes) return std::unexpected(metadataBytes.error());
    if (digest::sha256_hex(*body) != reference.bodySHA256) return std::unexpected(integrityCheckFailed);
    const auto metadata = parseObject(*metadataBytes);
    // stringMember yields nullopt for a missing member, and that never equals a string, so absent
    // and differing values fail alike.
    if (!metadata || !hasSchemaVersion2(*metadata) || stringMember(*metadata, "document_kind") != kind ||
        stringMember(*metadata, "title") != fixedTitle(expectedKind) ||
        stringMember(*metadata, "version") != reference.version ||
        stringMember(*metadata, "body_sha256") != reference.bodySHA256 ||
        stringMember(*metadata, "canonical_url") != canonicalURL(expectedKind)) {
      return std::unexpected(integrityCheckFailed);
    }
    if (!isValidBodyBytes(*body) || digest::sha256_hex(*body) != reference.bodySHA256) {
      return std::unexpected(integrityCheckFailed);
    }
    return revision(expectedKind, reference.version, reference.bodySHA256, std::move(*body));
  }();
  // Both files go, even if just one was bad. Left in place, a damaged write-once file would fail
  // the comparison in createImmutableCacheFile and block storing the same version again.
  if (!verified) {
    files_.quarantineCacheFile(bodyPath);
    files_.quarantineCacheFile(metadataPath);
  }
  return verified;
}

}  // namespace velmora::mac
