/*
 * Decodes the session replies of the account service and converts an issued session to its stored
 * form. Most records use a static field table that is built on first use and reports the first
 * mismatch as a decoding error. AccountSessionResponse reads its fields by hand, because two of
 * them depend on each other, and AccountAuthResponse nests that decoder, so the same rule holds
 * for replies that carry a session.
 */
#include "account_client/account_session_records.hpp"

#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

using decoding::Keyed;

std::string AccountSessionResponse::description() const {
  return "AccountSessionResponse(accessToken: [redacted], expiresAt: " + expiresAt +
         ", refreshToken: " + (refreshToken ? "[redacted]" : "nil") +
         ", refreshExpiresAt: " + refreshExpiresAt.value_or("nil") + ")";
}

Decoded<AccountSessionResponse> AccountSessionResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "AccountSessionResponse"));
  AccountSessionResponse session;
  session.accessToken = TRY(keyed.required("access_token", decoding::string));
  session.expiresAt = TRY(keyed.required("expires_at", decoding::string));
  session.refreshToken = TRY(keyed.optional("refresh_token", decoding::string));
  session.refreshExpiresAt = TRY(keyed.optional("refresh_expires_at", decoding::string));
  // Compares presence, not content: a refresh token without its expiry gives true against false
  // and fails, as does the reverse. Both absent is a valid session that has no refresh token.
  if (session.refreshToken.has_value() != session.refreshExpiresAt.has_value()) {
    return std::unexpected(DecodingError{"refresh_token: Refresh token and absolute expiry must be present together."});
  }
  return session;
}

Decoded<AccountAuthResponse> AccountAuthResponse::decode(const json::Value& value) {
  using R = AccountAuthResponse;
  static const auto kTable = decoding::table<R>(
      "AccountAuthResponse", decoding::required("session", &R::session, AccountSessionResponse::decode),
      decoding::required("user", &R::user, AccountUser::decode),
      decoding::optional("device_enrollment", &R::deviceEnrollment, AccountDeviceEnrollmentGrant::decode));
  return kTable.decode(value);
}

StoredAccountSession storedAccountSession(const AccountSessionResponse& response,
                                          std::optional<AccountDeviceEnrollmentGrant> deviceEnrollment,
                                          std::string serverOrigin) {
  // Values are matched by position. The access token and its expiry are both strings, so swapping
  // them would still compile. The response is copied from and stays usable; the grant and origin
  // are moved.
  return {response.accessToken,        response.expiresAt, response.refreshToken, response.refreshExpiresAt,
          std::move(deviceEnrollment), std::move(serverOrigin)};
}

Decoded<AccountLogoutResponse> AccountLogoutResponse::decode(const json::Value& value) {
  using R = AccountLogoutResponse;
  static const auto kTable =
      decoding::table<R>("AccountLogoutResponse", decoding::required("accepted", &R::accepted, decoding::boolean),
                         decoding::required("message", &R::message, decoding::string));
  return kTable.decode(value);
}

Decoded<AccountMeResponse> AccountMeResponse::decode(const json::Value& value) {
  using R = AccountMeResponse;
  static const auto kTable =
      decoding::table<R>("AccountMeResponse", decoding::required("user", &R::user, AccountUser::decode));
  return kTable.decode(value);
}

}  // namespace velmora::mac
