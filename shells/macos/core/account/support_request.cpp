/*
 * Builds a support request from typed text and attachments, then writes it out as a multipart
 * body. An attachment cleans its name and type when constructed, and a request comes only from
 * `make`, which applies the same validation a form can run on its own. The encoder relies on both:
 * it checks only the limit, the boundary and collisions. It then runs one append routine twice,
 * first to measure and then to write, so both passes agree on the size. The response decoder
 * stands apart from this path.
 */
#include "account/support_request.hpp"

#include <array>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::string description(AccountSupportValidationError error) {
  using enum AccountSupportValidationError;
  switch (error) {
    case emptySubject:
      return "Enter a support subject.";
    case subjectTooLong:
      return "Support subject must be 180 UTF-8 bytes or fewer.";
    case invalidSubject:
      return "Support subject contains unsupported control characters.";
    case emptyMessage:
      return "Describe the problem.";
    case messageTooLong:
      return "Support message must be 5,000 UTF-8 bytes or fewer.";
    case invalidMessage:
      return "Support message contains unsupported control characters.";
    case submissionConfirmationRequired:
      return "Review the support message and attached files, then confirm that you want to send them.";
    case attachmentsTooLarge:
      // Leaves the switch for the final return, which also gives the function a result for a value
      // outside the enumeration.
      break;
  }
  return "Attached files must be 50 MiB or smaller in total.";
}

std::string description(AccountSupportMultipartEncodingError error) {
  switch (error) {
    case AccountSupportMultipartEncodingError::invalidBoundary:
      return "Support request could not create a safe upload boundary.";
    case AccountSupportMultipartEncodingError::boundaryCollision:
      return "Support request could not safely encode its content.";
    case AccountSupportMultipartEncodingError::bodyTooLarge:
      break;
  }
  return "Support request is too large to send.";
}

