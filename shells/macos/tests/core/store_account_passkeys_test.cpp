// The account's passkeys on the manual main actor with the real account client against the fake
// service: the list, removal, adding through a platform prompt of the test's own (the platform's
// passkey sheet cannot exist here), and the one-time offer after an account was created.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_client/account_http_transport.hpp"
#include "store/account/account_passkey_management.hpp"
#include "support/account_service.hpp"
#include "support/controller_context.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using PasskeyController = AccountPasskeyManagementController;

// The platform prompt: cancels, or answers a credential of fixed bytes.
class ScriptedPrompt final : public PasskeyAuthorizing {
 public:
  bool supportsPasskeys() const override { return true; }
  Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> performLogin(TaskHandle, AccountPasskeyLoginOptionsResponse,
                                                                                    std::string, PasskeySignInInteraction) override {
    // Sign-in is not scripted here: a login attempt ends in an unsupported error, and the tests
    // drive registration only.
    co_return std::unexpected(PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::unsupported));
  }
  Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> performRegistration(
      TaskHandle, AccountPasskeyRegistrationOptionsResponse options, std::string origin) override {
    // The challenge and origin are recorded before the cancel check, so a cancelled prompt leaves
    // its entry in both lists too.
    challenges.push_back(options.challengeID);
    origins.push_back(origin);
    if (cancel) co_return std::unexpected(PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::cancelled));
    AccountPasskeyRegistrationCredential credential;
    credential.id = credential.rawID = "Y3JlZC0x";
    credential.type = "public-key";
    credential.response = {"bzE", "YzE"};
    co_return credential;
  }
  // performRegistration answers without awaiting anything, so there is no waiting authorization to
  // report or to cancel.
  bool hasWaitingAuthorization() const override { return false; }
  void cancelWaitingAuthorization() override {}
  bool cancel = false;
  std::vector<std::string> challenges;
  std::vector<std::string> origins;
};

// One passkey row as the service would send it. The same builder serves the list and the answer
// that completes a registration, so tests vary only the id and the name.
JSON summary(const std::string& id, const std::string& name = "Laptop") {
  return {{"id", id}, {"display_name", name}, {"rp_id", "127.0.0.1"}, {"created_at", "2026-01-01T00:00:00Z"}};
}

// The session's access token must stay the one that accountOperationClientAndSession hands out
// below, and its user must be the signed-in u1. Routes come on top of that account.
JSON script(JSON routes = JSON::array()) {
  return {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
          {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
          {"routes", std::move(routes)}};
}

// Member order matters: the service has to exist before its CA file is put in SSL_CERT_FILE and
// before its origin goes into the state. The harness is also the controller's Neighbours, so the
// busy flag, message and state that the controller works with are the very fields the tests read
// or change.
struct PasskeyHarness : testing::ControllerContext, PasskeyController::Neighbours {
  testing::FakeAccountService service{script()};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  Published<bool> busy{changes, false};
  Published<std::optional<std::string>> message{changes, std::nullopt};
  AccountAuthState state = AccountAuthState::authenticated({service.origin(), {"u1", "ann@example.com"}, "t"});
  ScriptedPrompt prompt;
  PasskeyController* passkeys = nullptr;

  PasskeyHarness() {
    // Created in the constructor body, when the fields that the Neighbours methods return by
    // reference already exist.
    passkeys = new PasskeyController(context, *this);
  }
  // Teardown order: cancel the tasks, run the actor until none is unfinished (10 seconds at most),
  // release the owner, and only then delete the controller. Deleting earlier would leave tasks
  // running against a destroyed object.
  ~PasskeyHarness() {
    passkeys->cancelAllTasks();
    actor.runUntil([&] { return passkeys->unfinishedTasks().empty(); }, 10s);
    owner.reset();
    delete passkeys;
  }
  const AccountAuthState& accountAuthState() const override { return state; }
  Published<bool>& isPasskeyOperationBusy() override { return busy; }
  Published<std::optional<std::string>>& passkeyErrorMessage() override { return message; }
  // Each operation gets a newly made client with the scripted token, whatever the state says, so
  // signing out in a test changes only what accountAuthState reports.
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(TaskHandle) override {
    auto client = AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>());
    co_return AccountOperationClientAndSession{std::make_shared<AccountClient>(std::move(*client)),
                                               {"at-1", "2030-01-01T00:00:00Z", std::nullopt, std::nullopt,
                                                std::nullopt, service.origin()}};
  }
  PasskeyAuthorizing& passkeyAuthorizer() override { return prompt; }
  // Returns at once when nothing is busy, so it proves something only after a call that has raised
  // the flag. A false result means 20 seconds passed.
  bool settle() { return actor.runUntil([&] { return !busy(); }, 20s); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : passkeys->passkeys()) out.push_back(p.id);
    return out;
  }
};

