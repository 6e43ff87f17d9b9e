/*
 * Models the profile replies and the request bodies as plain value structs that hold no shared
 * state. Reply records carry a static decode from a parsed JSON value and compare field by field;
 * the few without a decode of their own are members of a record that has one. Request bodies have
 * neither, and those holding credentials or identifiers offer a description() that masks them.
 * Member defaults lean to the cautious side, such as unavailable, pending or false, so a partly
 * filled record claims little.
 */
#pragma once
// The wire records of the signed-in account's profile: security requests (password and e-mail
// changes), the security alert channels, the profile details and their name change, the Telegram
// alert binding and the relay channel switches, and the sign-in sessions, security events and
// notification events. Enumerations decode only from their listed values; anything else fails the
// whole reply. Time stamps stay the service's texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_user.hpp"
#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class AccountSecurityRequestKind { passwordChange, emailChange };
// A status the service may newly send has to be added here and in the decoding together, since an
// unlisted one fails the reply.
enum class AccountSecurityRequestStatus { pendingConfirmation, completed, cancelled, expired, superseded, failed };
enum class AccountSecurityConfirmationPurpose { currentEmail, newEmail };
enum class AccountSecurityConfirmationStatus { pending, confirmed };
// Declared ahead of the structs because the inline description() of
// AccountSecurityConfirmationRequest calls it.
std::string rawValue(AccountSecurityConfirmationPurpose purpose);

struct AccountSecurityConfirmation {
  AccountSecurityConfirmationPurpose purpose = AccountSecurityConfirmationPurpose::currentEmail;
  // Nothing in the type ties this to confirmedAt, so code that needs to know whether a step is
  // done should read the status.
  AccountSecurityConfirmationStatus status = AccountSecurityConfirmationStatus::pending;
  std::optional<std::string> confirmedAt = {};
  bool operator==(const AccountSecurityConfirmation&) const = default;
};

struct AccountSecurityRequest {
  std::string id;
  AccountSecurityRequestKind kind = AccountSecurityRequestKind::passwordChange;
  AccountSecurityRequestStatus status = AccountSecurityRequestStatus::pendingConfirmation;
  std::optional<std::string> newEmailPreview = {};
  std::vector<AccountSecurityConfirmation> confirmations;
  // Both permissions start false, so a record built without them offers neither action.
  bool canResend = false;
  bool canCancel = false;
  std::optional<std::string> nextResendAt = {};
  // These three are plain strings with no absent state: a default-built record holds empty text,
  // whereas completedAt can be truly missing.
  std::string createdAt;
  std::string updatedAt;
  std::string expiresAt;
  std::optional<std::string> completedAt = {};
  // Compares every field, so two snapshots of one request differ as soon as updatedAt does. Match
  // on id to find the same request again.
  bool operator==(const AccountSecurityRequest&) const = default;
  // Looks at the status alone and never at expiresAt. A request whose expiry text lies in the past
  // still counts as pending until a record with another status replaces it.
  bool isPending() const { return status == AccountSecurityRequestStatus::pendingConfirmation; }
  static Decoded<AccountSecurityRequest> decode(const json::Value& value);
};

struct AccountSecurityRequestResponse {
  AccountSecurityRequest request;
  bool operator==(const AccountSecurityRequestResponse&) const = default;
  static Decoded<AccountSecurityRequestResponse> decode(const json::Value& value);
};

struct AccountSecurityRequestListResponse {
  std::vector<AccountSecurityRequest> requests;
  bool operator==(const AccountSecurityRequestListResponse&) const = default;
  static Decoded<AccountSecurityRequestListResponse> decode(const json::Value& value);
};

struct AccountSecurityPasswordChangeRequest {
  std::string currentPassword;
  std::string newPassword;
  // Masking happens only in this text; the members stay ordinary readable strings, so logging code
  // has to go through description().
  std::string description() const {
    return "AccountSecurityPasswordChangeRequest(currentPassword: [redacted], newPassword: [redacted])";
  }
};

