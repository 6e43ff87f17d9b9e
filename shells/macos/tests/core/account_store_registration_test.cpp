// Registration with its automatic sign-in after activation, and password recovery, as the store
// runs them against the fake account service.

#include <gtest/gtest.h>

#include "account/legal_document_store.hpp"
#include "digest/sha256.hpp"
#include "json/parse.hpp"
#include "runner/engine_command_runner.hpp"
#include "shell/build_mode.hpp"
#include "store/devices/devices_controller.hpp"

#include "support/account_store_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace account_store;

// ---- Registration and the automatic sign-in after activation --------------------------------------

// A registration claim of the form the service takes, for the tests that run no engine.
class ClaimSigner final : public AccountRegistrationDeviceClaimProviding {
 public:
  // Nothing is signed here. The claim hands back the device id, name, platform, version, kind and
  // key it was given, so a test can compare what the service receives with what the store chose.
  // The first argument and the stop token are ignored, and the nonce and signature are fixed text.
  DeviceProofResult<AccountRegistrationDeviceClaim> registrationDeviceClaim(
      std::string_view, std::string_view deviceID, std::string_view displayName, std::string_view platform,
      const std::optional<std::string>& appVersion, const std::optional<std::string>& deviceKind,
      std::string_view requestSigningPublicKey, std::stop_token) override {
    return AccountRegistrationDeviceClaim{std::string(deviceID), std::string(displayName), std::string(platform),
                                          appVersion, deviceKind, std::string(requestSigningPublicKey),
                                          isoAfter(std::chrono::seconds(0)), "nonce", "signature"};
  }
};

// The documents are written as wire JSON and read back through the real decoder, so a test works
// with a value the client itself would have accepted. Two calls with the same version describe the
// same documents, which lets a test show one copy and acknowledge another.
AccountLegalDocumentsResponse legalDocuments(const std::string& version = "2026-08-17") {
  // The digest is computed from the body, so the two agree whatever text is passed. The version
  // does not enter the body, so documents of 2026-01-01 and 2026-08-17 carry the same digests and
  // differ in their version alone.
  const auto document = [&](AccountLegalDocumentKind kind, const std::string& body) {
    return JSON{{"title", fixedTitle(kind)}, {"version", version}, {"url", canonicalURL(kind)},
                {"body_sha256", digest::sha256_hex(body)}, {"body_markdown", body}};
  };
  const JSON wire = {{"terms_of_use", document(AccountLegalDocumentKind::termsOfUse, "# Terms\n")},
                     {"privacy_policy", document(AccountLegalDocumentKind::privacyPolicy, "# Privacy\n")}};
  return *AccountLegalDocumentsResponse::decode(*velmora::json::parse(wire.dump()));
}

// The account store prepared for registration. The order of the members matters: `deviceState` is
// initialised from the home directory inside `a`, so `a` has to be declared before it.
struct RegistrationStore {
  AccountStore a;
  // Shared by two sides: the store proves its requests with this source, and `reply` gives the
  // source's keys to the service so that it can check those proofs. With the real engine the store
  // is not handed this source.
  std::shared_ptr<testing::SoftwareDeviceProofSource> proofs = std::make_shared<testing::SoftwareDeviceProofSource>();
  std::filesystem::path deviceState = a.h.home.path() / "device-state";

