#pragma once
// A support request to the account service: a subject, a description and optional attachments,
// sent only after the user confirmed them, every field bounded before a byte is encoded; and its
// multipart/form-data body. Texts of these records show sizes only, never content. Plain values;
// any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class AccountSupportValidationError {
  emptySubject,
  subjectTooLong,
  invalidSubject,
  emptyMessage,
  messageTooLong,
  invalidMessage,
  submissionConfirmationRequired,
  attachmentsTooLarge
};
std::string description(AccountSupportValidationError error);

class AccountSupportAttachment {
 public:
  static constexpr std::size_t maximumFilenameBytes = 180;
  inline static const std::string fallbackFilename = "attachment";
  inline static const std::string fallbackContentType = "application/octet-stream";

  // Keeps the data; the name and the type are sanitised.
  AccountSupportAttachment(std::string data, std::string_view filename, std::string_view contentType);

  const std::string& data() const { return data_; }
  const std::string& filename() const { return filename_; }
  const std::string& contentType() const { return contentType_; }
  bool operator==(const AccountSupportAttachment&) const = default;
  std::string description() const;

  // The last path component, trimmed, with every run of characters other than ASCII letters,
  // digits, space, "-", "." and "_" made one "_", trimmed of spaces, dots and underscores, at most
  // 180 bytes (the extension kept); "attachment" when nothing usable is left.
  static std::string safeFilename(std::string_view name);
  // The lower-cased type when it is exactly "type/subtype" of RFC 6838 restricted names;
  // "application/octet-stream" otherwise (parameters included).
  static std::string safeContentType(std::string_view contentType);

 private:
  std::string data_;
  std::string filename_;
  std::string contentType_;
};

class AccountSupportRequest {
 public:
  static constexpr std::size_t maximumSubjectUTF8Bytes = 180;
  static constexpr std::size_t maximumMessageUTF8Bytes = 5000;
  static constexpr std::uint64_t maximumAttachmentBytes = 52'428'800;

  // Subject and message trimmed and bounded, the submission confirmed, the attachments 50 MiB at
  // most in all. `requestID` is a UUID (any case; kept in lower case).
  static std::expected<AccountSupportRequest, AccountSupportValidationError> make(
      std::string_view subject, std::string_view message, bool submissionConfirmed, std::string_view requestID,
      std::vector<AccountSupportAttachment> attachments);
  // What `make` would refuse, from the attachments' total alone: a form checks it on every edit
  // without copying the files.
  static std::optional<AccountSupportValidationError> validationError(std::string_view subject,
                                                                      std::string_view message,
                                                                      bool submissionConfirmed,
                                                                      std::uint64_t attachmentBytes);

  const std::string& subject() const { return subject_; }
  const std::string& message() const { return message_; }
  bool submissionConfirmed() const { return true; }
  const std::string& requestID() const { return requestID_; }
  const std::vector<AccountSupportAttachment>& attachments() const { return attachments_; }
  std::uint64_t attachmentBytes() const;
  bool operator==(const AccountSupportRequest&) const = default;
  std::string description() const;

 private:
  AccountSupportRequest() = default;
  std::string subject_;
  std::string message_;
  std::string requestID_;
  std::vector<AccountSupportAttachment> attachments_;
};

struct AccountSupportRequestResponse {
  bool accepted = false;
  std::optional<std::string> referenceID = {};
  std::string message;
  bool operator==(const AccountSupportRequestResponse&) const = default;
  static Decoded<AccountSupportRequestResponse> decode(const json::Value& value);
};

enum class AccountSupportMultipartEncodingError { invalidBoundary, boundaryCollision, bodyTooLarge };
std::string description(AccountSupportMultipartEncodingError error);

namespace AccountSupportMultipartBody {
inline constexpr std::uint64_t maximumBodyLimit = 67'108'864;
// The parts "subject", "text", "submissionConfirmed", "requestID" and one "files" part per
// attachment, then the closing delimiter, in one buffer reserved once. `invalidBoundary` for a
// boundary that is not 1 to 70 ASCII letters, digits and "-"; `boundaryCollision` when the
// boundary occurs in any content (the caller tries another); `bodyTooLarge` for a limit above
// 64 MiB or a body above the limit.
std::expected<std::string, AccountSupportMultipartEncodingError> encode(const AccountSupportRequest& request,
                                                                       std::string_view boundary,
                                                                       std::uint64_t bodyLimit);
}  // namespace AccountSupportMultipartBody

}  // namespace velmora::mac
