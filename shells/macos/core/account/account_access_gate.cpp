/*
 * Reads the server's account access answer and derives from it what the access gate shows.
 * Decoding fills the activation and legal review state; the functions after it are pure and turn
 * that state into identifiers, wording and the enabled state of the continue button. The scope of
 * the pending acknowledgements is the hinge: instruction, button title and acknowledgement
 * sentence are each chosen by it, so they agree as long as they are given the same scope.
 */
#include "account/account_access_gate.hpp"

#include <array>

#include "error/result.hpp"

namespace velmora::mac {

using decoding::Keyed;

Decoded<AccountAccessStatus> AccountAccessStatus::decode(const json::Value& value) {
  // The array size is written out: a new status needs its pair and a larger count, while a count
  // too large would add a pair with an empty name.
  static constexpr std::array<std::pair<std::string_view, AccountActivationStatus>, 2> kStatuses{
      {{"pending", AccountActivationStatus::pending}, {"activated", AccountActivationStatus::activated}}};
  static constexpr std::array<std::pair<std::string_view, AccountActivationDeliveryStatus>, 4> kDeliveries{
      {{"pending", AccountActivationDeliveryStatus::pending},
       {"sent", AccountActivationDeliveryStatus::sent},
       {"failed", AccountActivationDeliveryStatus::failed},
       {"unavailable", AccountActivationDeliveryStatus::unavailable}}};
  const auto keyed = TRY(Keyed::open(value, "AccountAccessStatus"));
  AccountAccessStatus out;
  out.serverTime = TRY(keyed.required("server_time", decoding::string));
  out.accessGranted = TRY(keyed.required("access_granted", decoding::boolean));
  // The nested object is opened under its own label, and its fields are then read from it rather
  // than from the outer object.
  const auto activation =
      TRY(keyed.required("activation", [](const json::Value& v) { return Keyed::open(v, "activation"); }));
  out.activation.status =
      TRY(activation.required("status", [](const json::Value& v) { return decoding::closedEnum(v, kStatuses); }));
  out.activation.deliveryStatus = TRY(
      activation.required("delivery_status", [](const json::Value& v) { return decoding::closedEnum(v, kDeliveries); }));
  // The one field read here that may be absent. Like server_time it is read as a string, with no
  // check that it is a date.
  out.activation.expiresAt = TRY(activation.optional("expires_at", decoding::string));
  out.legalReview = TRY(keyed.required("legal_review", AccountLegalReviewStatus::decode));
  return out;
}

namespace AccountAccessGateTexts {

std::string phaseIdentifier(AccountAccessGatePhase phase) {
  switch (phase) {
    case AccountAccessGatePhase::activationPending: return "account-access-activation-pending";
    case AccountAccessGatePhase::activationConfirmed: return "account-access-activation-confirmed";
    case AccountAccessGatePhase::legalReview: return "account-access-legal-review";
    case AccountAccessGatePhase::unavailable: return "account-access-unavailable";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new phase has no identifier.
  return {};
}

std::string deliveryText(AccountActivationDeliveryStatus status) {
  switch (status) {
    case AccountActivationDeliveryStatus::pending: return "Activation email delivery is pending.";
    case AccountActivationDeliveryStatus::sent: return "Activation email sent. Waiting for confirmation.";
    case AccountActivationDeliveryStatus::failed: return "The activation email could not be sent. You can retry below.";
    case AccountActivationDeliveryStatus::unavailable: return "Activation email delivery is currently unavailable.";
  }
  return {};
}

// Words the result of a resend, where deliveryText describes the standing state: sent and failed
// read differently, pending and unavailable are the same and need changing in both places.
std::string resendOutcomeText(AccountActivationDeliveryStatus status) {
  switch (status) {
    case AccountActivationDeliveryStatus::pending: return "Activation email delivery is pending.";
    case AccountActivationDeliveryStatus::sent: return "A new activation link was sent.";
    case AccountActivationDeliveryStatus::failed: return "The activation email could not be sent. Try again.";
    case AccountActivationDeliveryStatus::unavailable: return "Activation email delivery is currently unavailable.";
  }
  return {};
}

// Terms open and privacy acknowledged gives termsOnly, the reverse gives privacyOnly. Both open
// gives termsAndPrivacy, and so does nothing open, so the result alone does not prove that
// something is pending.
AccountLegalAcknowledgementScope scope(const AccountLegalReviewStatus& review) {
  const bool termsPending = !review.termsOfUse.accepted;
  const bool privacyPending = !review.privacyPolicy.acknowledged;
  if (termsPending && !privacyPending) return AccountLegalAcknowledgementScope::termsOnly;
  if (privacyPending && !termsPending) return AccountLegalAcknowledgementScope::privacyOnly;
  return AccountLegalAcknowledgementScope::termsAndPrivacy;
}

std::string legalInstruction(const AccountLegalReviewStatus& review) {
  switch (scope(review)) {
    case AccountLegalAcknowledgementScope::termsOnly: return "Review the current Terms of Use, then agree below.";
    case AccountLegalAcknowledgementScope::privacyOnly:
      return "Review the current Privacy Policy, then acknowledge below.";
    case AccountLegalAcknowledgementScope::termsAndPrivacy:
      return "Review the current Terms of Use and Privacy Policy, then confirm both actions below.";
  }
  return {};
}

std::string legalContinueTitle(AccountLegalAcknowledgementScope scope) {
  switch (scope) {
    case AccountLegalAcknowledgementScope::termsOnly: return "Agree and Continue";
    case AccountLegalAcknowledgementScope::privacyOnly: return "Acknowledge and Continue";
    case AccountLegalAcknowledgementScope::termsAndPrivacy: return "Agree, Acknowledge, and Continue";
  }
  return {};
}

// Builds a key that changes when the reviewed texts do: server S with terms 3 and privacy 5 gives
// "S|3|5", and new terms 4 give "S|4|5". Accepting a document leaves the key as it is; outside the
// legal review phase it is the constant "inactive".
std::string legalReviewIdentity(const AccountAccessGate& gate) {
  if (gate.phase != AccountAccessGatePhase::legalReview) return "inactive";
  return gate.profile.serverURL + "|" + gate.access.legalReview.termsOfUse.currentVersion + "|" +
         gate.access.legalReview.privacyPolicy.currentVersion;
}

}  // namespace AccountAccessGateTexts

// The order of the tests is the priority: loading hides an error, and an error shows only while
// there are no documents. With documents at hand the message is dropped and the display state
// decides, so a failed refresh over an offline copy shows the verification badge.
AccountLegalStatusArea accountLegalStatusArea(bool isLoading, bool hasDocuments,
                                              const std::optional<std::string>& documentsMessage,
                                              std::optional<AccountLegalDocumentDisplayState> displayState) {
  using Kind = AccountLegalStatusArea::Kind;
  if (isLoading)
    return {Kind::loading, hasDocuments ? "Checking Terms and Privacy for updates..." : "Loading Terms and Privacy...",
            "account-access-legal-loading", false};
  if (documentsMessage && !hasDocuments) return {Kind::error, *documentsMessage, "account-access-legal-retry", true};
  if (hasDocuments && displayState == AccountLegalDocumentDisplayState::offlineCopy)
    return {Kind::badge, "Online verification required", "account-access-legal-offline-copy", true};
  if (hasDocuments && displayState == AccountLegalDocumentDisplayState::updatedReviewRequired)
    return {Kind::badge, "Updated \u2014 review required", "account-access-legal-updated-review-required", false};
  // Documents without a notable state, or neither documents nor message, give a
  // default-constructed area.
  return {};
}

bool accountLegalContinueEnabled(bool busy, bool hasDocuments,
                                 std::optional<AccountLegalDocumentDisplayState> displayState, bool acknowledged) {
  // The state is tested for presence before it is dereferenced, so a missing one disables the
  // button. Acknowledging is not enough by itself: with an offline copy that isServerConfirmed
  // rejects, the button stays off.
  return !busy && hasDocuments && displayState && isServerConfirmed(*displayState) && acknowledged;
}

// Names just the documents in the given scope, so the user is not asked to confirm one that is
// already settled.
std::string accountLegalAcknowledgementSentence(AccountLegalAcknowledgementScope scope) {
  switch (scope) {
    case AccountLegalAcknowledgementScope::termsAndPrivacy:
      return "I agree to the Terms of Use and acknowledge the Privacy Policy.";
    case AccountLegalAcknowledgementScope::termsOnly: return "I agree to the Terms of Use.";
    case AccountLegalAcknowledgementScope::privacyOnly: return "I acknowledge the Privacy Policy.";
  }
  return {};
}

}  // namespace velmora::mac