namespace {

// Once a first character to keep is found, the search from the end must find one too, so the
// length cannot wrap.
std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// Whether some scalar is a C0 or C1 control character other than those `allowed`.
bool hasControlScalar(std::string_view text, std::u32string_view allowed) {
  // Walks by scalar, not by byte: U+0085 is the two bytes C2 85, while the byte 89 inside "É" (C3
  // 89) is no control character. Bytes that do not decode are stepped over one at a time and do
  // not count as controls.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(text.substr(i), &c);
    if (length == 0) {
      ++i;
      continue;
    }
    if ((c <= 0x1F || (c >= 0x7F && c <= 0x9F)) && allowed.find(c) == std::u32string_view::npos) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string AccountSupportAttachment::safeFilename(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view component = text::trim(slash == std::string_view::npos ? name : name.substr(slash + 1));
  std::string rebuilt;
  bool replacing = false;
  for (std::size_t i = 0; i < component.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode_one(component.substr(i), &c);
    // A byte that does not decode advances by one and counts as a character to replace, so the
    // loop always moves on.
    i += length == 0 ? 1 : length;
    const bool kept = length != 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == ' ' || c == '-' || c == '.' || c == '_');
    if (kept) {
      rebuilt += static_cast<char>(c);
      replacing = false;
    } else if (!replacing) {
      rebuilt += '_';
      replacing = true;
    }
  }
  // Removes leading dots too: ".profile" becomes "profile", and ".." becomes empty and takes the
  // fallback. The text is pure ASCII by now, so the byte cuts below cannot split a character.
  std::string result(trimmedOf(rebuilt, " ._"));
  if (result.empty() || result == "." || result == "..") return fallbackFilename;
  if (result.size() <= maximumFilenameBytes) return result;
  const auto dot = result.rfind('.');
  const std::string suffix = dot == std::string::npos ? "" : result.substr(dot);
  const std::string stemText = dot == std::string::npos ? result : result.substr(0, dot);
  // A 200-byte stem with ".pdf" gets 180 - 4 = 176 bytes, which makes 180 in all. An extension
  // that fills the limit by itself leaves the stem one byte, and the final cut then shortens the
  // extension.
  const std::size_t room = suffix.size() >= maximumFilenameBytes ? 1 : maximumFilenameBytes - suffix.size();
  // Trimmed again because the cut may fall just after a space, dot or underscore.
  std::string stem(trimmedOf(std::string_view(stemText).substr(0, room), " ._"));
  if (stem.empty()) stem = fallbackFilename;
  return (stem + suffix).substr(0, maximumFilenameBytes);
}

std::string AccountSupportAttachment::safeContentType(std::string_view contentType) {
  const std::string lowered = unicode::lowercased(text::trim(contentType));
  const auto slash = lowered.find('/');
  // Exactly one slash is allowed. "text/plain; charset=utf-8" passes here but fails below, as ";",
  // "=" and the space are not in the permitted set.
  if (slash == std::string::npos || lowered.find('/', slash + 1) != std::string::npos) return fallbackContentType;
  const auto restricted = [](std::string_view part) {
    if (part.empty() || part.size() > 127) return false;
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  if (!restricted(std::string_view(lowered).substr(0, slash)) || !restricted(std::string_view(lowered).substr(slash + 1)))
    return fallbackContentType;
  return lowered;
}

AccountSupportAttachment::AccountSupportAttachment(std::string data, std::string_view filename,
                                                   std::string_view contentType)
    : data_(std::move(data)), filename_(safeFilename(filename)), contentType_(safeContentType(contentType)) {}

std::string AccountSupportAttachment::description() const {
  return "AccountSupportAttachment(byteCount: " + std::to_string(data_.size()) +
         ", metadata: [redacted], content: [redacted])";
}

std::optional<AccountSupportValidationError> AccountSupportRequest::validationError(std::string_view subject,
                                                                                    std::string_view message,
                                                                                    bool submissionConfirmed,
                                                                                    std::uint64_t attachmentBytes) {
  using enum AccountSupportValidationError;
  // The order of the checks decides which single problem the user sees first. Lengths are bytes
  // after trimming, so 90 two-byte letters fit the subject and 91 do not.
  const std::string_view trimmedSubject = text::trim(subject);
  if (trimmedSubject.empty()) return emptySubject;
  if (trimmedSubject.size() > maximumSubjectUTF8Bytes) return subjectTooLong;
  if (hasControlScalar(trimmedSubject, U"")) return invalidSubject;
  const std::string_view trimmedMessage = text::trim(message);
  if (trimmedMessage.empty()) return emptyMessage;
  if (trimmedMessage.size() > maximumMessageUTF8Bytes) return messageTooLong;
  // Line breaks and tabs are allowed in the message, whereas the subject allows no control
  // character.
  if (hasControlScalar(trimmedMessage, U"\t\n\r")) return invalidMessage;
  if (!submissionConfirmed) return submissionConfirmationRequired;
  if (attachmentBytes > maximumAttachmentBytes) return attachmentsTooLarge;
  return std::nullopt;
}

std::expected<AccountSupportRequest, AccountSupportValidationError> AccountSupportRequest::make(
    std::string_view subject, std::string_view message, bool submissionConfirmed, std::string_view requestID,
    std::vector<AccountSupportAttachment> attachments) {
  std::uint64_t total = 0;
  // Counted before the attachments are moved into the request, so a refusal comes before any
  // member is filled.
  for (const auto& attachment : attachments) total += attachment.data().size();
  if (const auto error = validationError(subject, message, submissionConfirmed, total)) return std::unexpected(*error);
  AccountSupportRequest request;
  request.subject_ = std::string(text::trim(subject));
  request.message_ = std::string(text::trim(message));
  // Text that has no canonical UUID form is kept with its ASCII letters lowered; `make` has no
  // error for the id.
  request.requestID_ = canonicalLowercaseUUID(requestID).value_or(text::ascii_lower(requestID));
  request.attachments_ = std::move(attachments);
  return request;
}

std::uint64_t AccountSupportRequest::attachmentBytes() const {
  std::uint64_t total = 0;
  for (const auto& attachment : attachments_) total += attachment.data().size();
  return total;
}

std::string AccountSupportRequest::description() const {
  // Confirmation is printed as a constant because `make` refuses a request without it, so no flag
  // is stored.
  return "AccountSupportRequest(subjectUTF8Bytes: " + std::to_string(subject_.size()) +
         ", messageUTF8Bytes: " + std::to_string(message_.size()) +
         ", submissionConfirmed: true, requestID: [redacted], attachmentCount: " + std::to_string(attachments_.size()) +
         ", attachmentBytes: " + std::to_string(attachmentBytes()) + ", content: [redacted])";
}

Decoded<AccountSupportRequestResponse> AccountSupportRequestResponse::decode(const json::Value& value) {
  using R = AccountSupportRequestResponse;
  // Built on the first call and reused by later ones; initialisation of a local static is
  // thread-safe. A missing `reference_id` is accepted, while the other two fields must be present.
  static const auto kTable = decoding::table<R>("AccountSupportRequestResponse",
                                                decoding::required("accepted", &R::accepted, decoding::boolean),
                                                decoding::optional("reference_id", &R::referenceID, decoding::string),
                                                decoding::required("message", &R::message, decoding::string));
  return kTable.decode(value);
}

namespace {

constexpr std::string_view kCRLF = "\r\n";
// Ends with the empty line that separates a part's headers from its content.
constexpr std::string_view kTextType = "Content-Type: text/plain; charset=utf-8\r\n\r\n";

// Views into the request being encoded, valid only while that request lives.
struct TextPart {
  std::string_view name;
  std::string_view value;
};

// Appends pieces while the limit allows; the size pass and the writing pass run the same steps.
class BoundedBody {
 public:
  // With a null `out` the pieces are only counted; otherwise they are appended as well.
  BoundedBody(std::uint64_t limit, std::string* out) : limit_(limit), out_(out) {}
  bool add(std::string_view piece) {
    // `size_` never exceeds `limit_`, so the subtraction cannot wrap, as adding the piece's size
    // first might. With a limit of 10 and 8 used, a piece of 2 fits; one of 3 is refused and
    // leaves the count unchanged.
    if (piece.size() > limit_ - size_) return false;
    size_ += piece.size();
    if (out_ != nullptr) out_->append(piece);
    return true;
  }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
  std::string* out_;
};

// Both passes must go through this one routine: a piece added elsewhere would make the measured
// size wrong. It stops at the first piece that does not fit, so after false the output may hold
// part of a body.
bool appendBody(BoundedBody& body, const AccountSupportRequest& request, std::string_view boundary) {
  const std::array<TextPart, 4> parts = {{{"subject", request.subject()},
                                          {"text", request.message()},
                                          {"submissionConfirmed", "true"},
                                          {"requestID", request.requestID()}}};
  for (const TextPart& part : parts) {
    if (!body.add("--") || !body.add(boundary) || !body.add(kCRLF) ||
        !body.add("Content-Disposition: form-data; name=\"") || !body.add(part.name) || !body.add("\"\r\n") ||
        !body.add(kTextType) || !body.add(part.value) || !body.add(kCRLF)) {
      return false;
    }
  }
  for (const AccountSupportAttachment& attachment : request.attachments()) {
    // The filename goes between quotes without escaping, which holds because `safeFilename` leaves
    // no quote, backslash or line break in it. The content type likewise cannot contain a line
    // break that would start another header.
    if (!body.add("--") || !body.add(boundary) || !body.add(kCRLF) ||
        !body.add("Content-Disposition: form-data; name=\"files\"; filename=\"") || !body.add(attachment.filename()) ||
        !body.add("\"\r\n") || !body.add("Content-Type: ") || !body.add(attachment.contentType()) ||
        !body.add("\r\n\r\n") || !body.add(attachment.data()) || !body.add(kCRLF)) {
      return false;
    }
  }
  // The two trailing hyphens distinguish the closing delimiter from one that opens another part.
  return body.add("--") && body.add(boundary) && body.add("--") && body.add(kCRLF);
}

}  // namespace

std::expected<std::string, AccountSupportMultipartEncodingError> AccountSupportMultipartBody::encode(
    const AccountSupportRequest& request, std::string_view boundary, std::uint64_t bodyLimit) {
  using enum AccountSupportMultipartEncodingError;
  // A limit above the maximum is refused, not lowered to it.
  if (bodyLimit > maximumBodyLimit) return std::unexpected(bodyTooLarge);
  if (boundary.empty() || boundary.size() > 70) return std::unexpected(invalidBoundary);
  for (const char c : boundary) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return std::unexpected(invalidBoundary);
  }
  // Looks for the bare boundary anywhere, which is stricter than looking for a whole delimiter
  // line: with boundary "abc", a message containing "xabcx" already collides.
  const auto collides = [&](std::string_view content) { return content.find(boundary) != std::string_view::npos; };
  if (collides(request.subject()) || collides(request.message()) || collides(request.requestID()))
    return std::unexpected(boundaryCollision);
  for (const auto& attachment : request.attachments()) {
    if (collides(attachment.data()) || collides(attachment.filename()) || collides(attachment.contentType()))
      return std::unexpected(boundaryCollision);
  }
  // The measuring pass copies nothing, so a body over the limit is refused before any buffer is
  // allocated, and the exact size then lets the writing pass fill the buffer without growing it.
  BoundedBody sizing(bodyLimit, nullptr);
  if (!appendBody(sizing, request, boundary)) return std::unexpected(bodyTooLarge);
  std::string out;
  out.reserve(sizing.size());
  BoundedBody writing(bodyLimit, &out);
  if (!appendBody(writing, request, boundary)) return std::unexpected(bodyTooLarge);
  return out;
}

}  // namespace velmora::mac
