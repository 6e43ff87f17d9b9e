// The profile, login security and the legal documents as the store's account state machine drives
// them: a signed-in launch binds the photo to the session and the profile loads through the
// signed-in client, revoking every session signs this Mac out, and a change of account server
// forgets the documents shown.

#include <gtest/gtest.h>

#include "shell/build_mode.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::FakeAccountService;

std::string isoAfter(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

TEST(StoreAccountProfileContext, TheSignedInSessionBindsThePhotoAndLoadsTheProfile) {
  FakeAccountService service({{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
                              {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}}});
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  testing::StoreHarness h;
  const auto sessions = std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  const std::string origin = AccountClient::normalizedBaseURL(service.origin())->absoluteString;
  ASSERT_TRUE(sessions->writeSession(
      {"at-1", isoAfter(std::chrono::hours(1)), "rt-1", isoAfter(std::chrono::hours(720)), std::nullopt, origin}));
  auto d = h.dependencies();
  d.localWorkspaceMode = false;
  d.accountSessionStore = sessions;
  d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
      "c", "a", AccountRegistrationContinuationStore::Mode::inMemory);
  d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
  d.accountProductionOrigin = service.origin();
  const auto factory = makeAccountClientFactory(AccountOriginAccessPolicy::production,
                                                std::make_shared<testing::SoftwareDeviceProofSource>(), service.origin());
  d.accountAuthenticationClientFactory = factory;
  d.accountValidationClientFactory = factory;
  d.accountPasskeyClientFactory = factory;
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  auto& store = h.make(std::move(d));
  store.startApplicationServicesIfNeeded();
  ASSERT_TRUE(h.runUntil([&] { return store.accountAuthState().isAuthenticated(); }));

  // The landed notifications are off until the user turns them on: no security notification poll.
  EXPECT_FALSE(store.accountSecurityNotifications().isPolling());

  auto& profile = store.accountProfileSettings();
  const auto identity = profile.currentAccountProfilePhotoIdentityForAction();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->userID(), "u1");
  EXPECT_EQ(identity->serverOrigin(), origin);

  profile.presentAccountProfileSettings();
  profile.loadAccountProfileDetails();
  ASSERT_TRUE(h.runUntil([&] { return profile.accountProfileOperationState() == AccountProfileOperationState::idle; }));
  ASSERT_TRUE(profile.accountProfileDetails());
  EXPECT_EQ(profile.accountProfileDetails()->profile.user.email, "ann@example.com");
  const auto requests = service.requests();
  EXPECT_EQ(requests.back()["path"], "/v1/account/profile");
  EXPECT_EQ(requests.back()["headers"]["authorization"], "Bearer at-1");

  // Revoking every session signs this Mac out with recovery off and forgets the saved session.
  service.setScript({{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
                     {"routes", {{{"path", "/v1/account/security/sessions/revoke-all"}, {"status", 200},
                                  {"body", R"({"accepted":true,"revoked_count":2})"}}}}});
  store.accountLoginSecurity().revokeAllAccountLoginSecuritySessions();
  ASSERT_TRUE(h.runUntil([&] { return !store.accountAuthState().isAuthenticated(); }));
  EXPECT_EQ(store.accountAuthState(), AccountAuthState::unauthenticated("All account sessions were revoked. Sign in again."));
  EXPECT_EQ(*sessions->readSession(), std::nullopt);
  EXPECT_TRUE(store.accountSession().isAccountDeviceSessionRecoveryDisabled());
  EXPECT_FALSE(profile.accountProfileDetails());

  // The legal documents of this server are forgotten when the server changes; none are shipped
  // with the harness's bundle, so the load ends in its message.
  store.accountLegal().loadAccountLegalDocuments(true);
  ASSERT_TRUE(h.runUntil([&] { return !store.accountLegal().isAccountLegalDocumentsLoading(); }));
  EXPECT_TRUE(store.accountLegal().accountLegalDocumentsMessage());
  store.accountSession().applyAccountAuthState(AccountAuthState::unauthenticated(), "https://other.example", false);
  EXPECT_EQ(store.accountLegal().accountLegalDocumentsMessage(), std::nullopt);
  EXPECT_FALSE(profile.accountProfilePhotoIdentity());
}

// The account's passkey operations reach the passkey controller: adding without the current
// password says so, and a dismissed offer is gone.
TEST(StoreAccountProfileContext, ThePasskeyOperationsReachTheirController) {
  testing::StoreHarness h;
  auto& store = h.make(h.dependencies());
  store.accountSession().addPasskeyFromSettings("", "", false);
  EXPECT_EQ(store.accountSession().passkeyErrorMessage(), "Enter your current password to manage passkeys.");
  store.accountPasskeys().passkeySetupPrompt.set(PasskeySetupPrompt{"u1", "Enable Passkey Sign-In", "Ann"});
  store.accountSession().dismissPostRegistrationPasskeyPrompt();
  EXPECT_FALSE(store.accountPasskeys().passkeySetupPrompt());
}

}  // namespace
}  // namespace velmora::mac
