// The signed-in account's access as the store runs it against the fake account service: the read
// after a sign-in, the gate's actions, the re-reads on the store's clock, and their failures.

#include <gtest/gtest.h>

#include "shell/build_mode.hpp"
#include "support/account_store_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace account_store;
using Phase = AccountAccessGatePhase;

// Signed in, but not yet activated.
JSON awaitingActivation() {
  JSON user = {{"id", "u3"}, {"email", "cy@example.com"}, {"password", "a long password"}};
  user["access"] = {{"access_granted", false}, {"activation", {{"status", "pending"}, {"delivery_status", "pending"}}}};
  return user;
}

struct AccessStore {
  AccountStore a;
  JSON cy = awaitingActivation();
  JSON routes = JSON::array();

  AccessStore() {
    publish();
    a.make();
    a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  }
  void publish() {
    JSON script = AccountStore::script(routes);
    script["users"].push_back(cy);
    a.service.setScript(script);
  }
  AccountAccessController& access() { return a.store->accountAccess(); }
  const AccountAccessGate* gate() const {
    const auto* r = std::get_if<S::AccessRestricted>(&a.store->accountAuthState().value);
    return r ? &r->gate : nullptr;
  }
  bool phaseIs(Phase phase) const { return gate() && gate()->phase == phase; }
  bool idle() { return a.h.runUntil([&] { return !access().isAccountAccessBusy(); }); }
  long count(const std::string& methodAndPath) const {
    const auto all = a.paths();
    return std::count(all.begin(), all.end(), methodAndPath);
  }
};

TEST(AccountStoreAccess, AnActivationWaitedForOnTheGateIsConfirmedThenOpensTheWorkspace) {
  AccessStore s;
  ASSERT_TRUE(s.a.signIn("cy@example.com", "a long password"));
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.phaseIs(Phase::activationPending); }));
  EXPECT_EQ(s.gate()->profile.user.email, "cy@example.com");
  EXPECT_EQ(s.gate()->access.activation.deliveryStatus, AccountActivationDeliveryStatus::pending);
  EXPECT_FALSE(s.a.store->isProcessMonitoringActive());  // the workspace's services wait too

  s.access().resendAccountActivation();
  EXPECT_TRUE(s.access().isAccountAccessBusy());
  ASSERT_TRUE(s.idle());
  EXPECT_EQ(s.access().accountAccessMessage(), "A new activation link was sent.");
  EXPECT_EQ(s.gate()->access.activation.deliveryStatus, AccountActivationDeliveryStatus::sent);
  JSON resent;
  for (const auto& r : s.a.service.requests())
    if (r["path"] == "/v1/account/activation/resend") resent = r;
  ASSERT_FALSE(resent.is_null());
  EXPECT_EQ(resent["method"], "POST");
  EXPECT_EQ(resent["headers"]["authorization"].get<std::string>().rfind("Bearer at_", 0), 0u);
  EXPECT_TRUE(s.access().isPolling());

  // The link is clicked: the store's next read finds the account activated.
  s.cy["access"] = {{"access_granted", true}};
  s.publish();
  ASSERT_TRUE(s.a.h.runUntilAdvancing([&] { return s.phaseIs(Phase::activationConfirmed); }));
  EXPECT_FALSE(s.a.store->accountAuthState().isAuthenticated());  // until the user continues
  s.access().continueAfterAccountActivation();
  EXPECT_TRUE(s.a.store->accountAuthState().isAuthenticated());
  ASSERT_TRUE(s.idle());
  EXPECT_TRUE(s.a.store->accountAuthState().isAuthenticated());
  EXPECT_FALSE(s.access().isPolling());
  EXPECT_EQ(s.access().accountAccessMessage(), std::nullopt);
  EXPECT_TRUE(s.a.h.runUntil([&] { return s.a.store->isProcessMonitoringActive(); }));
}

TEST(AccountStoreAccess, TheGateIsReReadOnTheStoresClockWithGrowingWaits) {
  using std::chrono::milliseconds;
  const std::string read = "GET /v1/account/access";
  AccessStore s;
  auto& actor = s.a.h.actor;
  ASSERT_TRUE(s.a.signIn("cy@example.com", "a long password"));
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.phaseIs(Phase::activationPending); }));
  ASSERT_TRUE(s.idle());
  const long first = s.count(read);
  // Each wait is counted from the moment the last answer landed.
  ASSERT_GE(actor.timersDueAt(actor.now() + milliseconds(2000)), 1u);
  s.a.h.advance(milliseconds(1900));
  s.a.h.settle();
  EXPECT_EQ(s.count(read), first);
  // The clock stops at each read's moment and moves on only once the read has been answered and
  // the next wait is set: a read the service has seen may not have landed yet, and its wait would
  // then start late. Another part of the store may have a timer due at that same moment, so the
  // wait shows as one more timer there.
  const auto readsAfter = [&](milliseconds by, milliseconds nextWait) {
    const long before = s.count(read);
    const auto next = actor.now() + by + nextWait;
    const auto others = actor.timersDueAt(next);
    s.a.h.advance(by);
    return s.a.h.runUntil([&] { return s.count(read) == before + 1 && actor.timersDueAt(next) > others; });
  };
  // 2, 4 and 8 s after the answers: three more reads, and then a wait of 16 s.
  ASSERT_TRUE(readsAfter(milliseconds(100), milliseconds(4000)));
  ASSERT_TRUE(readsAfter(milliseconds(4000), milliseconds(8000)));
  ASSERT_TRUE(readsAfter(milliseconds(8000), milliseconds(16000)));
  s.a.h.advance(milliseconds(15000));
  s.a.h.settle();
  EXPECT_EQ(s.count(read), first + 3);
  // Signing out ends the reads.
  s.a.account().logoutAccount();
  ASSERT_TRUE(s.a.settle());
  EXPECT_FALSE(s.access().isPolling());
  EXPECT_EQ(s.access().accountAccessMessage(), std::nullopt);
}