struct AccountSecurityEmailChangeRequest {
  std::string currentPassword;
  std::string newEmail;
  std::string description() const {
    // The new address is masked along with the password.
    return "AccountSecurityEmailChangeRequest(currentPassword: [redacted], newEmail: [redacted])";
  }
};

struct AccountSecurityConfirmationRequest {
  AccountSecurityConfirmationPurpose purpose = AccountSecurityConfirmationPurpose::currentEmail;
  std::string confirmationCode;
  std::string description() const {
    // The purpose is the one variable part shown, being one of two fixed choices; the code itself
    // stays hidden.
    return "AccountSecurityConfirmationRequest(purpose: " + rawValue(purpose) + ", confirmationCode: [redacted])";
  }
};

// Security alert channels.

enum class AccountSecurityEmailChannelStatus { ready, unavailable };
enum class AccountSecurityTelegramStatus { connected, notConnected, unavailable };
enum class AccountSecurityRelayChannelStatus { enabled, disabled, unavailable };

struct AccountSecurityEmailChannel {
  AccountSecurityEmailChannelStatus status = AccountSecurityEmailChannelStatus::unavailable;
  std::optional<std::string> destinationPreview = {};
  bool operator==(const AccountSecurityEmailChannel&) const = default;
};

// Shared by the channel set and the binding reply, which is why it has its own decode while the
// e-mail channel has none.
struct AccountSecurityTelegramBinding {
  AccountSecurityTelegramStatus status = AccountSecurityTelegramStatus::unavailable;
  std::optional<std::string> recipientPreview = {};
  bool operator==(const AccountSecurityTelegramBinding&) const = default;
  static Decoded<AccountSecurityTelegramBinding> decode(const json::Value& value);
};

struct AccountSecurityRelayChannel {
  AccountSecurityRelayChannelStatus status = AccountSecurityRelayChannelStatus::unavailable;
  bool operator==(const AccountSecurityRelayChannel&) const = default;
  // Relies on the member default above: changing that default would silently change what this
  // returns.
  static AccountSecurityRelayChannel unavailable() { return {}; }
};

struct AccountSecurityNotificationChannels {
  AccountSecurityEmailChannel email;
  AccountSecurityTelegramBinding telegram;
  AccountSecurityRelayChannel webex;  // unavailable when the service names none
  // Starts as unavailable through its member default, as webex does.
  AccountSecurityRelayChannel teams;
  bool operator==(const AccountSecurityNotificationChannels&) const = default;
  static Decoded<AccountSecurityNotificationChannels> decode(const json::Value& value);
};

// Profile details.

struct AccountProfileDetails {
  AccountUser user;
  bool currentEmailVerified = false;
  AccountSecurityNotificationChannels securityNotifications;
  bool operator==(const AccountProfileDetails&) const = default;
};

struct AccountProfileDetailsResponse {
  AccountProfileDetails profile;
  // Full request records arrive with the profile in one reply. The type does not enforce that each
  // is pending, so isPending() remains the test.
  std::vector<AccountSecurityRequest> pendingSecurityRequests;
  bool operator==(const AccountProfileDetailsResponse&) const = default;
  static Decoded<AccountProfileDetailsResponse> decode(const json::Value& value);
};

// All three keys always sent, an absent name as null.
struct AccountProfileUpdateRequest {
  // Changing one name means filling in the other two as well: with only firstName set, displayName
  // and lastName go out as null.
  std::optional<std::string> displayName = {};
  std::optional<std::string> firstName = {};
  std::optional<std::string> lastName = {};
};

struct AccountSecurityTelegramBindingRequest {
  std::string deviceID;
  std::string clientID;
  std::string bindingID;
  std::string description() const {
    return "AccountSecurityTelegramBindingRequest(deviceID: [redacted], clientID: [redacted], bindingID: [redacted])";
  }
};

struct AccountSecurityTelegramBindingResponse {
  AccountSecurityTelegramBinding telegram;
  bool operator==(const AccountSecurityTelegramBindingResponse&) const = default;
  static Decoded<AccountSecurityTelegramBindingResponse> decode(const json::Value& value);
};

