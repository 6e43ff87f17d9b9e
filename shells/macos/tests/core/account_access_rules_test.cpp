// The account's access status as the app reads it and what it means for the account state: the
// gate's phase, the step past a confirmed activation, and the waits between re-reads.

#include <gtest/gtest.h>

#include "account/account_access_rules.hpp"
#include "json/parse.hpp"

namespace velmora::mac {
namespace {

using Phase = AccountAccessGatePhase;
using S = AccountAuthState;

// The one identity used throughout, so a state that carries any other profile fails the
// comparisons below.
const AccountProfile kProfile{"https://accounts.example", {"u1", "ann@example.com"}, "2027-01-01T00:00:00Z"};

// Builds a status from the three inputs the rules are tested on. The delivery status and expiry of
// the activation keep their defaults.
AccountAccessStatus status(bool granted, AccountActivationStatus activation, bool legalRequired) {
  AccountAccessStatus s;
  s.serverTime = "2026-12-30T08:00:00Z";
  s.accessGranted = granted;
  s.activation.status = activation;
  s.legalReview.required = legalRequired;
  // The terms count as accepted exactly when no review is required, so the two fields cannot
  // contradict each other; the privacy policy is acknowledged in either case.
  s.legalReview.termsOfUse = {"2026-08-17", !legalRequired};
  s.legalReview.privacyPolicy = {"2026-08-17", true};
  return s;
}

// Wraps a phase and a status in a restricted state. The default status is ungranted and pending,
// for cases where only the phase matters.
S gate(Phase phase, AccountAccessStatus access = status(false, AccountActivationStatus::pending, false)) {
  return {S::AccessRestricted{AccountAccessGate{kProfile, std::move(access), phase}}};
}

// Reduces a state to one string so that a table row can name its expected outcome. A restricted
// state gives its phase identifier. No row expects "other", so a state of another kind shows up as
// a mismatch.
std::string describe(const S& state) {
  if (state.isAuthenticated()) return "authenticated";
  if (const auto* r = std::get_if<S::AccessRestricted>(&state.value))
    return AccountAccessGateTexts::phaseIdentifier(r->gate.phase);
  return "other";
}

TEST(AccountAccessRules, TheStatusChoosesTheWorkspaceOrTheGatePhase) {
  using A = AccountActivationStatus;
  struct Case {
    S current;
    AccountAccessStatus read;
    std::string expected;
  };
  // The outcome depends on the current state as well as on the status read. The same granted and
  // activated status gives the workspace from a signed-in state or from the legal review, but the
  // confirmation step from a gate that was waiting for the activation. An activated account with
  // neither access nor a required review ends in the unavailable phase.
  const std::vector<Case> cases = {
      {S::authenticated(kProfile), status(true, A::activated, false), "authenticated"},
      {S::authenticated(kProfile), status(false, A::pending, false), "account-access-activation-pending"},
      // A pending activation wins over a pending review: the review comes after it.
      {S::authenticated(kProfile), status(false, A::pending, true), "account-access-activation-pending"},
      {S::authenticated(kProfile), status(false, A::activated, true), "account-access-legal-review"},
      {S::authenticated(kProfile), status(false, A::activated, false), "account-access-unavailable"},
      // The activation the gate waited for is shown as confirmed, granted or not, until Continue.
      {gate(Phase::activationPending), status(true, A::activated, false), "account-access-activation-confirmed"},
      {gate(Phase::activationPending), status(false, A::activated, true), "account-access-activation-confirmed"},
      {gate(Phase::activationConfirmed), status(true, A::activated, false), "account-access-activation-confirmed"},
      {gate(Phase::activationPending), status(false, A::pending, false), "account-access-activation-pending"},
      {gate(Phase::legalReview), status(true, A::activated, false), "authenticated"},
      {gate(Phase::unavailable), status(false, A::activated, true), "account-access-legal-review"},
  };
  // Counts by index because the case number is what identifies a failing row in the messages.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto next = AccountAccessRules::stateAfterStatus(cases[i].current, kProfile, cases[i].read);
    EXPECT_EQ(describe(next), cases[i].expected) << "case " << i;
    // The phase name alone would not reveal a gate that kept its old status, so a restricted
    // result is also compared with the status just read and with the profile passed in.
    if (const auto* r = std::get_if<S::AccessRestricted>(&next.value)) {
      EXPECT_EQ(r->gate.access, cases[i].read) << "case " << i;  // the gate shows what was read
      EXPECT_EQ(r->gate.profile, kProfile);
    } else {
      // Full equality is stricter than the string from describe, which would accept a signed-in
      // state with the wrong profile.
      EXPECT_EQ(next, S::authenticated(kProfile)) << "case " << i;
    }
  }
}

TEST(AccountAccessRules, ContinuingPastTheActivationFollowsTheStatusTheGateHolds) {
  using A = AccountActivationStatus;
  // The state is the only argument, so the next step comes from the status stored in the gate and
  // not from a new read. Granted access opens the workspace, a required review leads to the legal
  // phase, and neither of them leads to unavailable.
  EXPECT_EQ(describe(AccountAccessRules::stateAfterActivationConfirmed(
                gate(Phase::activationConfirmed, status(true, A::activated, false)))),
            "authenticated");
  EXPECT_EQ(describe(AccountAccessRules::stateAfterActivationConfirmed(
                gate(Phase::activationConfirmed, status(false, A::activated, true)))),
            "account-access-legal-review");
  EXPECT_EQ(describe(AccountAccessRules::stateAfterActivationConfirmed(
                gate(Phase::activationConfirmed, status(false, A::activated, false)))),
            "account-access-unavailable");
  // Off the confirmed phase nothing follows.
  for (const S& other : {gate(Phase::activationPending), gate(Phase::legalReview), S::authenticated(kProfile)})
    EXPECT_EQ(AccountAccessRules::stateAfterActivationConfirmed(other), other);
}

TEST(AccountAccessRules, PollsWaitLongerEachTimeUpToTheirCeiling) {
  // Collects the delays for polls 0 to 6 as bare counts in the unit pollDelay returns, enough
  // polls to run past the ceiling of each phase.
  const auto waits = [](Phase phase) {
    std::vector<long> out;
    for (int poll = 0; poll < 7; ++poll) out.push_back(static_cast<long>(AccountAccessRules::pollDelay(phase, poll).count()));
    return out;
  };
  // The delay doubles from 2 with each poll: 2, 4, 8, 16. The fifth would be 32 and is cut to the
  // ceiling of 30, where it stays.
  const std::vector<long> gate = {2, 4, 8, 16, 30, 30, 30};
  EXPECT_EQ(waits(Phase::activationPending), gate);
  EXPECT_EQ(waits(Phase::activationConfirmed), gate);
  EXPECT_EQ(waits(Phase::legalReview), gate);
  // The unavailable phase starts at 15 and doubles to its own ceiling of 60, which it reaches on
  // the third poll.
  EXPECT_EQ(waits(Phase::unavailable), (std::vector<long>{15, 30, 60, 60, 60, 60, 60}));
}

TEST(AccountAccessStatus, DecodesTheServicesRecordAndRefusesAnIncompleteOne) {
  // A record with every field the decoder is tested on; the refusals below each change one spot in
  // a copy of it.
  const std::string complete = R"({"server_time": "2026-12-30T08:00:00Z", "access_granted": false,
    "activation": {"status": "pending", "delivery_status": "failed", "expires_at": "2026-12-31T08:00:00Z"},
    "legal_review": {"required": true, "terms_of_use": {"current_version": "2026-09-01", "accepted": false},
                     "privacy_policy": {"current_version": "2026-08-17", "acknowledged": true}}})";
  // The parse result is dereferenced without a check, so this text must be valid JSON. The
  // decoder's own refusal is the empty result that the next line rules out.
  const auto decoded = AccountAccessStatus::decode(*velmora::json::parse(complete));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->accessGranted);
  EXPECT_EQ(decoded->activation.status, AccountActivationStatus::pending);
  EXPECT_EQ(decoded->activation.deliveryStatus, AccountActivationDeliveryStatus::failed);
  EXPECT_EQ(decoded->activation.expiresAt, "2026-12-31T08:00:00Z");
  EXPECT_EQ(decoded->legalReview.termsOfUse.currentVersion, "2026-09-01");
  EXPECT_TRUE(decoded->legalReview.required);

  // Replaces the first occurrence of a fragment in a fresh copy and reports whether the result
  // still decodes. The fragment must match the text exactly, as replace throws when find returns
  // npos. The edited text must still be valid JSON, which is why the removed fragments take a
  // comma with them.
  const auto without = [&](const std::string& from, const std::string& to) {
    std::string text = complete;
    text.replace(text.find(from), from.size(), to);
    return AccountAccessStatus::decode(*velmora::json::parse(text)).has_value();
  };
  EXPECT_TRUE(without(R"(, "expires_at": "2026-12-31T08:00:00Z")", ""));  // optional
  // Access has no default: a record that does not say whether it is granted is refused as a whole.
  EXPECT_FALSE(without(R"("access_granted": false,)", ""));
  // An unknown delivery status is refused rather than read as one of the known values.
  EXPECT_FALSE(without(R"("delivery_status": "failed")", R"("delivery_status": "bounced")"));
  // Status words are matched with their case, so "Pending" is not "pending". The leading quote in
  // the fragment keeps it from matching inside "delivery_status".
  EXPECT_FALSE(without(R"("status": "pending")", R"("status": "Pending")"));
  // A text in place of a boolean is not converted; it makes the record undecodable.
  EXPECT_FALSE(without(R"("accepted": false)", R"("accepted": "no")"));
}

}  // namespace
}  // namespace velmora::mac
