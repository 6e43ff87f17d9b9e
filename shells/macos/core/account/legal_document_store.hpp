#pragma once
// Which Terms of Use and Privacy Policy the app may show right now, and how far to trust that
// copy: the pair shipped among the app's resources (described by legal-manifest.json and verified
// against its digests on every load), or the revisions the account service last confirmed for an
// origin, kept in a per-user cache. Nothing reaches a caller before it passes the revision checks
// of the legal records and the stricter rules here (fixed titles, exact canonical links, versions
// that are calendar dates, digests that match the bytes on disk); a cached copy that fails is
// removed and the shipped copy served instead.
//
// The cache lives in the user's Application Support folder, where other software of the user can
// plant links, widen modes or swap files, so AccountLegalCacheFiles never trusts a path: it walks
// one component at a time from an open directory without following links, checks type, owner,
// mode and link count of everything it opens, bounds every read before reading, creates revision
// files once by an exclusive rename, and replaces the authority file atomically. No state, no
// lock; blocking file I/O on the caller's thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/legal_records.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::mac {

enum class AccountLegalDocumentStoreError {
  bundledDocumentsUnavailable,
  invalidManifest,
  unsafeManifestPath,
  integrityCheckFailed,
  conflictingVersion,
  cacheWriteFailed
};
std::string description(AccountLegalDocumentStoreError error);

template <class T>
using AccountLegalStoreResult = std::expected<T, AccountLegalDocumentStoreError>;

// The raw value names the kind in every file and directory of the cache.
enum class AccountLegalDocumentKind { termsOfUse, privacyPolicy };
std::string rawValue(AccountLegalDocumentKind kind);
std::optional<AccountLegalDocumentKind> legalDocumentKind(std::string_view rawValue);
std::string fixedTitle(AccountLegalDocumentKind kind);
// "https://" + the website host + "/velmora/terms/" or "/velmora/privacy/".
std::string canonicalURL(AccountLegalDocumentKind kind);
// "terms-of-use/<version>.md" or "privacy-policy/<version>.md", below the bundle directory.
std::string resourceFile(AccountLegalDocumentKind kind, std::string_view version);

enum class AccountLegalDocumentProvenance { bundled, serverVerifiedCache };
std::string rawValue(AccountLegalDocumentProvenance provenance);

struct AccountLegalDocumentSnapshot {
  AccountLegalDocumentsResponse documents;
  AccountLegalDocumentProvenance provenance = AccountLegalDocumentProvenance::bundled;
  // The tag under which the service last confirmed these documents; none for the shipped copy.
  std::optional<std::string> entityTag = {};
  bool operator==(const AccountLegalDocumentSnapshot&) const = default;
};

// The file operations below the cache directory. Components name a path below it, outermost
// first; every component passes the name rule (not empty, not "." or "..", no "/" or NUL).
class AccountLegalCacheFiles {
 public:
  using Components = std::vector<std::string>;
  static constexpr std::size_t maximumMutableBytes = 32'768;
  static constexpr std::size_t maximumImmutableBytes = 65'536;

  explicit AccountLegalCacheFiles(std::filesystem::path cacheDirectory);
  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }

  // The cache directory below its parent (the product folder, any mode of the user's) and
  // grandparent (Application Support, made with its parents when `create`).
  AccountLegalStoreResult<platform::UniqueFd> openCacheRoot(bool create) const;
  static AccountLegalStoreResult<platform::UniqueFd> openDirectory(int parent, std::string_view component, bool create,
                                                                  bool enforceOwnerOnly);
  // A whole regular file with one link, 1 to maximumBytes long, that did not grow while read.
  static AccountLegalStoreResult<std::string> readRegularFile(int descriptor, std::size_t maximumBytes,
                                                             bool requireOwnerOnly);
  AccountLegalStoreResult<std::string> readCacheFile(const Components& components, std::size_t maximumBytes) const;
  // A revision file, made once (mode 0400); an existing file with the same bytes is success.
  AccountLegalStoreResult<void> createImmutableCacheFile(std::string_view data, const Components& components) const;
  // The authority file (mode 0600), replaced by one rename; an unreadable entry of its name goes first.
  AccountLegalStoreResult<void> replaceMutableCacheFile(std::string_view data, const Components& components) const;
  // Removes a file that failed verification; says nothing of what happened.
  void quarantineCacheFile(const Components& components) const;
  // The version directory holds only the body and metadata files of `expectedSHA256`.
  AccountLegalStoreResult<void> rejectConflictingVersionFiles(const Components& components,
                                                             std::string_view expectedSHA256) const;
  static AccountLegalStoreResult<void> writeAll(std::string_view data, int descriptor);

  static bool passesNameRule(std::string_view component);

 private:
  // The cache root and every directory component (all of `components` when `lastIsDirectory`,
  // else all but the file name).
  AccountLegalStoreResult<platform::UniqueFd> openParentDirectory(const Components& components, bool create,
                                                                 bool lastIsDirectory = false) const;
  std::filesystem::path cacheDirectory_;
};

