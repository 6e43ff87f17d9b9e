// Security requests, the profile with its photo and support requests, the security alert
// channels, and the sign-in sessions with their security events.

#include <array>

#include <nlohmann/json.hpp>

#include "account/account_json.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_client_json.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Kind = AccountClientError::Kind;

namespace {

constexpr std::array<std::pair<std::string_view, AccountSecurityRequestKind>, 2> kRequestKinds{
    {{"password_change", AccountSecurityRequestKind::passwordChange},
     {"email_change", AccountSecurityRequestKind::emailChange}}};
constexpr std::array<std::pair<std::string_view, AccountSecurityRequestStatus>, 6> kRequestStatuses{
    {{"pending_confirmation", AccountSecurityRequestStatus::pendingConfirmation},
     {"completed", AccountSecurityRequestStatus::completed},
     {"cancelled", AccountSecurityRequestStatus::cancelled},
     {"expired", AccountSecurityRequestStatus::expired},
     {"superseded", AccountSecurityRequestStatus::superseded},
     {"failed", AccountSecurityRequestStatus::failed}}};
constexpr std::array<std::pair<std::string_view, AccountSecurityConfirmationPurpose>, 2> kPurposes{
    {{"current_email", AccountSecurityConfirmationPurpose::currentEmail},
     {"new_email", AccountSecurityConfirmationPurpose::newEmail}}};
constexpr std::array<std::pair<std::string_view, AccountSecurityConfirmationStatus>, 2> kConfirmationStatuses{
    {{"pending", AccountSecurityConfirmationStatus::pending}, {"confirmed", AccountSecurityConfirmationStatus::confirmed}}};
constexpr std::array<std::pair<std::string_view, AccountSecurityEmailChannelStatus>, 2> kEmailStatuses{
    {{"ready", AccountSecurityEmailChannelStatus::ready}, {"unavailable", AccountSecurityEmailChannelStatus::unavailable}}};
constexpr std::array<std::pair<std::string_view, AccountSecurityTelegramStatus>, 3> kTelegramStatuses{
    {{"connected", AccountSecurityTelegramStatus::connected},
     {"not_connected", AccountSecurityTelegramStatus::notConnected},
     {"unavailable", AccountSecurityTelegramStatus::unavailable}}};
constexpr std::array<std::pair<std::string_view, AccountSecurityRelayChannelStatus>, 3> kRelayStatuses{
    {{"enabled", AccountSecurityRelayChannelStatus::enabled},
     {"disabled", AccountSecurityRelayChannelStatus::disabled},
     {"unavailable", AccountSecurityRelayChannelStatus::unavailable}}};
constexpr std::array<std::pair<std::string_view, AccountLoginSecuritySessionState>, 3> kSessionStates{
    {{"active", AccountLoginSecuritySessionState::active},
     {"expired", AccountLoginSecuritySessionState::expired},
     {"revoked", AccountLoginSecuritySessionState::revoked}}};

template <class E, std::size_t N>
auto enumReader(const std::array<std::pair<std::string_view, E>, N>& cases) {
  return [&cases](const json::Value& value) { return decoding::closedEnum(value, cases); };
}

Decoded<AccountSecurityConfirmation> decodeConfirmation(const json::Value& value) {
  using R = AccountSecurityConfirmation;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityConfirmation", decoding::required("purpose", &R::purpose, enumReader(kPurposes)),
      decoding::required("status", &R::status, enumReader(kConfirmationStatuses)),
      decoding::optional("confirmed_at", &R::confirmedAt, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountSecurityEmailChannel> decodeEmailChannel(const json::Value& value) {
  using R = AccountSecurityEmailChannel;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityEmailChannel", decoding::required("status", &R::status, enumReader(kEmailStatuses)),
      decoding::optional("destination_preview", &R::destinationPreview, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountSecurityRelayChannel> decodeRelayChannel(const json::Value& value) {
  using R = AccountSecurityRelayChannel;
  static const auto kTable = decoding::table<R>("AccountSecurityRelayChannel",
                                                decoding::required("status", &R::status, enumReader(kRelayStatuses)));
  return kTable.decode(value);
}

Decoded<AccountProfileDetails> decodeProfileDetails(const json::Value& value) {
  using R = AccountProfileDetails;
  static const auto kTable =
      decoding::table<R>("AccountProfileDetails", decoding::required("user", &R::user, AccountUser::decode),
                         decoding::required("current_email_verified", &R::currentEmailVerified, decoding::boolean),
                         decoding::required("security_notifications", &R::securityNotifications,
                                            AccountSecurityNotificationChannels::decode));
  return kTable.decode(value);
}

Decoded<AccountSecurityNotificationEvent> decodeNotificationEvent(const json::Value& value) {
  using R = AccountSecurityNotificationEvent;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityNotificationEvent", decoding::required("cursor", &R::cursor, decoding::integer<std::int64_t>),
      decoding::required("id", &R::id, decoding::string),
      decoding::required("event_type", &R::eventType, decoding::string),
      decoding::required("title", &R::title, decoding::string), decoding::required("body", &R::body, decoding::string),
      decoding::required("created_at", &R::createdAt, decoding::string));
  return kTable.decode(value);
}

}  // namespace

std::string rawValue(AccountSecurityConfirmationPurpose purpose) {
  return purpose == AccountSecurityConfirmationPurpose::currentEmail ? "current_email" : "new_email";
}

Decoded<AccountSecurityRequest> AccountSecurityRequest::decode(const json::Value& value) {
  using R = AccountSecurityRequest;
  static const auto kTable =
      decoding::table<R>("AccountSecurityRequest", decoding::required("id", &R::id, decoding::string),
                         decoding::required("kind", &R::kind, enumReader(kRequestKinds)),
                         decoding::required("status", &R::status, enumReader(kRequestStatuses)),
                         decoding::optional("new_email_preview", &R::newEmailPreview, decoding::string),
                         decoding::required("confirmations", &R::confirmations, decoding::listOf(decodeConfirmation)),
                         decoding::required("can_resend", &R::canResend, decoding::boolean),
                         decoding::required("can_cancel", &R::canCancel, decoding::boolean),
                         decoding::optional("next_resend_at", &R::nextResendAt, decoding::string),
                         decoding::required("created_at", &R::createdAt, decoding::string),
                         decoding::required("updated_at", &R::updatedAt, decoding::string),
                         decoding::required("expires_at", &R::expiresAt, decoding::string),
                         decoding::optional("completed_at", &R::completedAt, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountSecurityRequestResponse> AccountSecurityRequestResponse::decode(const json::Value& value) {
  using R = AccountSecurityRequestResponse;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityRequestResponse", decoding::required("request", &R::request, AccountSecurityRequest::decode));
  return kTable.decode(value);
}

Decoded<AccountSecurityRequestListResponse> AccountSecurityRequestListResponse::decode(const json::Value& value) {
  using R = AccountSecurityRequestListResponse;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityRequestListResponse",
      decoding::required("requests", &R::requests, decoding::listOf(AccountSecurityRequest::decode)));
  return kTable.decode(value);
}

Decoded<AccountSecurityTelegramBinding> AccountSecurityTelegramBinding::decode(const json::Value& value) {
  using R = AccountSecurityTelegramBinding;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityTelegramBinding", decoding::required("status", &R::status, enumReader(kTelegramStatuses)),
      decoding::optional("recipient_preview", &R::recipientPreview, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountSecurityNotificationChannels> AccountSecurityNotificationChannels::decode(const json::Value& value) {
  using R = AccountSecurityNotificationChannels;
  static const auto kTable = decoding::table<R>(
      "AccountSecurityNotificationChannels", decoding::required("email", &R::email, decodeEmailChannel),
      decoding::required("telegram", &R::telegram, AccountSecurityTelegramBinding::decode),
      decoding::orDefault("webex", &R::webex, decodeRelayChannel, AccountSecurityRelayChannel::unavailable()),
      decoding::orDefault("teams", &R::teams, decodeRelayChannel, AccountSecurityRelayChannel::unavailable()));
  return kTable.decode(value);
}

Decoded<AccountProfileDetailsResponse> AccountProfileDetailsResponse::decode(const json::Value& value) {
  using R = AccountProfileDetailsResponse;
  static const auto kTable = decoding::table<R>(
      "AccountProfileDetailsResponse", decoding::required("profile", &R::profile, decodeProfileDetails),
      decoding::required("pending_security_requests", &R::pendingSecurityRequests,
                         decoding::listOf(AccountSecurityRequest::decode)));
  return kTable.decode(value);
}

Decoded<AccountSecurityTelegramBindingResponse> AccountSecurityTelegramBindingResponse::decode(
    const json::Value& value) {
  using R = AccountSecurityTelegramBindingResponse;
  static const auto kTable =
      decoding::table<R>("AccountSecurityTelegramBindingResponse",
                         decoding::required("telegram", &R::telegram, AccountSecurityTelegramBinding::decode));
  return kTable.decode(value);
}

Decoded<AccountLoginSecuritySession> AccountLoginSecuritySession::decode(const json::Value& value) {
  using R = AccountLoginSecuritySession;
  static const auto kTable =
      decoding::table<R>("AccountLoginSecuritySession", decoding::required("id", &R::id, decoding::string),
                         decoding::required("current", &R::current, decoding::boolean),
                         decoding::required("state", &R::state, enumReader(kSessionStates)),
                         decoding::optional("device_id", &R::deviceID, decoding::string),
                         decoding::optional("platform", &R::platform, decoding::string),
                         decoding::optional("app_version", &R::appVersion, decoding::string),
                         decoding::optional("device_kind", &R::deviceKind, decoding::string),
                         decoding::required("created_at", &R::createdAt, decoding::string),
                         decoding::optional("last_refreshed_at", &R::lastRefreshedAt, decoding::string),
                         decoding::required("access_expires_at", &R::accessExpiresAt, decoding::string),
                         decoding::optional("absolute_expires_at", &R::absoluteExpiresAt, decoding::string),
                         decoding::optional("revoked_at", &R::revokedAt, decoding::string),
                         decoding::optional("ip_prefix", &R::ipPrefix, decoding::string),
                         decoding::optional("asn", &R::asn, decoding::integer<std::int64_t>),
                         decoding::optional("country", &R::country, decoding::string),
                         decoding::optional("user_agent", &R::userAgent, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountLoginSecuritySessionListResponse> AccountLoginSecuritySessionListResponse::decode(
    const json::Value& value) {
  using R = AccountLoginSecuritySessionListResponse;
  static const auto kTable = decoding::table<R>(
      "AccountLoginSecuritySessionListResponse",
      decoding::required("sessions", &R::sessions, decoding::listOf(AccountLoginSecuritySession::decode)));
  return kTable.decode(value);
}

Decoded<AccountLoginSecurityEvent> AccountLoginSecurityEvent::decode(const json::Value& value) {
  using R = AccountLoginSecurityEvent;
  static const auto kTable =
      decoding::table<R>("AccountLoginSecurityEvent", decoding::required("id", &R::id, decoding::string),
                         decoding::required("event_type", &R::eventType, decoding::string),
                         decoding::required("outcome", &R::outcome, decoding::string),
                         decoding::required("risk", &R::risk, decoding::string),
                         decoding::optional("device_id", &R::deviceID, decoding::string),
                         decoding::optional("session_id", &R::sessionID, decoding::string),
                         decoding::optional("ip_prefix", &R::ipPrefix, decoding::string),
                         decoding::optional("asn", &R::asn, decoding::integer<std::int64_t>),
                         decoding::optional("country", &R::country, decoding::string),
                         decoding::optional("user_agent", &R::userAgent, decoding::string),
                         decoding::required("created_at", &R::createdAt, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountLoginSecurityEventListResponse> AccountLoginSecurityEventListResponse::decode(const json::Value& value) {
  using R = AccountLoginSecurityEventListResponse;
  static const auto kTable =
      decoding::table<R>("AccountLoginSecurityEventListResponse",
                         decoding::required("events", &R::events, decoding::listOf(AccountLoginSecurityEvent::decode)));
  return kTable.decode(value);
}

Decoded<AccountSecurityNotificationEventListResponse> AccountSecurityNotificationEventListResponse::decode(
    const json::Value& value) {
  using R = AccountSecurityNotificationEventListResponse;
  static const auto kTable =
      decoding::table<R>("AccountSecurityNotificationEventListResponse",
                         decoding::required("events", &R::events, decoding::listOf(decodeNotificationEvent)),
                         decoding::required("next_cursor", &R::nextCursor, decoding::integer<std::int64_t>));
  return kTable.decode(value);
}

Decoded<AccountLoginSecurityRevokeResponse> AccountLoginSecurityRevokeResponse::decode(const json::Value& value) {
  using R = AccountLoginSecurityRevokeResponse;
  static const auto kTable = decoding::table<R>(
      "AccountLoginSecurityRevokeResponse", decoding::required("accepted", &R::accepted, decoding::boolean),
      decoding::required("revoked_count", &R::revokedCount, decoding::integer<std::int64_t>));
  return kTable.decode(value);
}

// Security requests.

namespace {

AccountResult<AccountHTTPRequest> withBody(AccountHTTPRequest request, const nlohmann::ordered_json& body) {
  if (auto set = account_client_json::setJSONBody(request, body); !set) return std::unexpected(std::move(set).error());
  return request;
}

AccountClient::Execution withSecrets(std::vector<std::string> secrets) { return {.secrets = std::move(secrets)}; }

constexpr std::string_view kSecurityRequests = "/v1/account/profile/security-requests/";

}  // namespace

AccountResult<AccountHTTPRequest> AccountClient::makePasswordChangeRequestURLRequest(
    const AccountSecurityPasswordChangeRequest& change, std::string_view accessToken) const {
  return withBody(authorizedRequest("POST", "/v1/account/profile/password-change-requests", accessToken),
                  {{"current_password", change.currentPassword}, {"new_password", change.newPassword}});
}

AccountResult<AccountHTTPRequest> AccountClient::makeEmailChangeRequestURLRequest(
    const AccountSecurityEmailChangeRequest& change, std::string_view accessToken) const {
  return withBody(authorizedRequest("POST", "/v1/account/profile/email-change-requests", accessToken),
                  {{"current_password", change.currentPassword}, {"new_email", change.newEmail}});
}

AccountHTTPRequest AccountClient::makeListAccountSecurityRequestsURLRequest(std::string_view accessToken) const {
  return authorizedRequest("GET", "/v1/account/profile/security-requests", accessToken);
}

AccountHTTPRequest AccountClient::makeAccountSecurityRequestURLRequest(std::string_view requestID,
                                                                       std::string_view accessToken) const {
  return authorizedRequest("GET", std::string(kSecurityRequests) + std::string(requestID), accessToken);
}

AccountResult<AccountHTTPRequest> AccountClient::makeConfirmAccountSecurityRequestURLRequest(
    std::string_view requestID, const AccountSecurityConfirmationRequest& confirmation,
    std::string_view accessToken) const {
  return withBody(authorizedRequest("POST", std::string(kSecurityRequests) + std::string(requestID) + "/confirmations",
                                    accessToken),
                  {{"purpose", rawValue(confirmation.purpose)}, {"confirmation_code", confirmation.confirmationCode}});
}

AccountHTTPRequest AccountClient::makeAccountSecurityRequestActionURLRequest(std::string_view requestID,
                                                                             std::string_view suffix,
                                                                             std::string_view accessToken) const {
  return authorizedRequest("POST", std::string(kSecurityRequests) + std::string(requestID) + std::string(suffix),
                           accessToken);
}

AccountResult<AccountSecurityRequestResponse> AccountClient::requestPasswordChange(
    const AccountSecurityPasswordChangeRequest& change, std::string_view accessToken, std::stop_token stop) const {
  const auto built = TRY(makePasswordChangeRequestURLRequest(change, accessToken));
  return perform(built, AccountSecurityRequestResponse::decode,
                 withSecrets({std::string(accessToken), change.currentPassword, change.newPassword}), stop);
}

AccountResult<AccountSecurityRequestResponse> AccountClient::requestEmailChange(
    const AccountSecurityEmailChangeRequest& change, std::string_view accessToken, std::stop_token stop) const {
  const auto built = TRY(makeEmailChangeRequestURLRequest(change, accessToken));
  return perform(built, AccountSecurityRequestResponse::decode,
                 withSecrets({std::string(accessToken), change.currentPassword, change.newEmail}), stop);
}

AccountResult<AccountSecurityRequestListResponse> AccountClient::listAccountSecurityRequests(
    std::string_view accessToken, std::stop_token stop) const {
  return perform(makeListAccountSecurityRequestsURLRequest(accessToken), AccountSecurityRequestListResponse::decode,
                 withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountSecurityRequestResponse> AccountClient::accountSecurityRequest(std::string_view requestID,
                                                                                    std::string_view accessToken,
                                                                                    std::stop_token stop) const {
  return perform(makeAccountSecurityRequestURLRequest(requestID, accessToken), AccountSecurityRequestResponse::decode,
                 withSecrets({std::string(accessToken), std::string(requestID)}), stop);
}

AccountResult<AccountSecurityRequestResponse> AccountClient::confirmAccountSecurityRequest(
    std::string_view requestID, const AccountSecurityConfirmationRequest& confirmation, std::string_view accessToken,
    std::stop_token stop) const {
  const auto built = TRY(makeConfirmAccountSecurityRequestURLRequest(requestID, confirmation, accessToken));
  return perform(built, AccountSecurityRequestResponse::decode,
                 withSecrets({std::string(accessToken), std::string(requestID), confirmation.confirmationCode}), stop);
}

AccountResult<AccountSecurityRequestResponse> AccountClient::resendAccountSecurityRequest(std::string_view requestID,
                                                                                          std::string_view accessToken,
                                                                                          std::stop_token stop) const {
  return perform(makeAccountSecurityRequestActionURLRequest(requestID, "/resend", accessToken),
                 AccountSecurityRequestResponse::decode, withSecrets({std::string(accessToken), std::string(requestID)}),
                 stop);
}

AccountResult<AccountSecurityRequestResponse> AccountClient::cancelAccountSecurityRequest(std::string_view requestID,
                                                                                          std::string_view accessToken,
                                                                                          std::stop_token stop) const {
  return perform(makeAccountSecurityRequestActionURLRequest(requestID, "/cancel", accessToken),
                 AccountSecurityRequestResponse::decode, withSecrets({std::string(accessToken), std::string(requestID)}),
                 stop);
}

// Profile, photo and support.

AccountHTTPRequest AccountClient::makeAccountProfileURLRequest(std::string_view accessToken) const {
  return authorizedRequest("GET", "/v1/account/profile", accessToken);
}

AccountResult<AccountHTTPRequest> AccountClient::makeUpdateAccountProfileURLRequest(
    const AccountProfileUpdateRequest& update, std::string_view accessToken) const {
  const auto nameOrNull = [](const std::optional<std::string>& name) {
    return name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json();
  };
  return withBody(authorizedRequest("PATCH", "/v1/account/profile", accessToken),
                  {{"first_name", nameOrNull(update.firstName)},
                   {"last_name", nameOrNull(update.lastName)},
                   {"display_name", nameOrNull(update.displayName)}});
}

AccountHTTPRequest AccountClient::makeAccountProfilePhotoURLRequest(std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("GET", "/v1/account/profile/photo", accessToken);
  built.reloadIgnoringLocalCache = true;
  built.setHeader("cache-control", "no-store");
  built.setHeader("accept", "image/png");
  // One byte past the largest photo, so a longer one is told apart and refused.
  built.responseBodyLimit = maximumPhotoBytes + 1;
  return built;
}

AccountHTTPRequest AccountClient::makeUpdateAccountProfilePhotoURLRequest(std::string png,
                                                                          std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("PUT", "/v1/account/profile/photo", accessToken);
  built.reloadIgnoringLocalCache = true;
  built.setHeader("cache-control", "no-store");
  built.setHeader("content-type", "image/png");
  built.setHeader("accept", "application/json");
  built.body = std::move(png);
  return built;
}

AccountHTTPRequest AccountClient::makeDeleteAccountProfilePhotoURLRequest(std::string_view accessToken) const {
  AccountHTTPRequest built = authorizedRequest("DELETE", "/v1/account/profile/photo", accessToken);
  built.reloadIgnoringLocalCache = true;
  built.setHeader("cache-control", "no-store");
  built.setHeader("accept", "application/json");
  return built;
}

AccountResult<AccountHTTPRequest> AccountClient::makeSubmitSupportRequestURLRequest(const AccountSupportRequest& support,
                                                                                    std::string_view accessToken) const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string boundary = "VelmoraSupport-" + makeUUID();
    auto body = AccountSupportMultipartBody::encode(support, boundary, AccountSupportMultipartBody::maximumBodyLimit);
    if (!body) {
      if (body.error() == AccountSupportMultipartEncodingError::boundaryCollision) continue;
      return std::unexpected(body.error());
    }
    AccountHTTPRequest built = authorizedRequest("POST", "/support/app", accessToken);
    built.reloadIgnoringLocalCache = true;
    built.setHeader("cache-control", "no-store");
    built.timeout = std::chrono::seconds(300);
    built.setHeader("content-type", "multipart/form-data; boundary=" + boundary);
    built.setHeader("accept", "application/json");
    built.body = std::move(*body);
    return built;
  }
  return std::unexpected(AccountSupportMultipartEncodingError::boundaryCollision);
}

AccountResult<AccountProfileDetailsResponse> AccountClient::accountProfile(std::string_view accessToken,
                                                                          std::stop_token stop) const {
  return perform(makeAccountProfileURLRequest(accessToken), AccountProfileDetailsResponse::decode,
                 withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountProfileDetailsResponse> AccountClient::updateAccountProfile(const AccountProfileUpdateRequest& update,
                                                                                std::string_view accessToken,
                                                                                std::stop_token stop) const {
  const auto built = TRY(makeUpdateAccountProfileURLRequest(update, accessToken));
  return perform(built, AccountProfileDetailsResponse::decode, withSecrets({std::string(accessToken)}), stop);
}

AccountResult<std::string> AccountClient::accountProfilePhoto(std::string_view accessToken, std::stop_token stop) const {
  auto reply = TRY(performRaw(makeAccountProfilePhotoURLRequest(accessToken), {std::string(accessToken)}, false, stop));
  const AccountClientError invalid(Kind::invalidServerResponse);
  if (reply.body.size() > maximumPhotoBytes || !reply.body.starts_with(pngSignature)) return std::unexpected(invalid);
  if (!isPNGContentType(reply.response.header("content-type"))) return std::unexpected(invalid);
  return std::move(reply.body);
}

AccountResult<AccountProfileDetailsResponse> AccountClient::updateAccountProfilePhoto(std::string png,
                                                                                     std::string_view accessToken,
                                                                                     std::stop_token stop) const {
  return perform(makeUpdateAccountProfilePhotoURLRequest(std::move(png), accessToken),
                 AccountProfileDetailsResponse::decode, withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountProfileDetailsResponse> AccountClient::deleteAccountProfilePhoto(std::string_view accessToken,
                                                                                     std::stop_token stop) const {
  return perform(makeDeleteAccountProfilePhotoURLRequest(accessToken), AccountProfileDetailsResponse::decode,
                 withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountSupportRequestResponse> AccountClient::submitSupportRequest(const AccountSupportRequest& support,
                                                                                std::string_view accessToken,
                                                                                std::stop_token stop) const {
  const auto built = TRY(makeSubmitSupportRequestURLRequest(support, accessToken));
  std::vector<std::string> secrets{std::string(accessToken), support.subject(), support.message(), support.requestID()};
  for (const auto& attachment : support.attachments()) secrets.push_back(attachment.filename());
  return perform(built, AccountSupportRequestResponse::decode, withSecrets(std::move(secrets)), stop);
}

// Security alert channels.

AccountResult<AccountHTTPRequest> AccountClient::makeConnectAccountSecurityTelegramURLRequest(
    const AccountSecurityTelegramBindingRequest& binding, std::string_view accessToken) const {
  return withBody(authorizedRequest("PUT", "/v1/account/notification-bindings/telegram", accessToken),
                  {{"device_id", binding.deviceID}, {"client_id", binding.clientID}, {"binding_id", binding.bindingID}});
}

AccountHTTPRequest AccountClient::makeDisconnectAccountSecurityTelegramURLRequest(std::string_view accessToken) const {
  return authorizedRequest("DELETE", "/v1/account/notification-bindings/telegram", accessToken);
}

AccountResult<AccountHTTPRequest> AccountClient::makeUpdateAccountSecurityNotificationPreferencesURLRequest(
    const AccountSecurityNotificationPreferencesUpdate& update, std::string_view accessToken) const {
  return withBody(authorizedRequest("PUT", "/v1/account/security/notification-channels", accessToken),
                  {{"webex_enabled", update.webexEnabled}, {"teams_enabled", update.teamsEnabled}});
}

AccountResult<AccountSecurityTelegramBindingResponse> AccountClient::connectAccountSecurityTelegram(
    const AccountSecurityTelegramBindingRequest& binding, std::string_view accessToken, std::stop_token stop) const {
  const auto built = TRY(makeConnectAccountSecurityTelegramURLRequest(binding, accessToken));
  return perform(built, AccountSecurityTelegramBindingResponse::decode,
                 withSecrets({std::string(accessToken), binding.deviceID, binding.clientID, binding.bindingID}), stop);
}

AccountResult<AccountSecurityTelegramBindingResponse> AccountClient::disconnectAccountSecurityTelegram(
    std::string_view accessToken, std::stop_token stop) const {
  return perform(makeDisconnectAccountSecurityTelegramURLRequest(accessToken),
                 AccountSecurityTelegramBindingResponse::decode, withSecrets({std::string(accessToken)}), stop);
}

AccountResult<AccountProfileDetailsResponse> AccountClient::updateAccountSecurityNotificationPreferences(
    const AccountSecurityNotificationPreferencesUpdate& update, std::string_view accessToken,
    std::stop_token stop) const {
  const auto built = TRY(makeUpdateAccountSecurityNotificationPreferencesURLRequest(update, accessToken));
  return perform(built, AccountProfileDetailsResponse::decode, withSecrets({std::string(accessToken)}), stop);
}

// Sign-in sessions and security events.

namespace {

template <class T>
AccountResult<T> unlessUnavailable(AccountResult<T> result) {
  if (result) return result;
  const auto* error = accountClientError(result.error());
  if (error != nullptr && error->kind() == Kind::httpStatus && error->status() == 404) {
    return std::unexpected(AccountClientError(Kind::accountLoginSecurityUnavailable));
  }
  return result;
}

}  // namespace

AccountResult<AccountLoginSecuritySessionListResponse> AccountClient::listLoginSecuritySessions(
    std::string_view accessToken, std::stop_token stop) const {
  return unlessUnavailable(perform(authorizedRequest("GET", "/v1/account/security/sessions", accessToken),
                                   AccountLoginSecuritySessionListResponse::decode,
                                   withSecrets({std::string(accessToken)}), stop));
}

AccountResult<AccountLoginSecurityEventListResponse> AccountClient::listLoginSecurityEvents(std::string_view accessToken,
                                                                                           std::stop_token stop) const {
  return unlessUnavailable(perform(authorizedRequest("GET", "/v1/account/security/events", accessToken),
                                   AccountLoginSecurityEventListResponse::decode,
                                   withSecrets({std::string(accessToken)}), stop));
}

AccountResult<AccountSecurityNotificationEventListResponse> AccountClient::listSecurityNotificationEvents(
    std::optional<std::int64_t> afterCursor, std::string_view accessToken, std::stop_token stop) const {
  if (afterCursor && *afterCursor < 0) return std::unexpected(AccountClientError(Kind::invalidServerResponse));
  AccountQueryItems query;
  if (afterCursor) query.emplace_back("after_cursor", std::to_string(*afterCursor));
  AccountHTTPRequest built = authorizedRequest("GET", "/v1/account/security/notification-events", accessToken, query);
  built.reloadIgnoringLocalCache = true;
  built.setHeader("cache-control", "no-store");
  return unlessUnavailable(perform(built, AccountSecurityNotificationEventListResponse::decode,
                                   withSecrets({std::string(accessToken)}), stop));
}

AccountResult<AccountLoginSecurityRevokeResponse> AccountClient::revokeLoginSecuritySession(std::string_view id,
                                                                                           std::string_view accessToken,
                                                                                           std::stop_token stop) const {
  const std::string normalized = text::ascii_lower(text::trim(id));
  const auto canonical = canonicalLowercaseUUID(normalized);
  if (!canonical || *canonical != normalized) return std::unexpected(AccountClientError(Kind::invalidServerResponse));
  return perform(authorizedRequest("DELETE", "/v1/account/security/sessions/" + *canonical, accessToken),
                 AccountLoginSecurityRevokeResponse::decode, withSecrets({std::string(accessToken), *canonical}), stop);
}

AccountResult<AccountLoginSecurityRevokeResponse> AccountClient::revokeAllLoginSecuritySessions(
    bool includeCurrent, std::string_view accessToken, std::stop_token stop) const {
  const auto built = TRY(withBody(authorizedRequest("POST", "/v1/account/security/sessions/revoke-all", accessToken),
                                  {{"include_current", includeCurrent}}));
  return perform(built, AccountLoginSecurityRevokeResponse::decode, withSecrets({std::string(accessToken)}), stop);
}

}  // namespace velmora::mac
