#pragma once
// The account access gate: the account's access state as the service reports it, the gate phase
// the app derives from it, and the texts the gate screen shows for each phase. Plain values; any
// thread.

#include <memory>
#include <optional>
#include <string>

#include "account/account_user.hpp"
#include "account/legal_records.hpp"
#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class AccountActivationStatus { pending, activated };
enum class AccountActivationDeliveryStatus { pending, sent, failed, unavailable };

struct AccountActivationAccessStatus {
  AccountActivationStatus status = AccountActivationStatus::activated;
  AccountActivationDeliveryStatus deliveryStatus = AccountActivationDeliveryStatus::sent;
  std::optional<std::string> expiresAt = {};
  bool operator==(const AccountActivationAccessStatus&) const = default;
};

// As the service answers GET /v1/account/access and the signed-in activation resend:
// {"server_time", "access_granted", "activation": {"status", "delivery_status", "expires_at"?},
//  "legal_review": {...}}; every key but "expires_at" is required.
struct AccountAccessStatus {
  std::string serverTime;
  bool accessGranted = true;
  AccountActivationAccessStatus activation;
  AccountLegalReviewStatus legalReview;
  bool operator==(const AccountAccessStatus&) const = default;
  static Decoded<AccountAccessStatus> decode(const json::Value& value);
};

enum class AccountAccessGatePhase { activationPending, activationConfirmed, legalReview, unavailable };

struct AccountAccessGate {
  AccountProfile profile;
  AccountAccessStatus access;
  AccountAccessGatePhase phase = AccountAccessGatePhase::unavailable;
  bool operator==(const AccountAccessGate&) const = default;
};

enum class AccountLegalAcknowledgementScope { termsAndPrivacy, termsOnly, privacyOnly };

namespace AccountAccessGateTexts {
std::string phaseIdentifier(AccountAccessGatePhase phase);
std::string deliveryText(AccountActivationDeliveryStatus status);
// The text the store shows after a resent activation e-mail.
std::string resendOutcomeText(AccountActivationDeliveryStatus status);
AccountLegalAcknowledgementScope scope(const AccountLegalReviewStatus& review);
std::string legalInstruction(const AccountLegalReviewStatus& review);
std::string legalContinueTitle(AccountLegalAcknowledgementScope scope);
// "inactive" off the legal review; else server URL, terms version and privacy version joined by "|".
std::string legalReviewIdentity(const AccountAccessGate& gate);
}  // namespace AccountAccessGateTexts

// The legal review's status area: the first rule that holds.
struct AccountLegalStatusArea {
  enum class Kind { none, loading, error, badge };
  Kind kind = Kind::none;
  std::string text;        // loading label, error message or badge text
  std::string identifier;  // "account-access-legal-loading", "-retry", "-offline-copy", ...
  bool showsRetry = false;
  bool operator==(const AccountLegalStatusArea&) const = default;
};
AccountLegalStatusArea accountLegalStatusArea(bool isLoading, bool hasDocuments,
                                              const std::optional<std::string>& documentsMessage,
                                              std::optional<AccountLegalDocumentDisplayState> displayState);
// Not busy, documents present, their display state server-confirmed, the box ticked.
bool accountLegalContinueEnabled(bool busy, bool hasDocuments,
                                 std::optional<AccountLegalDocumentDisplayState> displayState, bool acknowledged);

// The acknowledgement sentence of a scope, as the checkbox reads it to assistive technologies.
std::string accountLegalAcknowledgementSentence(AccountLegalAcknowledgementScope scope);

}  // namespace velmora::mac