class AccountLegalDocumentStore {
 public:
  static constexpr std::string_view manifestFileName = "legal-manifest.json";
  static constexpr std::size_t maximumBodyBytes = 65'536;

  // Without a cache directory, defaultCacheDirectory(). Both kept standardized; nothing touched.
  explicit AccountLegalDocumentStore(std::filesystem::path bundleDirectory,
                                     std::optional<std::filesystem::path> cacheDirectory = std::nullopt);
  // Application Support + "/Velmora/LegalCache".
  static std::filesystem::path defaultCacheDirectory();

  const std::filesystem::path& bundleDirectory() const { return bundleDirectory_; }
  const std::filesystem::path& cacheDirectory() const { return files_.cacheDirectory(); }
  const AccountLegalCacheFiles& files() const { return files_; }

  // The shipped pair, verified anew on every call.
  AccountLegalStoreResult<AccountLegalDocumentsResponse> loadBundledDocuments() const;
  // The best copy without the network: the origin's confirmed revisions when they verify (else
  // they are removed), or the shipped pair. Only a failure of the shipped pair is reported.
  AccountLegalStoreResult<AccountLegalDocumentSnapshot> loadAvailableSnapshot(
      const std::optional<std::string>& serverOrigin) const;
  AccountLegalStoreResult<AccountLegalDocumentsResponse> loadAvailableDocuments(
      const std::optional<std::string>& serverOrigin) const;
  // Documents the service just delivered become the origin's confirmed revisions.
  AccountLegalStoreResult<AccountLegalDocumentSnapshot> synchronize(const AccountLegalDocumentsResponse& documents,
                                                                   std::string_view serverOrigin,
                                                                   const std::optional<std::string>& entityTag) const;
  // The service said the origin's revisions are still current.
  AccountLegalStoreResult<AccountLegalDocumentSnapshot> confirmNotModified(
      std::string_view serverOrigin, const std::optional<std::string>& entityTag) const;

  // The SHA-256 of the origin text as given, the name of its authority file.
  static std::string originKey(std::string_view serverOrigin);
  static bool isValidEntityTag(std::string_view tag);
  static bool entityTagsWeaklyMatch(std::string_view a, std::string_view b);
  // "yyyy-MM-dd" naming a day the month has.
  static bool isEffectiveDate(std::string_view text);
  static bool isSafeRelativePath(std::string_view path);

 private:
  struct Reference {
    AccountLegalDocumentKind kind;
    std::string version;
    std::string bodySHA256;
  };
  struct Authority {
    Reference termsOfUse;
    Reference privacyPolicy;
    std::optional<std::string> entityTag;
  };

  AccountLegalStoreResult<void> cache(const AccountLegalDocumentMetadata& document, AccountLegalDocumentKind kind) const;
  AccountLegalStoreResult<Authority> loadServerAuthority(std::string_view serverOrigin) const;
  AccountLegalStoreResult<void> writeServerAuthority(std::string_view serverOrigin, const Authority& authority) const;
  AccountLegalStoreResult<AccountLegalDocumentsResponse> documents(const Authority& authority) const;
  AccountLegalStoreResult<AccountLegalDocumentMetadata> cachedDocument(const Reference& reference,
                                                                       AccountLegalDocumentKind expectedKind) const;

  std::filesystem::path bundleDirectory_;
  AccountLegalCacheFiles files_;
};

}  // namespace velmora::mac
