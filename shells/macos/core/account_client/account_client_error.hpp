#pragma once
// The one error of the account service client, each case with the finished sentence the app shows
// unchanged, and how a failed HTTP reply becomes one (`AccountClient::httpError`): the server's
// message and code read from its error body, HTML pages never shown, the sign-in and registration
// forms' own wording, the support and profile paths' texts, and every server message scrubbed of
// the call's secrets first. Also the failure of any client call, of which this error is one kind.
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/account_server_url.hpp"
#include "account/account_user.hpp"
#include "account/support_request.hpp"
#include "runner/engine_command.hpp"

namespace velmora::mac {

class AccountClientError {
 public:
  enum class Kind {
    pendingLogin,
    sourceFileSizeMismatch,
    chunkSizeMismatch,
    httpStatus,
    requestFailed,
    emptyServerURL,
    malformedServerURL,
    insecureServerURL,
    invalidServerResponse,
    unauthorized,
    forbidden,
    deviceEnrollmentRequired,
    deviceIdentityAccountConflict,
    networkUnavailable,
    emailAlreadyRegistered,
    accountNotActivated,
    legalAcknowledgementRequired,
    legalDocumentsChanged,
    passkeysNotConfigured,
    deviceProofUnavailable,
    accountLoginSecurityUnavailable,
    invalidChunkMetadata,
    chunkFileReadFailed,
    chunkFileWriteFailed,
    chunkDigestMismatch,
    decodingFailed
  };

  // A case without payload (not pendingLogin, the size cases, httpStatus or requestFailed).
  explicit AccountClientError(Kind kind) : kind_(kind) {}
  explicit AccountClientError(AccountServerURLError error);
  static AccountClientError pendingLogin(AccountPendingLogin login);
  static AccountClientError sourceFileSizeMismatch(std::uint64_t expected, std::uint64_t actual);
  static AccountClientError chunkSizeMismatch(std::uint64_t expected, std::uint64_t actual);
  static AccountClientError httpStatus(int status, std::string message);
  static AccountClientError requestFailed(std::string message);

  Kind kind() const { return kind_; }
  // The pending login of `pendingLogin`.
  const std::optional<AccountPendingLogin>& login() const { return login_; }
  int status() const { return status_; }                // httpStatus
  const std::string& message() const { return message_; }  // httpStatus, requestFailed
  std::uint64_t expected() const { return expected_; }
  std::uint64_t actual() const { return actual_; }

  // The sentence for the user.
  std::string errorDescription() const;
  std::string description() const { return errorDescription(); }
  bool operator==(const AccountClientError&) const = default;

 private:
  Kind kind_;
  std::optional<AccountPendingLogin> login_;
  int status_ = 0;
  std::string message_;
  std::uint64_t expected_ = 0;
  std::uint64_t actual_ = 0;
};

// A request body that could not be encoded (a text that is not UTF-8); nothing was sent.
struct AccountEncodingError {
  std::string message;
  bool operator==(const AccountEncodingError&) const = default;
};

// Every way a client call fails: the client's error, the caller's cancellation (never wrapped in
// an error), a body that could not be encoded, a support body that could not be framed, or, from
// a password sign-in, the device-proof source's own failure passed on unchanged.
using AccountCallError = std::variant<AccountClientError, CancellationError, AccountEncodingError,
                                      AccountSupportMultipartEncodingError, EngineCallError>;

template <class T>
using AccountResult = std::expected<T, AccountCallError>;

bool isCancellation(const AccountCallError& error);
// The client's error, when the failure is one.
const AccountClientError* accountClientError(const AccountCallError& error);
// The text to show for any failure.
std::string describe(const AccountCallError& error);

// The platform's URL-loading error codes the client tells apart.
namespace AccountURLErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int dnsLookupFailed = -1006;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateUntrusted = -1202;
}  // namespace AccountURLErrorCode

namespace AccountClientErrors {

// The service's message in its error body ({"code", "message"}), trimmed; else the body as text
// with its white space collapsed; "" for text that is not UTF-8; a fixed sentence for HTML.
std::string responseMessage(std::string_view body);
// The body's trimmed "code", when it is an error body that has one.
std::optional<std::string> responseCode(std::string_view body);
bool looksLikeHTML(std::string_view text);
bool isAccountEmailSecurityPath(const std::optional<std::string>& path);
std::string authFormDisplayMessage(std::string_view message, const std::vector<std::string>& secrets);
std::string authFormRateLimitDisplayMessage(std::string_view message, const std::optional<std::string>& path);
// Cannot find host, cannot connect, DNS lookup failed, connection lost, not connected, timed out.
bool isNetworkUnavailable(int urlErrorCode);

// The error of a reply with status outside 200 to 299 to a request to `path` (none for a request
// without a URL).
AccountClientError httpError(int status, const std::optional<std::string>& path, std::string_view body,
                             const std::vector<std::string>& secrets, bool isPasskeyRequest,
                             bool usesAuthFormErrorMessages);

}  // namespace AccountClientErrors

}  // namespace velmora::mac
