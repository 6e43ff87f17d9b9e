/*
 * Turns failed account calls into one error value and that value into the sentence shown to the
 * user. For an HTTP reply, httpError first reads the message and code out of the body, then walks
 * an ordered list of status, path and code rules until one returns either a fixed kind or an
 * httpStatus error carrying its own text. errorDescription later maps the kind to its sentence,
 * and describe does the same for the wider set of call failures. Nothing here keeps state between
 * calls, but the order of the rules in httpError decides the result.
 */
#include "account_client/account_client_error.hpp"

#include "account_client/account_redaction.hpp"
#include "support/decoding.hpp"
#include "support/text_pattern.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// kind_ starts as malformedServerURL, so that case below only breaks, and a value outside the
// three listed would keep the same kind.
AccountClientError::AccountClientError(AccountServerURLError error) : kind_(Kind::malformedServerURL) {
  switch (error) {
    case AccountServerURLError::emptyServerURL:
      kind_ = Kind::emptyServerURL;
      break;
    case AccountServerURLError::insecureServerURL:
      kind_ = Kind::insecureServerURL;
      break;
    case AccountServerURLError::malformedServerURL:
      break;
  }
}

// Kind and payload are set together here, because the public Kind constructor leaves login_ empty
// and a reader of login() would find nothing.
AccountClientError AccountClientError::pendingLogin(AccountPendingLogin login) {
  AccountClientError error(Kind::pendingLogin);
  error.login_ = std::move(login);
  return error;
}

