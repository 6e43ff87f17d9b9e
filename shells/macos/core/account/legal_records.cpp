/*
 * Builds the legal document records, refuses those that break the rules, and converts them to and
 * from JSON. Two checking steps carry this, one for a single document and one for the Terms and
 * Privacy pair, and decoding passes through both, so documents from JSON meet the same rules as
 * those built in code. Acknowledgements copy versions and digests out of such a pair and are later
 * compared with a pair again to tell whether they still apply. Their own decoding checks fields
 * and types, not content.
 */
#include "account/legal_records.hpp"

#include "account/account_json.hpp"
#include "digest/sha256.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/text_pattern.hpp"
#include "support/unicode.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

#ifndef VELMORA_LEGAL_WEBSITE_HOST
// Used when the build sets no host. The value must be a bare host name without scheme, port or
// path, because isSafeFirstPartyURL compares it with url.host alone.
#define VELMORA_LEGAL_WEBSITE_HOST "legal.example.invalid"
#endif

namespace velmora::mac {

const std::string& AccountLegalWebsite::host() {
  static const std::string host = text::ascii_lower(VELMORA_LEGAL_WEBSITE_HOST);
  return host;
}

std::string description(AccountLegalMetadataValidationError error) {
  using enum AccountLegalMetadataValidationError;
  switch (error) {
    case invalidTitle:
      return "The legal document title is invalid.";
    case invalidVersion:
      return "The legal document version is invalid.";
    case invalidBody:
      return "The legal document text is invalid.";
    case invalidHash:
    case hashMismatch:
      return "The legal document integrity check failed.";
    case remoteResource:
      return "The legal document contains a remote resource.";
    case unsafeURL:
    case mismatchedDocumentURL:
      break;
  }
  return "The legal document link is invalid.";
}

std::string AccountLegalDocumentMetadata::sha256(std::string_view text) { return digest::sha256_hex(text); }

// Uppercase hex is refused: digests are compared as plain strings, so a second spelling of one
// digest would count as a mismatch.
bool AccountLegalDocumentMetadata::isValidSHA256(std::string_view text) {
  return text.size() == 64 && text::is_lower_hex(text);
}

// The limit counts UTF-8 bytes, so a title of two-byte letters ends at 40 of them. Comparing with
// the trimmed text refuses surrounding white space instead of silently removing it.
bool AccountLegalDocumentMetadata::isValidTitle(std::string_view title) {
  return !title.empty() && title.size() <= 80 && text::trim(title) == title && !unicode::containsControlCharacter(title);
}

// The version becomes part of file paths in the document store, so "/" is excluded and the first
// character must be a letter or digit: "1.0_b" passes, while "..", ".x" and "a/b" fail.
bool AccountLegalDocumentMetadata::isValidVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  const auto alphanumeric = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alphanumeric(version.front())) return false;
  for (const char c : version.substr(1)) {
    if (!alphanumeric(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Scheme and host are compared without regard to case. The slash that ends the prefix keeps
// "/velmoras/" out. Which document the path names is checked later, when
// AccountLegalDocumentsResponse::make pairs the two records.
bool AccountLegalDocumentMetadata::isSafeFirstPartyURL(const Url& url) {
  if (text::ascii_lower(url.scheme) != "https") return false;
  if (!url.host || text::ascii_lower(*url.host) != AccountLegalWebsite::host()) return false;
  if (url.user || url.password || url.port || url.query || url.fragment) return false;
  return url.path.starts_with("/velmora/");
}

// The digest covers exact bytes, so variants of one text are refused: no byte order mark, no CR,
// and a single line feed at the end. "a\n" passes, "a" and "a\n\n" fail. Refusing "<" outright
// also means that the autolinks and "<...>" destinations handled in legal_markdown.cpp cannot
// occur in a validated body.
bool AccountLegalDocumentMetadata::isValidBodyBytes(std::string_view body) {
  if (body.empty() || body.size() > maximumBodyBytes) return false;
  if (text::trim(body).empty()) return false;
  if (body.find('<') != std::string_view::npos) return false;
  if (body.starts_with("\xEF\xBB\xBF")) return false;
  if (body.find('\r') != std::string_view::npos) return false;
  if (body.back() != '\n') return false;
  if (body.size() >= 2 && body[body.size() - 2] == '\n') return false;
  // Tab and line feed are the only control characters a document may hold.
  std::string withoutAllowed(body);
  for (char& c : withoutAllowed) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return !unicode::containsControlCharacter(withoutAllowed);
}

// Unlike isSafeFirstPartyURL, this accepts other https hosts. The inline parser in
// legal_markdown.cpp calls it too, so a change here affects both which bodies validate and which
// targets become links. Relative targets fail for lack of a scheme.
bool AccountLegalDocumentMetadata::isSafeMarkdownLinkTarget(std::string_view target) {
  if (target.empty()) return false;
  for (std::size_t i = 0; i < target.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(target.substr(i), &c);
    if (length == 0 || text::is_unicode_white_space(c)) return false;
    i += length;
  }
  if (unicode::containsControlCharacter(target)) return false;
  const auto url = Url::parse(target);
  if (!url || url->scheme.empty()) return false;
  const std::string scheme = text::ascii_lower(url->scheme);
  if (scheme == "https") return url->host && !url->host->empty() && !url->user && !url->password;
  if (scheme == "mailto") {
    // A query is refused because in a mailto link it can preset the subject, the text or further
    // recipients.
    return !url->host && !url->user && !url->password && !url->query && !url->fragment &&
           url->path.find('@') != std::string::npos && url->path.find('/') == std::string::npos;
  }
  return false;
}

bool AccountLegalDocumentMetadata::hasOnlySafeMarkdownResources(std::string_view body) {
  if (body.find("![") != std::string_view::npos) return false;
  if (text::ascii_lower(body).find("http://") != std::string::npos) return false;
  // A definition such as "[a]: target" keeps its target away from "](", where the loop below would
  // not see it, so the whole form is refused.
  static const TextPattern referenceDefinition("(?m)^[\\t ]{0,3}\\[[^\\]\\r\\n]+\\]:[\\t ]*");
  if (referenceDefinition.found(body)) return false;
  for (std::size_t at = body.find("]("); at != std::string_view::npos; at = body.find("](", at)) {
    const std::size_t start = at + 2;
    // The target runs to the first ")", without support for titles or nested parentheses. From
    // "[a](t "x")" the inline parser would read the destination "t", but here the target includes
    // the title, and its space makes the body fail.
    const std::size_t close = body.find(')', start);
    if (close == std::string_view::npos) return false;
    if (!isSafeMarkdownLinkTarget(body.substr(start, close - start))) return false;
    at = close + 1;
  }
  return true;
}

// The first broken rule decides the error. Body size is checked before the link scan and the
// digest, which bounds their work. The record is filled after the last check, so a failed call
// yields no half-built document.
std::expected<AccountLegalDocumentMetadata, AccountLegalMetadataValidationError> AccountLegalDocumentMetadata::make(
    std::string title, std::string version, Url url, std::string bodySHA256, std::string bodyMarkdown) {
  using enum AccountLegalMetadataValidationError;
  if (!isValidTitle(title)) return std::unexpected(invalidTitle);
  if (!isValidVersion(version)) return std::unexpected(invalidVersion);
  if (!isSafeFirstPartyURL(url)) return std::unexpected(unsafeURL);
  if (!isValidSHA256(bodySHA256)) return std::unexpected(invalidHash);
  if (!isValidBodyBytes(bodyMarkdown)) return std::unexpected(invalidBody);
  if (!hasOnlySafeMarkdownResources(bodyMarkdown)) return std::unexpected(remoteResource);
  if (sha256(bodyMarkdown) != bodySHA256) return std::unexpected(hashMismatch);
  AccountLegalDocumentMetadata document;
  document.title_ = std::move(title);
  document.version_ = std::move(version);
  document.url_ = std::move(url);
  document.bodySHA256_ = std::move(bodySHA256);
  document.bodyMarkdown_ = std::move(bodyMarkdown);
  return document;
}

std::expected<AccountLegalDocumentMetadata, AccountLegalMetadataValidationError> AccountLegalDocumentMetadata::make(
    std::string title, std::string version, Url url, std::string bodyMarkdown) {
  // Must stay a statement of its own: the evaluation order of arguments is unspecified, so hashing
  // inside the call could read bodyMarkdown after it was moved from. The digest check in the other
  // overload then holds by construction, while the other rules still apply.
  std::string digest = sha256(bodyMarkdown);
  return make(std::move(title), std::move(version), std::move(url), std::move(digest), std::move(bodyMarkdown));
}

using decoding::Keyed;

Decoded<AccountLegalDocumentMetadata> AccountLegalDocumentMetadata::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountLegalDocumentMetadata"));
  auto title = TRY(keyed.required("title", decoding::string));
  auto version = TRY(keyed.required("version", decoding::string));
  const auto urlText = TRY(keyed.required("url", decoding::string));
  auto digest = TRY(keyed.required("body_sha256", decoding::string));
  auto body = TRY(keyed.required("body_markdown", decoding::string));
  auto url = Url::parse(urlText);
  if (!url) return std::unexpected(DecodingError{"url: Legal document URL is invalid."});
  auto document = make(std::move(title), std::move(version), std::move(*url), std::move(digest), std::move(body));
  // The specific error from make is dropped, so a bad title or version is also reported under
  // body_markdown.
  if (!document) return std::unexpected(DecodingError{"body_markdown: Legal document content is unsafe."});
  return std::move(*document);
}

namespace {

// Removes one slash at most, so "/velmora/terms" and "/velmora/terms/" come out equal while
// "/velmora/terms//" still differs.
std::string pathWithoutTrailingSlash(const Url& url) {
  std::string path = url.path;
  if (path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace

// Both parameters have the same type, so this path check is what catches Terms and Privacy passed
// in swapped order.
std::expected<AccountLegalDocumentsResponse, AccountLegalMetadataValidationError> AccountLegalDocumentsResponse::make(
    AccountLegalDocumentMetadata termsOfUse, AccountLegalDocumentMetadata privacyPolicy) {
  if (pathWithoutTrailingSlash(termsOfUse.url()) != "/velmora/terms" ||
      pathWithoutTrailingSlash(privacyPolicy.url()) != "/velmora/privacy") {
    return std::unexpected(AccountLegalMetadataValidationError::mismatchedDocumentURL);
  }
  return AccountLegalDocumentsResponse(std::move(termsOfUse), std::move(privacyPolicy));
}

Decoded<AccountLegalDocumentsResponse> AccountLegalDocumentsResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountLegalDocumentsResponse"));
  auto terms = TRY(keyed.required("terms_of_use", AccountLegalDocumentMetadata::decode));
  auto privacy = TRY(keyed.required("privacy_policy", AccountLegalDocumentMetadata::decode));
  auto documents = make(std::move(terms), std::move(privacy));
  if (!documents) {
    return std::unexpected(DecodingError{"terms_of_use: Legal document links do not match their document kinds."});
  }
  return std::move(*documents);
}

std::string rawValue(AccountLegalDocumentDisplayState state) {
  switch (state) {
    case AccountLegalDocumentDisplayState::current:
      return "Current";
    case AccountLegalDocumentDisplayState::offlineCopy:
      return "Online verification required";
    case AccountLegalDocumentDisplayState::updatedReviewRequired:
      break;
  }
  return "Updated \xE2\x80\x94 review required";
}

// Inverse of rawValue by exact comparison. A new state must be added to this list by hand,
// otherwise its text reads back as nullopt.
std::optional<AccountLegalDocumentDisplayState> legalDocumentDisplayState(std::string_view raw) {
  for (const auto state : {AccountLegalDocumentDisplayState::current, AccountLegalDocumentDisplayState::offlineCopy,
                           AccountLegalDocumentDisplayState::updatedReviewRequired}) {
    if (rawValue(state) == raw) return state;
  }
  return std::nullopt;
}

bool isServerConfirmed(AccountLegalDocumentDisplayState state) {
  return state != AccountLegalDocumentDisplayState::offlineCopy;
}

// Sets both flags unconditionally, so it fits the moment when both documents have been agreed to.
// The values are positional: a version swapped with a digest would compile and then fail in
// isCurrent.
AccountLegalAcknowledgement AccountLegalAcknowledgement::of(const AccountLegalDocumentsResponse& documents) {
  return {documents.termsOfUse().version(),   documents.termsOfUse().bodySHA256(),    true,
          documents.privacyPolicy().version(), documents.privacyPolicy().bodySHA256(), true};
}

// Version and digest must both match, so a text changed under an unchanged version makes the
// acknowledgement stale.
bool AccountLegalAcknowledgement::isCurrent(const AccountLegalDocumentsResponse& documents) const {
  return termsAccepted && privacyAcknowledged && termsVersion == documents.termsOfUse().version() &&
         termsBodySHA256 == documents.termsOfUse().bodySHA256() &&
         privacyVersion == documents.privacyPolicy().version() &&
         privacyBodySHA256 == documents.privacyPolicy().bodySHA256();
}

Decoded<AccountLegalAcknowledgement> AccountLegalAcknowledgement::decode(const json::Value& value) {
  using R = AccountLegalAcknowledgement;
  static const auto kTable = decoding::table<R>(
      "AccountLegalAcknowledgement", decoding::required("terms_version", &R::termsVersion, decoding::string),
      decoding::required("terms_body_sha256", &R::termsBodySHA256, decoding::string),
      decoding::required("terms_accepted", &R::termsAccepted, decoding::boolean),
      decoding::required("privacy_version", &R::privacyVersion, decoding::string),
      decoding::required("privacy_body_sha256", &R::privacyBodySHA256, decoding::string),
      decoding::required("privacy_acknowledged", &R::privacyAcknowledged, decoding::boolean));
  return kTable.decode(value);
}

// The `required` flag is taken as sent and not compared with the two others;
// AccountLegalReviewAcknowledgement::of decides from the versions and those two flags.
Decoded<AccountLegalReviewStatus> AccountLegalReviewStatus::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountLegalReviewStatus"));
  AccountLegalReviewStatus out;
  out.required = TRY(keyed.required("required", decoding::boolean));
  const auto terms = TRY(keyed.required("terms_of_use", [](const json::Value& v) { return Keyed::open(v, "terms"); }));
  out.termsOfUse.currentVersion = TRY(terms.required("current_version", decoding::string));
  out.termsOfUse.accepted = TRY(terms.required("accepted", decoding::boolean));
  const auto privacy =
      TRY(keyed.required("privacy_policy", [](const json::Value& v) { return Keyed::open(v, "privacy"); }));
  out.privacyPolicy.currentVersion = TRY(privacy.required("current_version", decoding::string));
  out.privacyPolicy.acknowledged = TRY(privacy.required("acknowledged", decoding::boolean));
  return out;
}

// Gives nothing in two cases: the documents are not the versions named in the status, or both are
// already settled. Otherwise it fills the open halves. With Terms accepted and Privacy not, the
// three privacy fields are set and the terms fields stay empty.
std::optional<AccountLegalReviewAcknowledgement> AccountLegalReviewAcknowledgement::of(
    const AccountLegalDocumentsResponse& documents, const AccountLegalReviewStatus& reviewStatus) {
  if (documents.termsOfUse().version() != reviewStatus.termsOfUse.currentVersion ||
      documents.privacyPolicy().version() != reviewStatus.privacyPolicy.currentVersion) {
    return std::nullopt;
  }
  if (reviewStatus.termsOfUse.accepted && reviewStatus.privacyPolicy.acknowledged) return std::nullopt;
  AccountLegalReviewAcknowledgement out;
  if (!reviewStatus.termsOfUse.accepted) {
    out.termsVersion = documents.termsOfUse().version();
    out.termsBodySHA256 = documents.termsOfUse().bodySHA256();
    out.termsAccepted = true;
  }
  if (!reviewStatus.privacyPolicy.acknowledged) {
    out.privacyVersion = documents.privacyPolicy().version();
    out.privacyBodySHA256 = documents.privacyPolicy().bodySHA256();
    out.privacyAcknowledged = true;
  }
  return out;
}

bool AccountLegalReviewAcknowledgement::isCurrent(const AccountLegalDocumentsResponse& documents,
                                                  const AccountLegalReviewStatus& reviewStatus) const {
  // Recomputing covers a change on either side. An acknowledgement of both halves stops matching
  // once the status shows Terms as accepted, since the expected value then holds the privacy half
  // alone.
  const auto expected = of(documents, reviewStatus);
  return expected && *expected == *this;
}

Decoded<AccountLegalReviewAcknowledgement> AccountLegalReviewAcknowledgement::decode(const json::Value& value) {
  using R = AccountLegalReviewAcknowledgement;
  // Fields are optional because a settled half is left out. A half with a field missing decodes
  // but does not pass isCurrent, since of sets its three fields together.
  static const auto kTable = decoding::table<R>(
      "AccountLegalReviewAcknowledgement", decoding::optional("terms_version", &R::termsVersion, decoding::string),
      decoding::optional("terms_body_sha256", &R::termsBodySHA256, decoding::string),
      decoding::optional("terms_accepted", &R::termsAccepted, decoding::boolean),
      decoding::optional("privacy_version", &R::privacyVersion, decoding::string),
      decoding::optional("privacy_body_sha256", &R::privacyBodySHA256, decoding::string),
      decoding::optional("privacy_acknowledged", &R::privacyAcknowledged, decoding::boolean));
  return kTable.decode(value);
}

// The keys must match the ones decode reads. ordered_json keeps insertion order, so the order of
// these assignments is the order in the output.
nlohmann::ordered_json account_json::encode(const AccountLegalDocumentMetadata& document) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = document.title();
  out["version"] = document.version();
  out["url"] = document.url().absoluteString;
  out["body_sha256"] = document.bodySHA256();
  out["body_markdown"] = document.bodyMarkdown();
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountLegalDocumentsResponse& documents) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["terms_of_use"] = encode(documents.termsOfUse());
  out["privacy_policy"] = encode(documents.privacyPolicy());
  return out;
}

nlohmann::ordered_json account_json::encode(const AccountLegalAcknowledgement& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["terms_version"] = a.termsVersion;
  out["terms_body_sha256"] = a.termsBodySHA256;
  out["terms_accepted"] = a.termsAccepted;
  out["privacy_version"] = a.privacyVersion;
  out["privacy_body_sha256"] = a.privacyBodySHA256;
  out["privacy_acknowledged"] = a.privacyAcknowledged;
  return out;
}

// Empty fields are left out rather than written as null, so a settled half does not appear in the
// object.
nlohmann::ordered_json account_json::encode(const AccountLegalReviewAcknowledgement& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (a.termsVersion) out["terms_version"] = *a.termsVersion;
  if (a.termsBodySHA256) out["terms_body_sha256"] = *a.termsBodySHA256;
  if (a.termsAccepted) out["terms_accepted"] = *a.termsAccepted;
  if (a.privacyVersion) out["privacy_version"] = *a.privacyVersion;
  if (a.privacyBodySHA256) out["privacy_body_sha256"] = *a.privacyBodySHA256;
  if (a.privacyAcknowledged) out["privacy_acknowledged"] = *a.privacyAcknowledged;
  return out;
}

}  // namespace velmora::mac