struct AccountSecurityNotificationPreferencesUpdate {
  // Plain flags with no "unchanged" state. Setting only teamsEnabled to true also carries
  // webexEnabled as false, so fill both from the current channel states first.
  bool webexEnabled = false;
  bool teamsEnabled = false;
};

// Sign-in sessions and security events.

enum class AccountLoginSecuritySessionState { active, expired, revoked };

struct AccountLoginSecuritySession {
  std::string id;
  bool current = false;
  // Separate from current and revokedAt, and nothing keeps the three in step. The default is
  // active, so code building a record by hand must set the real state.
  AccountLoginSecuritySessionState state = AccountLoginSecuritySessionState::active;
  std::optional<std::string> deviceID = {};
  std::optional<std::string> platform = {};
  std::optional<std::string> appVersion = {};
  std::optional<std::string> deviceKind = {};
  std::string createdAt;
  std::optional<std::string> lastRefreshedAt = {};
  std::string accessExpiresAt;
  std::optional<std::string> absoluteExpiresAt = {};
  std::optional<std::string> revokedAt = {};
  std::optional<std::string> ipPrefix = {};
  // An absent number is distinct from 0, so test for presence before reading it.
  std::optional<std::int64_t> asn = {};
  std::optional<std::string> country = {};
  std::optional<std::string> userAgent = {};
  bool operator==(const AccountLoginSecuritySession&) const = default;
  static Decoded<AccountLoginSecuritySession> decode(const json::Value& value);
};

struct AccountLoginSecuritySessionListResponse {
  std::vector<AccountLoginSecuritySession> sessions;
  bool operator==(const AccountLoginSecuritySessionListResponse&) const = default;
  static Decoded<AccountLoginSecuritySessionListResponse> decode(const json::Value& value);
};

struct AccountLoginSecurityEvent {
  std::string id;
  // Type, outcome and risk are free strings, unlike the enumerated states elsewhere, so code that
  // reads them needs a fallback for texts it does not know.
  std::string eventType;
  std::string outcome;
  std::string risk;
  std::optional<std::string> deviceID = {};
  std::optional<std::string> sessionID = {};
  std::optional<std::string> ipPrefix = {};
  std::optional<std::int64_t> asn = {};
  std::optional<std::string> country = {};
  std::optional<std::string> userAgent = {};
  std::string createdAt;
  bool operator==(const AccountLoginSecurityEvent&) const = default;
  static Decoded<AccountLoginSecurityEvent> decode(const json::Value& value);
};

struct AccountLoginSecurityEventListResponse {
  std::vector<AccountLoginSecurityEvent> events;
  bool operator==(const AccountLoginSecurityEventListResponse&) const = default;
  static Decoded<AccountLoginSecurityEventListResponse> decode(const json::Value& value);
};

struct AccountSecurityNotificationEvent {
  // A 64-bit number beside the text id; both take part in equality.
  std::int64_t cursor = 0;
  std::string id;
  std::string eventType;
  std::string title;
  std::string body;
  std::string createdAt;
  bool operator==(const AccountSecurityNotificationEvent&) const = default;
};

struct AccountSecurityNotificationEventListResponse {
  std::vector<AccountSecurityNotificationEvent> events;
  // Held apart from the events' own cursors, so the reply has a value here even when the list is
  // empty.
  std::int64_t nextCursor = 0;
  bool operator==(const AccountSecurityNotificationEventListResponse&) const = default;
  static Decoded<AccountSecurityNotificationEventListResponse> decode(const json::Value& value);
};

struct AccountLoginSecurityRevokeResponse {
  bool accepted = false;
  // Separate from accepted: the type can hold an accepted reply with a count of 0, so the count
  // cannot stand in for success.
  std::int64_t revokedCount = 0;
  bool operator==(const AccountLoginSecurityRevokeResponse&) const = default;
  static Decoded<AccountLoginSecurityRevokeResponse> decode(const json::Value& value);
};

}  // namespace velmora::mac