TEST(AccountStoreAccess, AFailedReadKeepsTheWorkspaceOrTellsTheGateAndTriesAgain) {
  AccessStore s;
  // The service has no access status for an ordinary user: the sign-in keeps its workspace.
  s.routes = {{{"path", "/v1/account/access"}, {"status", 503}, {"body", JSON{{"message", "Down for a moment."}}},
               {"times", 1}}};
  s.publish();
  ASSERT_TRUE(s.a.signIn("ann@example.com", "correct horse battery"));
  ASSERT_TRUE(s.a.store->accountAuthState().isAuthenticated());
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.count("GET /v1/account/access") == 1; }));
  ASSERT_TRUE(s.idle());
  EXPECT_TRUE(s.a.store->accountAuthState().isAuthenticated());
  EXPECT_EQ(s.access().accountAccessMessage(), std::nullopt);

  // On the gate, "Check Now" failing shows the store's sentence and the reads go on.
  s.a.account().logoutAccount();
  ASSERT_TRUE(s.a.settle());
  s.routes = JSON::array();
  s.publish();
  ASSERT_TRUE(s.a.signIn("cy@example.com", "a long password"));
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.phaseIs(Phase::activationPending); }));
  ASSERT_TRUE(s.idle());
  s.routes = {{{"path", "/v1/account/access"}, {"status", 503}, {"body", JSON{{"message", "token at_x is down"}}}}};
  s.publish();
  s.access().refreshAccountAccess();
  ASSERT_TRUE(s.idle());
  s.routes = JSON::array();
  s.publish();
  ASSERT_TRUE(s.access().accountAccessMessage().has_value());
  EXPECT_FALSE(s.access().accountAccessMessage()->empty());
  EXPECT_TRUE(s.phaseIs(Phase::activationPending));
  EXPECT_TRUE(s.access().isPolling());

  // A refused session goes back to the saved session's validation.
  s.routes = {{{"path", "/v1/account/access"}, {"status", 401}, {"body", JSON{{"message", "Sign in again."}}}}};
  s.publish();
  const long validations = s.count("GET /v1/auth/me");
  s.access().refreshAccountAccess();
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.count("GET /v1/auth/me") > validations; }));
  // The validation signs in again and reads the access once more; that refusal keeps the
  // workspace rather than validating again without end.
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.a.store->accountAuthState().isAuthenticated(); }));
  ASSERT_TRUE(s.idle());
  s.a.h.settle();
  EXPECT_EQ(s.count("GET /v1/auth/me"), validations + 1);
  EXPECT_TRUE(s.a.store->accountAuthState().isAuthenticated());
}

// A review whose documents are not loaded or confirmed sends nothing: the store says why and loads them.
TEST(AccountStoreAccess, AnAcknowledgementWithoutConfirmedDocumentsIsNotSent) {
  AccessStore s;
  s.cy["access"] = {{"access_granted", false},
                    {"legal_review", {{"required", true}, {"terms_of_use", {{"accepted", false}}}}}};
  s.publish();
  ASSERT_TRUE(s.a.signIn("cy@example.com", "a long password"));
  ASSERT_TRUE(s.a.h.runUntil([&] { return s.phaseIs(Phase::legalReview); }));
  ASSERT_TRUE(s.idle());
  AccountLegalReviewAcknowledgement acknowledgement;
  acknowledgement.termsVersion = "2026-08-17";
  acknowledgement.termsBodySHA256 = std::string(64, 'a');
  acknowledgement.termsAccepted = true;
  s.access().acknowledgeAccountLegalDocuments(acknowledgement);
  EXPECT_FALSE(s.access().isAccountAccessBusy());
  EXPECT_EQ(s.access().accountAccessMessage(), "Agree to the Terms of Use and acknowledge the Privacy Policy.");
  EXPECT_EQ(s.count("POST /v1/account/legal/acknowledgements"), 0);
  // Only the phases they belong to take the gate's other actions.
  s.access().resendAccountActivation();
  s.access().continueAfterAccountActivation();
  EXPECT_FALSE(s.access().isAccountAccessBusy());
  EXPECT_TRUE(s.phaseIs(Phase::legalReview));
}

}  // namespace
}  // namespace velmora::mac