TEST(StoreAccountPasskeys, ListRemoveAndAdd) {
  PasskeyHarness h;
  auto& p = *h.passkeys;
  // The list names pk1 twice. The first completion route is good for one use, so the first add is
  // answered with pk2 and the second falls through to pk3.
  h.service.setScript(script({{{"method", "GET"}, {"path", "/v1/auth/passkeys"}, {"status", 200},
                               {"body", JSON{{"passkeys", {summary("pk1"), summary("pk2"), summary("pk1", "Again")}}}.dump()}},
                              {{"method", "DELETE"}, {"path", "/v1/auth/passkeys/pk1"}, {"status", 200},
                               {"body", R"({"accepted":false})"}},
                              {{"path", "/v1/auth/passkeys/register/options"}, {"status", 200},
                               {"body", R"({"challenge_id":"ch-1","public_key":{"rp":{"id":"x"}},"expires_at":"t"})"}},
                              {{"path", "/v1/auth/passkeys/register/complete"}, {"status", 200}, {"times", 1},
                               {"body", summary("pk2", "Renamed").dump()}},
                              {{"path", "/v1/auth/passkeys/register/complete"}, {"status", 200},
                               {"body", summary("pk3").dump()}}}));
  p.loadPasskeys();
  EXPECT_TRUE(h.busy());
  p.loadPasskeys();  // busy: nothing
  ASSERT_TRUE(h.settle());
  // The rows are kept as the service sent them, in order and with the repeated id.
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"pk1", "pk2", "pk1"}));

  // An id of nothing but whitespace starts no operation, even with a password given.
  p.deletePasskey("  \n", "pw");
  EXPECT_FALSE(h.busy());
  p.deletePasskey("pk1", "");
  EXPECT_EQ(h.message(), "Enter your current password to manage passkeys.");
  // The id is trimmed before it goes into the path; with its spaces it would miss the scripted
  // DELETE route. Both pk1 rows leave the list, although the body says accepted is false.
  p.deletePasskey(" pk1 ", "pw");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.ids(), std::vector<std::string>{"pk2"});
  // The DELETE is still the last request, so the list was changed locally and not loaded again.
  EXPECT_EQ(JSON::parse(h.service.requests().back()["body"].get<std::string>()), (JSON{{"current_password", "pw"}}));

  // Added through the prompt: a known id replaces its row, a new one goes first.
  p.addPasskeyFromSettings("pw", std::nullopt, false);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.prompt.challenges, std::vector<std::string>{"ch-1"});
  // The prompt receives the normalized base URL, not the origin string as the service reports it.
  EXPECT_EQ(h.prompt.origins.back(), AccountClient::normalizedBaseURL(h.service.origin())->absoluteString);
  EXPECT_EQ(h.ids(), std::vector<std::string>{"pk2"});
  EXPECT_EQ(p.passkeys()[0].displayName, "Renamed");
  // pk3 is not in the list yet, so its row is put in front of pk2.
  p.addPasskeyFromSettings("pw", std::string("This Mac"), false);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"pk3", "pk2"}));

  // Cancelled at the prompt: no message; the offer goes only when asked.
  p.pendingPostRegistrationPasskeyPromptUserID = "u1";
  // The pending id equals the signed-in user's id, which is what turns it into a visible offer.
  p.presentPasskeyPromptIfNeeded(h.state);
  ASSERT_TRUE(p.passkeySetupPrompt());
  h.prompt.cancel = true;
  p.addPasskeyFromSettings("pw", std::nullopt, false);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.message(), std::nullopt);
  EXPECT_TRUE(p.passkeySetupPrompt());
  // Still cancelled at the prompt, but the last argument is now true, so the offer is withdrawn
  // even though no passkey was added.
  p.addPasskeyFromSettings("pw", std::nullopt, true);
  ASSERT_TRUE(h.settle());
  EXPECT_FALSE(p.passkeySetupPrompt());

  // The password is checked before the signed-in state; a cleared operation writes nothing.
  h.state = AccountAuthState::unauthenticated();
  p.addPasskeyFromSettings("", std::nullopt, false);
  EXPECT_EQ(h.message(), "Enter your current password to manage passkeys.");
  h.state = AccountAuthState::authenticated({h.service.origin(), {"u1", "ann@example.com"}, "t"});
  // The load is cleared before its answer can be applied. The list held pk3 and pk2 until then, so
  // an empty list shows both that clearing emptied it and that the late answer did not fill it.
  p.loadPasskeys();
  p.clearPasskeyState(false);
  // Waits for the tasks themselves and not for the busy flag, so that a late answer has had its
  // chance to write.
  h.actor.runUntil([&] { return p.unfinishedTasks().empty(); }, 10s);
  EXPECT_TRUE(p.passkeys().empty());
}

TEST(StoreAccountPasskeys, TheOfferAfterRegistrationIsConsideredOnce) {
  PasskeyHarness h;
  auto& p = *h.passkeys;
  AccountUser other{"u2", "bob@example.com"};
  AccountUser named{"u1", "ann@example.com", std::nullopt, std::nullopt, std::string("Ann")};
  p.pendingPostRegistrationPasskeyPromptUserID = "u1";
  // A different user signs in first: no offer appears, and the pending id is kept for u1.
  p.presentPasskeyPromptIfNeeded(AccountAuthState::authenticated({"https://x.example", other, "t"}));
  EXPECT_EQ(p.pendingPostRegistrationPasskeyPromptUserID, "u1");
  EXPECT_FALSE(p.passkeySetupPrompt());
  p.presentPasskeyPromptIfNeeded(AccountAuthState::authenticated({"https://x.example", named, "t"}));
  // The offer shows the user's name, Ann, and not the email address, and presenting it uses up the
  // pending id.
  EXPECT_EQ(p.passkeySetupPrompt(), (PasskeySetupPrompt{"u1", "Enable Passkey Sign-In", "Ann"}));
  EXPECT_EQ(p.pendingPostRegistrationPasskeyPromptUserID, std::nullopt);
  p.dismissPostRegistrationPasskeyPrompt();
  // Once dismissed, the offer does not return for u1 in this controller, yet the pending id is
  // still consumed.
  p.pendingPostRegistrationPasskeyPromptUserID = "u1";
  p.presentPasskeyPromptIfNeeded(AccountAuthState::authenticated({"https://x.example", named, "t"}));
  EXPECT_FALSE(p.passkeySetupPrompt());
  EXPECT_EQ(p.pendingPostRegistrationPasskeyPromptUserID, std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