  // `withTheEngine`: nothing stands in for this Mac's device identity; the real engine keeps it in
  // `deviceState`.
  explicit RegistrationStore(bool withTheEngine = false) {
    // The dependencies have to be complete before `make`, which takes them by move.
    auto d = a.dependencies();
    if (withTheEngine) {
      d.environment["VELMORA_CLI_PATH"] = testing::engineBinary();
      d.accountDeviceStateDirectory = deviceState.string();
    } else {
      // The preferred id is returned unchanged, so the device id in a registration is the one the
      // store proposed. The key is 64 letters 'a', long enough to pass as text but belonging to no
      // real key pair.
      d.accountCloneTransferIdentity = [](const std::string& preferred, std::stop_token) {
        return AccountAuthResult<AccountRegistrationTransferIdentity>(
            AccountRegistrationTransferIdentity{preferred, std::string(64, 'a')});
      };
      d.accountRegistrationDeviceClaimProvider = std::make_shared<ClaimSigner>();
      d.accountDeviceSecurityProofProvider = proofs;
    }
    a.reply({});
    a.make(std::move(d));
    // Puts the account straight into the signed-out state, so that a registration test can begin
    // without running the launch validation.
    a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  }
  // Installs new answers together with the device keys. The keys are read at the time of the call,
  // so a test that expects verified proofs sets its answers through this method and not through
  // the one on `a`.
  void reply(JSON routes) {
    JSON script = AccountStore::script(std::move(routes));
    script["device_keys"] = proofs->deviceKeys();
    a.service.setScript(script);
  }
  // Sets the published values directly and fetches nothing. The display state is separate from the
  // documents, which is how a test can show valid documents that count merely as an offline copy.
  void showDocuments(AccountLegalDocumentDisplayState state, const std::string& version = "2026-08-17") {
    a.store->accountLegal().accountLegalDocuments.set(legalDocuments(version));
    a.store->accountLegal().accountLegalDocumentDisplayState.set(state);
  }
  // Acknowledges the default version, so it matches `showDocuments` when that is called without a
  // version of its own.
  AccountLegalAcknowledgement acknowledgement() const { return AccountLegalAcknowledgement::of(legalDocuments()); }
  // The outer dereference takes the read itself as successful. The optional inside tells whether a
  // continuation is stored, so an empty result means none is kept.
  std::optional<StoredAccountRegistrationContinuation> continuation() const { return *a.continuations->readContinuation(); }
};

