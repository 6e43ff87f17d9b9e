#pragma once
// The records of a signed-in session on the wire: the tokens the service issues, the reply of
// every operation that ends in a signed-in session, and the bodies and replies of refresh,
// sign-out and the current-user call. Texts of records that hold tokens never show them.

#include <optional>
#include <string>

#include "account/account_user.hpp"
#include "json/value.hpp"
#include "private_state/account_session_store.hpp"
#include "private_state/device_proof_records.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct AccountSessionResponse {
  std::string accessToken;
  std::string expiresAt;
  // Both present or both absent on the wire (an empty string counts as present).
  std::optional<std::string> refreshToken = {};
  std::optional<std::string> refreshExpiresAt = {};
  bool operator==(const AccountSessionResponse&) const = default;
  std::string description() const;
  // Half a refresh pair fails with "Refresh token and absolute expiry must be present together.".
  static Decoded<AccountSessionResponse> decode(const json::Value& value);
};

struct AccountAuthResponse {
  AccountSessionResponse session;
  AccountUser user;
  std::optional<AccountDeviceEnrollmentGrant> deviceEnrollment = {};
  bool operator==(const AccountAuthResponse&) const = default;
  static Decoded<AccountAuthResponse> decode(const json::Value& value);
};

// The stored form of a session the service issued.
StoredAccountSession storedAccountSession(const AccountSessionResponse& response,
                                          std::optional<AccountDeviceEnrollmentGrant> deviceEnrollment,
                                          std::string serverOrigin);

struct AccountAuthRefreshRequest {
  std::string refreshToken;
  bool operator==(const AccountAuthRefreshRequest&) const = default;
  std::string description() const { return "AccountAuthRefreshRequest(refreshToken: [redacted])"; }
};

struct AccountLogoutRequest {
  std::string refreshToken;
  bool operator==(const AccountLogoutRequest&) const = default;
  std::string description() const { return "AccountLogoutRequest(refreshToken: [redacted])"; }
};

struct AccountLogoutResponse {
  bool accepted = false;
  std::string message;
  bool operator==(const AccountLogoutResponse&) const = default;
  static Decoded<AccountLogoutResponse> decode(const json::Value& value);
};

struct AccountMeResponse {
  AccountUser user;
  bool operator==(const AccountMeResponse&) const = default;
  static Decoded<AccountMeResponse> decode(const json::Value& value);
};

}  // namespace velmora::mac
