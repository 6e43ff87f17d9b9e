#pragma once
// The Terms of Use and the Privacy Policy as the account service publishes them, and the checks
// every revision passes before anything shows, caches or acknowledges it: a short title, a plain
// version, a digest of the body, a first-party canonical link, and a small Markdown subset that
// holds no raw HTML, no image, no plain-HTTP reference and no link other than https and mailto.
// Plus the user's acceptances and the service's review status. Plain values; any thread.
//
// The first-party website host is a setting of the build (VELMORA_LEGAL_WEBSITE_HOST); the
// documents live under "/velmora/terms/" and "/velmora/privacy/" there.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "support/decoding.hpp"
#include "support/url.hpp"

namespace velmora::mac {

namespace AccountLegalWebsite {
// The lower-case host of the maker's website.
const std::string& host();
}  // namespace AccountLegalWebsite

enum class AccountLegalMetadataValidationError {
  invalidTitle,
  invalidVersion,
  invalidBody,
  invalidHash,
  hashMismatch,
  remoteResource,
  unsafeURL,
  mismatchedDocumentURL
};
std::string description(AccountLegalMetadataValidationError error);

// One revision of one document; every instance has passed the revision checks.
class AccountLegalDocumentMetadata {
 public:
  static constexpr std::size_t maximumBodyBytes = 65'536;

  // Checks, in order: title, version, link, digest form, body, resources, digest of the body.
  static std::expected<AccountLegalDocumentMetadata, AccountLegalMetadataValidationError> make(
      std::string title, std::string version, Url url, std::string bodySHA256, std::string bodyMarkdown);
  // The same with the digest computed from the body.
  static std::expected<AccountLegalDocumentMetadata, AccountLegalMetadataValidationError> make(std::string title,
                                                                                              std::string version,
                                                                                              Url url,
                                                                                              std::string bodyMarkdown);
  // A URL that is not one fails with "Legal document URL is invalid."; a revision that fails a
  // check with "Legal document content is unsafe." (which check is not said).
  static Decoded<AccountLegalDocumentMetadata> decode(const json::Value& value);

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }
  const Url& url() const { return url_; }
  const std::string& bodySHA256() const { return bodySHA256_; }
  const std::string& bodyMarkdown() const { return bodyMarkdown_; }
  bool operator==(const AccountLegalDocumentMetadata&) const = default;

  static std::string sha256(std::string_view text);
  static bool isValidSHA256(std::string_view text);
  static bool isValidTitle(std::string_view title);
  static bool isValidVersion(std::string_view version);
  static bool isSafeFirstPartyURL(const Url& url);
  static bool isValidBodyBytes(std::string_view body);
  static bool hasOnlySafeMarkdownResources(std::string_view body);
  static bool isSafeMarkdownLinkTarget(std::string_view target);

 private:
  AccountLegalDocumentMetadata() = default;
  std::string title_;
  std::string version_;
  Url url_;
  std::string bodySHA256_;
  std::string bodyMarkdown_;
};

// The pair the service returns; the Terms of Use live at "/velmora/terms", the Privacy Policy at
// "/velmora/privacy" (a trailing "/" ignored).
class AccountLegalDocumentsResponse {
 public:
  static std::expected<AccountLegalDocumentsResponse, AccountLegalMetadataValidationError> make(
      AccountLegalDocumentMetadata termsOfUse, AccountLegalDocumentMetadata privacyPolicy);
  // A document that fails decodes nothing; swapped kinds fail with "Legal document links do not
  // match their document kinds.".
  static Decoded<AccountLegalDocumentsResponse> decode(const json::Value& value);

  const AccountLegalDocumentMetadata& termsOfUse() const { return termsOfUse_; }
  const AccountLegalDocumentMetadata& privacyPolicy() const { return privacyPolicy_; }
  bool operator==(const AccountLegalDocumentsResponse&) const = default;

 private:
  AccountLegalDocumentsResponse(AccountLegalDocumentMetadata terms, AccountLegalDocumentMetadata privacy)
      : termsOfUse_(std::move(terms)), privacyPolicy_(std::move(privacy)) {}
  AccountLegalDocumentMetadata termsOfUse_;
  AccountLegalDocumentMetadata privacyPolicy_;
};

// A conditional fetch: the documents (with the service's entity tag, when it gave one), or the
// confirmation that the revision named by the tag is still current.
struct AccountLegalDocumentsFetchResult {
  struct Modified {
    AccountLegalDocumentsResponse documents;
    std::optional<std::string> entityTag = {};
    bool operator==(const Modified&) const = default;
  };
  struct NotModified {
    std::string entityTag;
    bool operator==(const NotModified&) const = default;
  };
  std::variant<Modified, NotModified> value;
  bool operator==(const AccountLegalDocumentsFetchResult&) const = default;
};

// The kind of copy on screen; the raw value is the badge text.
enum class AccountLegalDocumentDisplayState { current, offlineCopy, updatedReviewRequired };
std::string rawValue(AccountLegalDocumentDisplayState state);
std::optional<AccountLegalDocumentDisplayState> legalDocumentDisplayState(std::string_view rawValue);
bool isServerConfirmed(AccountLegalDocumentDisplayState state);

// The user's acceptance of both documents, sent with a registration.
struct AccountLegalAcknowledgement {
  std::string termsVersion;
  std::string termsBodySHA256;
  bool termsAccepted = false;
  std::string privacyVersion;
  std::string privacyBodySHA256;
  bool privacyAcknowledged = false;
  bool operator==(const AccountLegalAcknowledgement&) const = default;

  // Both documents' versions and digests, both flags true.
  static AccountLegalAcknowledgement of(const AccountLegalDocumentsResponse& documents);
  bool isCurrent(const AccountLegalDocumentsResponse& documents) const;
  static Decoded<AccountLegalAcknowledgement> decode(const json::Value& value);
};

struct AccountTermsLegalReviewStatus {
  std::string currentVersion;
  bool accepted = false;
  bool operator==(const AccountTermsLegalReviewStatus&) const = default;
};
struct AccountPrivacyLegalReviewStatus {
  std::string currentVersion;
  bool acknowledged = false;
  bool operator==(const AccountPrivacyLegalReviewStatus&) const = default;
};
struct AccountLegalReviewStatus {
  bool required = false;
  AccountTermsLegalReviewStatus termsOfUse;
  AccountPrivacyLegalReviewStatus privacyPolicy;
  bool operator==(const AccountLegalReviewStatus&) const = default;
  static Decoded<AccountLegalReviewStatus> decode(const json::Value& value);
};

// A signed-in user's acknowledgement of the revisions under review: the fields of a document
// already settled stay absent.
struct AccountLegalReviewAcknowledgement {
  std::optional<std::string> termsVersion = {};
  std::optional<std::string> termsBodySHA256 = {};
  std::optional<bool> termsAccepted = {};
  std::optional<std::string> privacyVersion = {};
  std::optional<std::string> privacyBodySHA256 = {};
  std::optional<bool> privacyAcknowledged = {};
  bool operator==(const AccountLegalReviewAcknowledgement&) const = default;

  // None when the documents are not the revisions under review or nothing is pending.
  static std::optional<AccountLegalReviewAcknowledgement> of(const AccountLegalDocumentsResponse& documents,
                                                             const AccountLegalReviewStatus& reviewStatus);
  bool isCurrent(const AccountLegalDocumentsResponse& documents, const AccountLegalReviewStatus& reviewStatus) const;
  static Decoded<AccountLegalReviewAcknowledgement> decode(const json::Value& value);
};

}  // namespace velmora::mac