TEST(AccountStoreRegistration, NamesAndTheLegalAcceptanceAreCheckedBeforeAnythingIsSent) {
  const std::string legalMessage = "Agree to the Terms of Use and acknowledge the Privacy Policy.";
  // An empty `shown` means that the documents are never set, which differs from setting them with
  // a state other than current.
  struct Case {
    const char* name;
    std::string first, last;
    std::optional<AccountLegalDocumentDisplayState> shown;
    std::string version;  // of the acknowledged documents
    std::string message;
  };
  const auto current = AccountLegalDocumentDisplayState::current;
  // The limit is 80, so 81 letters is the shortest name that is too long. In the first row both
  // names are too long and the first name is the one reported. In the second, 79 letters and a
  // control character make exactly 80, so the refusal comes from the character although the
  // sentence speaks of length.
  const Case cases[] = {
      {"first name too long", std::string(81, 'a'), std::string(81, 'b'), current, "2026-08-17",
       "First name must be 80 characters or fewer."},
      {"control character", std::string(79, 'a') + "\x07", "Lee", current, "2026-08-17",
       "First name must be 80 characters or fewer."},
      {"last name too long", "Ann", std::string(81, 'b'), current, "2026-08-17", "Last name must be 80 characters or fewer."},
      {"no documents", "Ann", "Lee", std::nullopt, "2026-08-17", legalMessage},
      {"only the offline copy", "Ann", "Lee", AccountLegalDocumentDisplayState::offlineCopy, "2026-08-17", legalMessage},
      {"an older version accepted", "Ann", "Lee", current, "2026-01-01", legalMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row keeps the message of one refusal from being mistaken for that of
    // the next.
    RegistrationStore r;
    if (c.shown) r.showDocuments(*c.shown);
    r.a.account().registerAccount(r.a.service.origin(), "new@example.com", "a long password", c.first, c.last,
                                  AccountLegalAcknowledgement::of(legalDocuments(c.version)));
    // Looked at before anything is allowed to run: the refusal is made inside the call, which
    // leaves its message behind and starts no work.
    EXPECT_FALSE(r.a.account().isAccountAuthBusy());
    EXPECT_EQ(r.a.store->accountAuthState(), S::unauthenticated(c.message));
    r.a.h.settle();
    // Checked after settling, so a registration sent late would be caught too. Other requests are
    // allowed here.
    for (const auto& path : r.a.paths()) EXPECT_NE(path, "POST /v1/auth/register");
  }
}

// The app's own road: the identity and the claim registration sends are the engine's for this Mac.
TEST(AccountStoreRegistration, TheClaimIsSignedByTheEnginesDeviceIdentity) {
  // With `true` neither the identity, the claim nor the proof is replaced, so this test needs the
  // engine binary to be built.
  RegistrationStore r(true);
  r.showDocuments(AccountLegalDocumentDisplayState::current);
  r.a.account().registerAccount(r.a.service.origin(), "new@example.com", "a long password", "Ann", "Lee",
                                r.acknowledgement());
  ASSERT_TRUE(r.a.settle());
  EXPECT_EQ(r.a.store->accountAuthState(),
            S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  // What the engine reports of the identity it made for this Mac.
  EngineCommandRunRequest asking;
  asking.executableURL = testing::engineBinary();
  // The same state directory the store was given. Another directory would hold another identity,
  // and the comparisons below would mean nothing.
  asking.arguments = {"transfer", "init-device", "--state-dir", r.deviceState.string()};
  asking.timeoutSeconds = 20;
  const auto reported = EngineCommandRunner().run(asking);
  ASSERT_TRUE(reported);
  const auto identity = AccountCloneTransferIdentity::validated(reported->stdout);
  ASSERT_TRUE(identity) << reported->stdout;
  const auto device = r.a.lastBody("/v1/auth/register")["device"];
  EXPECT_EQ(device["device_id"], identity->deviceID);
  EXPECT_EQ(device["request_signing_public_key"], identity->requestSigningPublicKeyHex);
  EXPECT_EQ(device["platform"], "macos");
  // The length is all that is checked of the signature. The nine letters that `ClaimSigner`
  // returns would fail here, so this also shows that the engine's claim was the one sent.
  EXPECT_EQ(device["signature"].get<std::string>().size(), 128u);
  // The id is the one this Mac keeps.
  EXPECT_EQ(AccountDeviceIdentityStore(r.a.h.defaults).storedDeviceID(), identity->deviceID);
}

TEST(AccountStoreRegistration, AnAcceptedRegistrationWaitsThenSignsInOnActivation) {
  RegistrationStore r;
  r.showDocuments(AccountLegalDocumentDisplayState::current);
  // The spaces and capitals are deliberate: the address must reach both the request and the stored
  // continuation trimmed and in lower case, and the first name must lose its spaces.
  r.a.account().registerAccount(r.a.service.origin(), "  New@Example.COM ", "a long password", " Ann ", "Lee",
                                r.acknowledgement());
  ASSERT_TRUE(r.a.settle());
  EXPECT_EQ(r.a.store->accountAuthState(),
            S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  const auto body = r.a.lastBody("/v1/auth/register");
  EXPECT_EQ(body["email"], "new@example.com");
  EXPECT_EQ(body["first_name"], "Ann");
  EXPECT_EQ(body["device"]["platform"], "macos");
  EXPECT_EQ(r.a.store->statusText(), "Activation email requested");
  // The waiting flag, the address and the stored continuation go together: the flag drives the
  // polling in this run, and the stored record lets a later launch take it up again.
  EXPECT_TRUE(r.a.account().isRegistrationContinuationWaiting());
  EXPECT_EQ(r.a.account().registrationContinuationEmail(), "new@example.com");
  ASSERT_TRUE(r.continuation());
  EXPECT_EQ(r.continuation()->email, "new@example.com");

  // The service keeps it waiting once, then answers with the activated account's session.
  const JSON activated = {{"session", {{"access_token", "at-new"}, {"expires_at", isoAfter(std::chrono::minutes(15))},
                                       {"refresh_token", "rt-new"}, {"refresh_expires_at", isoAfter(std::chrono::hours(9))}}},
                          {"user", {{"id", "u7"}, {"email", "new@example.com"}}}};
  // The first entry is good for one request and stands before the unlimited one, so the first poll
  // is told to wait one second and the second receives the session.
  r.reply({{{"path", "/v1/auth/registration-continuations/status"}, {"status", 202},
            {"body", R"({"status":"pending_activation","poll_after_seconds":1})"}, {"times", 1}},
           {{"path", "/v1/auth/registration-continuations/status"}, {"status", 200}, {"body", activated.dump()}}});
  ASSERT_TRUE(r.a.h.runUntilAdvancing([&] { return r.a.store->accountAuthState().isAuthenticated(); },
                                      std::chrono::milliseconds(500), 30));
  EXPECT_EQ(r.a.store->accountAuthState().profile()->user.id, "u7");
  // The continuation has to go once the session is saved, or the next launch would find a
  // registration that is already finished.
  EXPECT_FALSE(r.continuation());
  EXPECT_EQ(r.a.saved()->accessToken, "at-new");
  EXPECT_FALSE(r.a.account().isRegistrationContinuationWaiting());
  EXPECT_FALSE(r.a.account().registrationContinuationMessage());
  // Two requests are expected, one for the pending answer and one for the session, so polling has
  // ended with the sign-in. Both must carry a proof that the service could verify with the keys
  // from `reply`.
  int statusRequests = 0;
  for (const auto& request : r.a.service.requests())
    if (request["path"] == "/v1/auth/registration-continuations/status") {
      ++statusRequests;
      EXPECT_EQ(request["proof"], "verified");
    }
  EXPECT_EQ(statusRequests, 2);
}

TEST(AccountStoreRegistration, AnotherAccountFromTheActivationIsSignedOutAgain) {
  RegistrationStore r;
  r.showDocuments(AccountLegalDocumentDisplayState::current);
  r.a.account().registerAccount(r.a.service.origin(), "new@example.com", "a long password", "Ann", "Lee",
                                r.acknowledgement());
  ASSERT_TRUE(r.a.settle());
  // A well-formed session that differs from the registration in its address, so the address is
  // what the refusal turns on.
  const JSON other = {{"session", {{"access_token", "at-x"}, {"expires_at", isoAfter(std::chrono::minutes(15))}}},
                      {"user", {{"id", "u8"}, {"email", "other@example.com"}}}};
  r.reply({{{"path", "/v1/auth/registration-continuations/status"}, {"status", 200}, {"body", other.dump()}},
           {{"path", "/v1/auth/logout"}, {"status", 200}, {"body", R"({"accepted":true,"message":"ok"})"}}});
  // Waits for the waiting to end and not for a sign-in, because a sign-in must not happen here.
  ASSERT_TRUE(r.a.h.runUntilAdvancing([&] { return !r.a.account().isRegistrationContinuationWaiting(); },
                                      std::chrono::milliseconds(500), 30));
  EXPECT_EQ(r.a.account().registrationContinuationMessage(), "Automatic sign-in returned an unexpected account. Use Sign In.");
  // The screen stays at the requested registration and the reason appears as a separate message,
  // so the user can still go on to sign in by hand.
  EXPECT_EQ(r.a.store->accountAuthState(), S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  EXPECT_FALSE(r.a.saved());
  EXPECT_FALSE(r.continuation());
  // The refused token was never saved, so the bearer header of the logout request is what shows
  // that the store gave it back to the service.
  bool revoked = false;
  for (const auto& request : r.a.service.requests())
    revoked |= request["path"] == "/v1/auth/logout" && request["headers"]["authorization"] == "Bearer at-x";
  EXPECT_TRUE(revoked);
}

TEST(AccountStoreRegistration, AStoredContinuationResumesAtLaunchUnlessASessionIsStored) {
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession);
    AccountStore a;
    // The same id stands in the continuation below, as it would after a registration made on this
    // Mac.
    a.h.defaults->set("Velmora.accountDeviceID", UserDefaults::Value(std::string("6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4")));
    const StoredAccountRegistrationContinuation continuation{
        a.service.origin(), "new@example.com", "0f1e2d3c-4b5a-4968-8776-655443322110",
        "velmora_registration_continuation_" + std::string(64, 'a'), "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4",
        isoAfter(std::chrono::hours(1))};
    ASSERT_TRUE(a.continuations->replaceContinuation(std::nullopt, continuation));
    if (withSession) {
      // Both records are written before the store is made, since the launch decides between them
      // from what it finds stored.
      ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
    }
    auto& store = a.make();
    store.startApplicationServicesIfNeeded();
    if (withSession) {
      // A stored session wins: it is validated with the service, and the continuation is deleted
      // without being polled to its end.
      ASSERT_TRUE(a.settle());
      EXPECT_TRUE(store.accountAuthState().isAuthenticated());
      EXPECT_FALSE(*a.continuations->readContinuation());
      continue;
    }
    // Nothing has been allowed to run yet, so the state, the flag and the poll task are all set
    // within the start call itself.
    EXPECT_EQ(store.accountAuthState(), S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
    EXPECT_TRUE(a.account().isRegistrationContinuationWaiting());
    EXPECT_TRUE(a.account().hasRegistrationContinuationPollTask());
    // A manual sign-in takes it away.
    EXPECT_TRUE(a.account().cancelRegistrationContinuationForManualSignIn());
    // The stored record goes as well as the running poll. If it stayed, the next launch would
    // resume a registration the user had left behind.
    EXPECT_FALSE(*a.continuations->readContinuation());
    EXPECT_FALSE(a.account().isRegistrationContinuationWaiting());
  }
  // The three values fit a delay of twice the argument with a ceiling of 30: 1 gives 2, 8 gives
  // 16, and 16 would give 32 but is held at 30.
  EXPECT_EQ(AccountController::registrationContinuationBackoff(1), 2);
  EXPECT_EQ(AccountController::registrationContinuationBackoff(8), 16);
  EXPECT_EQ(AccountController::registrationContinuationBackoff(16), 30);
}

TEST(AccountStoreRegistration, ActivationResendAnswersWithTheServicesSentence) {
  AccountStore a;
  a.make();
  // No registration precedes this call, so a resend depends on the address and password alone. The
  // service's sentence becomes the message of the signed-out state.
  a.account().resendRegistrationActivation(a.service.origin(), " New@Example.com ", "a long password");
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.store->accountAuthState(), S::unauthenticated("A new activation link has been sent."));
  EXPECT_EQ(a.lastBody("/v1/auth/activation/resend")["email"], "new@example.com");
}

// ---- Password recovery ---------------------------------------------------------------------------------

TEST(AccountStorePasswordRecovery, RequestsResetsAndRefusals) {
  using State = AccountPasswordRecoveryOperationState;
  AccountStore a;
  a.make();
  auto& account = a.account();
  account.requestPasswordRecovery("not an address");
  // An address refused on the spot leaves the operation idle and explains itself through the
  // message alone.
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::idle);
  EXPECT_TRUE(account.passwordRecoveryMessage());
  // The answer says `accepted` is false, yet the state below becomes `emailSent` and the sentence
  // is shown as it came. The delay of 300 ms leaves time for a second call while the first is
  // under way.
  a.reply({{{"path", "/v1/auth/password-recovery-requests"}, {"status", 200},
            {"body", R"({"accepted":false,"message":"Check your inbox."})"}, {"delay_ms", 300}}});
  account.requestPasswordRecovery("  Ann@Example.com ");
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::requesting);
  account.requestPasswordRecovery("other@example.com");  // ignored while one runs
  ASSERT_TRUE(a.h.runUntil([&] { return account.passwordRecoveryOperationState() != State::requesting; }));
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::emailSent);
  EXPECT_EQ(account.passwordRecoveryMessage(), "Check your inbox.");
  // The address is trimmed but keeps its capitals, unlike in registration, where it is also put in
  // lower case.
  EXPECT_EQ(a.lastBody("/v1/auth/password-recovery-requests")["email"], "Ann@Example.com");
  // Counts what reached the service, which shows that the second call was dropped and not queued
  // behind the first.
  int sent = 0;
  for (const auto& path : a.paths()) sent += path == "POST /v1/auth/password-recovery-requests";
  EXPECT_EQ(sent, 1);
  // Reopening the sheet cancels a request in flight; its answer is never shown.
  account.requestPasswordRecovery("ann@example.com");
  account.resetPasswordRecoveryFlow();
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::idle);
  // The condition is never true, so this runs for the whole 600 ms, twice the service's delay. An
  // answer that was still going to be applied would have arrived by then.
  a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::idle);
  EXPECT_FALSE(account.passwordRecoveryMessage());
}

}  // namespace
}  // namespace velmora::mac