// Both sizes share one type, so swapped arguments would compile and the sentence would report them
// the wrong way round: expected comes first.
AccountClientError AccountClientError::sourceFileSizeMismatch(std::uint64_t expected, std::uint64_t actual) {
  AccountClientError error(Kind::sourceFileSizeMismatch);
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

AccountClientError AccountClientError::chunkSizeMismatch(std::uint64_t expected, std::uint64_t actual) {
  AccountClientError error(Kind::chunkSizeMismatch);
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

// The message may be empty. errorDescription then builds a sentence from the status, so 404 with
// no text reads "Account request failed with HTTP 404."
AccountClientError AccountClientError::httpStatus(int status, std::string message) {
  AccountClientError error(Kind::httpStatus);
  error.status_ = status;
  error.message_ = std::move(message);
  return error;
}

AccountClientError AccountClientError::requestFailed(std::string message) {
  AccountClientError error(Kind::requestFailed);
  error.message_ = std::move(message);
  return error;
}

std::string AccountClientError::errorDescription() const {
  // The switch has no default, which lets a compiler warn when a new Kind has no sentence.
  // decodingFailed breaks out to the return after the switch, which also gives the function a
  // result for a value outside the enum.
  switch (kind_) {
    case Kind::pendingLogin:
      return "Sign-in approval is required.";
    case Kind::sourceFileSizeMismatch:
      return "Clone transfer ciphertext size did not match metadata (expected " + std::to_string(expected_) +
             " bytes, found " + std::to_string(actual_) + ").";
    case Kind::chunkSizeMismatch:
      return "Clone transfer chunk size did not match metadata (expected " + std::to_string(expected_) +
             " bytes, received " + std::to_string(actual_) + ").";
    case Kind::httpStatus:
      return message_.empty() ? "Account request failed with HTTP " + std::to_string(status_) + "." : message_;
    // Unlike httpStatus, this has no fallback: an empty message gives an empty sentence, so
    // whoever creates the error must supply text.
    case Kind::requestFailed:
      return message_;
    case Kind::emptyServerURL:
      return velmora::mac::description(AccountServerURLError::emptyServerURL);
    case Kind::malformedServerURL:
      return velmora::mac::description(AccountServerURLError::malformedServerURL);
    case Kind::insecureServerURL:
      return velmora::mac::description(AccountServerURLError::insecureServerURL);
    case Kind::invalidServerResponse:
      return "Account server response was invalid.";
    case Kind::unauthorized:
      return "Sign in again.";
    case Kind::forbidden:
      return "This account is not allowed to perform that action.";
    case Kind::deviceEnrollmentRequired:
      return "This Mac needs fresh device authorization.";
    case Kind::deviceIdentityAccountConflict:
      return "This Mac is currently registered to another account.";
    case Kind::networkUnavailable:
      return "Account server is unavailable.";
    // The wording is conditional and does not confirm that the address already has an account.
    case Kind::emailAlreadyRegistered:
      return "If this email can be registered, an activation link will be sent.";
    case Kind::accountNotActivated:
      return "Your account is not activated. Use the activation link sent to your email or resend it.";
    case Kind::legalAcknowledgementRequired:
      return "Agree to the Terms of Use and acknowledge the Privacy Policy.";
    case Kind::legalDocumentsChanged:
      return "The Terms of Use or Privacy Policy changed. Review the current documents and try again.";
    case Kind::passkeysNotConfigured:
      return "Passkeys are not configured on this server.";
    case Kind::deviceProofUnavailable:
      return "Secure device authentication is unavailable.";
    case Kind::accountLoginSecurityUnavailable:
      return "Account session security is unavailable on this server version.";
    case Kind::invalidChunkMetadata:
      return "Clone transfer chunk metadata is invalid.";
    case Kind::chunkFileReadFailed:
      return "Clone transfer ciphertext could not be read.";
    case Kind::chunkFileWriteFailed:
      return "Clone transfer ciphertext could not be written.";
    case Kind::chunkDigestMismatch:
      return "Clone transfer chunk digest did not match.";
    case Kind::decodingFailed:
      break;
  }
  return "Account server response could not be decoded.";
}

// A cancellation can sit at two depths: directly in the variant, or inside an EngineCallError,
// which is a variant itself. Testing only the outer level would report a cancelled engine call as
// an ordinary failure.
bool isCancellation(const AccountCallError& error) {
  if (std::holds_alternative<CancellationError>(error)) return true;
  const auto* engine = std::get_if<EngineCallError>(&error);
  return engine != nullptr && std::holds_alternative<CancellationError>(*engine);
}

// The pointer refers into the given error, so it is valid only while that error lives and keeps
// this alternative. It is null for the other alternatives.
const AccountClientError* accountClientError(const AccountCallError& error) {
  return std::get_if<AccountClientError>(&error);
}

std::string describe(const AccountCallError& error) {
  // One overload for each alternative of AccountCallError, with no catch-all, so a new alternative
  // should get its own sentence here. The encoding error's own message is left out in favour of a
  // general text.
  struct Describe {
    std::string operator()(const AccountClientError& e) const { return e.errorDescription(); }
    std::string operator()(const CancellationError&) const { return "The account request was cancelled."; }
    std::string operator()(const AccountEncodingError&) const { return "Account request failed."; }
    std::string operator()(AccountSupportMultipartEncodingError e) const { return description(e); }
    std::string operator()(const EngineCallError& e) const { return velmora::mac::describe(e); }
  };
  return std::visit(Describe{}, error);
}

namespace {

// The error body: a string "message" (required) and an optional string "code".
struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
};

// Succeeds only if the body parses, opens as a keyed object and has a string "message". A "code"
// that fails to read rejects the whole body, message included, and responseMessage then treats the
// body as plain text.
std::optional<ErrorBody> errorBody(std::string_view body) {
  auto document = decoding::parseDocument(body);
  if (!document) return std::nullopt;
  auto keyed = decoding::Keyed::open(*document, "AccountErrorResponse");
  if (!keyed) return std::nullopt;
  auto message = keyed->required("message", decoding::string);
  if (!message) return std::nullopt;
  auto code = keyed->optional("code", decoding::string);
  if (!code) return std::nullopt;
  return ErrorBody{std::move(*message), std::move(*code)};
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

// A decoded message is trimmed but otherwise kept, inner line breaks included, and may end up
// empty. Only a body that is not an error body goes on to the plain-text and HTML steps.
std::string AccountClientErrors::responseMessage(std::string_view body) {
  if (const auto decoded = errorBody(body)) return trimmed(decoded->message);
  // Checked before the pattern and the lowercasing below, so both work on valid UTF-8 only.
  if (!text::is_valid_utf8(body)) return "";
  static const TextPattern whiteSpace(R"(\s+)");
  // Each run of white space becomes one space before the ends are trimmed: "Bad\n\n  gateway\n"
  // becomes "Bad gateway". Trimming also puts a leading doctype at position 0, where looksLikeHTML
  // expects it.
  const std::string collapsed = trimmed(whiteSpace.replacingAll(body, " "));
  if (looksLikeHTML(collapsed)) return "Account server returned an HTML error page.";
  return collapsed;
}

// Decodes the body independently of responseMessage. A code of only white space comes back as an
// empty string, not as none, and so matches none of the codes httpError compares with.
std::optional<std::string> AccountClientErrors::responseCode(std::string_view body) {
  const auto decoded = errorBody(body);
  if (!decoded || !decoded->code) return std::nullopt;
  return trimmed(*decoded->code);
}

// The doctype counts only at the very start, while the tags count anywhere. They are searched
// without a closing bracket so that one with attributes, such as <html lang="en">, is found too.
bool AccountClientErrors::looksLikeHTML(std::string_view text) {
  const std::string lowered = unicode::lowercased(text);
  return lowered.starts_with("<!doctype html") || lowered.find("<html") != std::string::npos ||
         lowered.find("<head") != std::string::npos || lowered.find("<body") != std::string::npos;
}

// The profile rule is a prefix ending in a slash, so "/v1/account/profile/email" matches and
// "/v1/account/profile" does not. The two recovery paths must match exactly.
bool AccountClientErrors::isAccountEmailSecurityPath(const std::optional<std::string>& path) {
  if (!path) return false;
  return path->starts_with("/v1/account/profile/") || *path == "/v1/auth/password-recovery-requests" ||
         *path == "/v1/auth/password-recovery-completions";
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return unicode::caseInsensitiveEqual(a, b); }

}  // namespace

// Known server texts are compared whole, ignoring case, and replaced by fixed sentences. Anything
// else, even a known text with extra words, is shown after redaction, so callers can pass the raw
// message.
std::string AccountClientErrors::authFormDisplayMessage(std::string_view message,
                                                        const std::vector<std::string>& secrets) {
  const std::string text = trimmed(message);
  for (const char* wrongPassword : {"invalid email or password", "user not found", "incorrect password"}) {
    if (equalsIgnoringCase(text, wrongPassword)) return "Incorrect password.";
  }
  if (equalsIgnoringCase(text, "too many login attempts")) return "Too many login attempts. Try again later.";
  if (equalsIgnoringCase(text, "too many registration attempts")) {
    return "Too many registration attempts. Try again later.";
  }
  return AccountRedaction::redactedMessage(text, secrets, 4);
}

// Every branch returns a fixed sentence, so no server text gets through and no secrets are needed.
// The resend path wins over the message, and the message wins over the register path: a reply on
// "/v1/auth/register" saying "too many login attempts" gets the login sentence. An unknown text on
// another path also counts as a login limit.
std::string AccountClientErrors::authFormRateLimitDisplayMessage(std::string_view message,
                                                                 const std::optional<std::string>& path) {
  const std::string text = trimmed(message);
  if (path == "/v1/auth/activation/resend") return "Wait before requesting another activation email.";
  if (equalsIgnoringCase(text, "too many registration attempts")) {
    return "Too many registration attempts. Try again later.";
  }
  if (equalsIgnoringCase(text, "too many login attempts")) return "Too many login attempts. Try again later.";
  if (path == "/v1/auth/register") return "Too many registration attempts. Try again later.";
  return "Too many login attempts. Try again later.";
}

bool AccountClientErrors::isNetworkUnavailable(int code) {
  using namespace AccountURLErrorCode;
  // Cancellation, a bad URL and the two TLS codes are not in the list, so they are not reported as
  // the network being unavailable.
  return code == cannotFindHost || code == cannotConnectToHost || code == dnsLookupFailed ||
         code == networkConnectionLost || code == notConnectedToInternet || code == timedOut;
}

// The first matching rule returns, so specific rules must stay above the general one for the same
// status. For 403, for example, the login code and path rules come before the plain forbidden
// result. A new rule placed below its status's catch-all would not be reached.
AccountClientError AccountClientErrors::httpError(int status, const std::optional<std::string>& path,
                                                  std::string_view body, const std::vector<std::string>& secrets,
                                                  bool isPasskeyRequest, bool usesAuthFormErrorMessages) {
  using Kind = AccountClientError::Kind;
  const std::string message = responseMessage(body);
  const std::optional<std::string> code = responseCode(body);
  const bool support = path == "/support/app";
  // Rules that show server text use this redacted copy, except the form rules: they pass the raw
  // message to authFormDisplayMessage, which matches known texts first and redacts the rest
  // itself.
  const std::string redacted = AccountRedaction::redactedMessage(message, secrets, support ? 1 : 4);
  const bool form = usesAuthFormErrorMessages;
  // The comparison is exact and case-sensitive, and false when the reply has no code.
  const auto is = [&](const char* expected) { return code && *code == expected; };
  const auto at = [&](const char* expected) { return path && *path == expected; };
  const auto withMessage = [&](std::string text) { return AccountClientError::httpStatus(status, std::move(text)); };
  // Falls back to the given sentence when no text is left, where withMessage(redacted) would leave
  // errorDescription to name the bare status.
  const auto redactedOr = [&](const char* fallback) { return withMessage(redacted.empty() ? fallback : redacted); };

  if (status == 400 && is("legal_acknowledgement_required")) return AccountClientError(Kind::legalAcknowledgementRequired);
  if (status == 409 && is("legal_documents_changed")) return AccountClientError(Kind::legalDocumentsChanged);
  if (status == 400 && support) return withMessage("Check the support subject, message, and attached files.");
  // Ends the 400 rules: the legal code and the support path had to be tested above it.
  if (status == 400) return withMessage(redacted);
  // Stands before the message rule, so a rejected login reads the same whatever the server wrote.
  if (status == 401 && form && at("/v1/auth/login")) return withMessage("Incorrect password.");
  if (status == 401 && form && !message.empty()) return withMessage(authFormDisplayMessage(message, secrets));
  // Reached only when the server sent no message, since the line above takes every form reply that
  // has one.
  if (status == 401 && form && at("/v1/auth/register")) return withMessage("Registration request was rejected.");
  if (status == 401 && isPasskeyRequest) return withMessage("Passkey could not verify this account. Use your password.");
  if (status == 401) return AccountClientError(Kind::unauthorized);
  // The code is tested before the general login rejection below, which would otherwise hide that
  // the account still needs activation.
  if (status == 403 && form && at("/v1/auth/login") && is("account_not_activated"))
    return AccountClientError(Kind::accountNotActivated);
  if (status == 403 && form && at("/v1/auth/login")) return withMessage("Sign-in request was rejected.");
  // With form wording on, a reply with any message stops here, so the device and profile rules
  // below see it only when the message is empty.
  if (status == 403 && form && !message.empty()) return withMessage(authFormDisplayMessage(message, secrets));
  if (status == 403 && at("/v1/account/devices/register") && is("device_enrollment_required"))
    return AccountClientError(Kind::deviceEnrollmentRequired);
  if (status == 403 && path && path->starts_with("/v1/account/profile/"))
    return redactedOr("The current password could not be verified.");
  if (status == 403) return AccountClientError(Kind::forbidden);
  // The 409 rules each need a path and a code. There is no catch-all for 409, so an unmatched
  // conflict falls to the last line and shows its redacted message.
  if (status == 409 && at("/v1/account/devices/register") && is("device_identity_account_conflict"))
    return AccountClientError(Kind::deviceIdentityAccountConflict);
  if (status == 409 && form && at("/v1/auth/register") && is("account_not_activated"))
    return AccountClientError(Kind::accountNotActivated);
  if (status == 409 && form && at("/v1/auth/register") && is("email_already_registered"))
    return AccountClientError(Kind::emailAlreadyRegistered);
  if (status == 429 && form) return withMessage(authFormRateLimitDisplayMessage(message, path));
  if (status == 429 && support) return withMessage("Too many support requests. Wait a moment and try again.");
  if (status == 413 && support) return withMessage("Attached files must be 50 MiB or smaller in total.");
  if (status == 415 && support) return withMessage("One or more attached files could not be accepted.");
  if (status == 500 && support) return withMessage("Support request could not be sent.");
  if (status == 502 || status == 504) return AccountClientError(Kind::networkUnavailable);
  // The 503 rules run from passkey to resend, email security and support before the general one. A
  // passkey request is therefore reported as not configured whatever its path.
  if (status == 503 && isPasskeyRequest) return AccountClientError(Kind::passkeysNotConfigured);
  if (status == 503 && at("/v1/auth/activation/resend"))
    return withMessage("Activation email is temporarily unavailable. Try again later.");
  if (status == 503 && isAccountEmailSecurityPath(path))
    return redactedOr("Security email delivery is temporarily unavailable.");
  if (status == 503 && support) return withMessage("Support mail service is temporarily unavailable.");
  if (status == 503) return AccountClientError(Kind::networkUnavailable);
  // Takes whatever no rule claimed, such as a 404, or a 500 outside the support path.
  return withMessage(redacted);
}

}  // namespace velmora::mac
