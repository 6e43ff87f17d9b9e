// The account's sign-in sessions and events on the manual main actor with the real account client
// against the fake service: the load waiting for this Mac's device connection, the revocations with
// their id checks, a service without login security, and revoking every session.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_client/account_http_transport.hpp"
#include "store/account/account_login_security.hpp"
#include "support/account_service.hpp"
#include "support/controller_context.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::FakeAccountService;
using testing::TempDir;
using SecurityController = AccountLoginSecurityController;

// Checks how the controller loads an account's sign-in sessions, which of them it agrees to
// revoke, and what it asks of its neighbours when the service refuses or revokes. The harness
// plays those neighbours: tests set its authentication and connection state directly, and it
// counts or records the calls that come back. A test replaces the service script, starts an
// operation, waits with settle(), and then compares the controller's lists and messages with the
// recorded requests. The three ids stand for the sessions in the default list: another active one,
// the current one and an expired one.
const std::string kOther = "22222222-2222-4222-8222-222222222222";
const std::string kCurrent = "11111111-1111-4111-8111-111111111111";
const std::string kExpired = "33333333-3333-4333-8333-333333333333";

// Both timestamps are fixed, so whether a session counts as active is set through the state
// argument and the current flag, not by the clock.
JSON sessionRecord(const std::string& id, bool current, const std::string& state = "active") {
  return {{"id", id}, {"current", current}, {"state", state}, {"created_at", "2026-01-01T00:00:00Z"},
          {"access_expires_at", "2026-01-01T00:15:00Z"}};
}

// Builds a complete script each time, because a test that overrides one route still needs the
// user, the tokens and the other list.
JSON securityScript(JSON routes = JSON::array()) {
  JSON lists = {{{"method", "GET"}, {"path", "/v1/account/security/sessions"}, {"status", 200},
                 {"body", JSON{{"sessions", {sessionRecord(kCurrent, true), sessionRecord(kOther, false),
                                             sessionRecord(kExpired, false, "expired")}}}.dump()}},
                {{"method", "GET"}, {"path", "/v1/account/security/events"}, {"status", 200},
                 {"body", JSON{{"events", JSON::array()}}.dump()}}};
  // Overrides go in front of the default routes, so a 404 for the sessions path stands ahead of
  // the 200 for the same path. Several overrides would end up in reverse order, since each is
  // inserted at the beginning.
  for (auto& route : routes) lists.insert(lists.begin(), route);
  return {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
          {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
          {"routes", lists}};
}

// Passes itself to the controller as context and neighbours, so it has to outlive it. The fields
// below are the knobs and counters that the overrides read and update.
struct SecurityHarness : testing::ControllerContext, SecurityController::Neighbours {
  FakeAccountService service{securityScript()};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  // One proof source is shared by all clients made here, so successive operations sign with the
  // same source although each gets a new client.
  std::shared_ptr<testing::SoftwareDeviceProofSource> signer = std::make_shared<testing::SoftwareDeviceProofSource>();
  // The address in this profile is not the one contacted: clients are made for the fake service's
  // origin in accountOperationClientAndSession.
  AccountAuthState state = AccountAuthState::authenticated({"https://x.example", {"u1", "ann@example.com"}, "t"});
  AccountDeviceConnectionState connection = AccountDeviceConnectionState::ready;
  int deviceServiceStarts = 0;
  int validationRetries = 0;
  std::vector<std::string> invalidations;
  SecurityController* security = nullptr;

  SecurityHarness() {
    security = new SecurityController(context, *this);
  }
  // Pending tasks may still use the controller, so they are cancelled and run to their end before
  // the owner is released and the controller deleted.
  ~SecurityHarness() {
    security->cancelAllTasks();
    actor.runUntil([&] { return security->unfinishedTasks().empty(); }, 10s);
    owner.reset();
    delete security;
  }
  const AccountAuthState& accountAuthState() const override { return state; }
  AccountDeviceConnectionState accountDeviceConnectionState() const override { return connection; }
  bool hasAccountDeviceTask() const override { return false; }
  void startAccountDeviceServicesIfNeeded(const AccountProfile&) override { ++deviceServiceStarts; }
  // Completes without waiting for anything. The tokens must match those that securityScript
  // registers for user u1, so a change in one place is needed in the other too.
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(TaskHandle) override {
    auto client =
        AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer);
    co_return AccountOperationClientAndSession{std::make_shared<AccountClient>(std::move(*client)),
                                               {"at-1", "2030-01-01T00:00:00Z", "rt-1", "2030-02-01T00:00:00Z",
                                                std::nullopt, service.origin()}};
  }
  bool isAccountDeviceSessionRecoveryDisabled() const override { return false; }
  void startAccountSessionValidationRetry() override { ++validationRetries; }
  void invalidateAccountSessionAfterSecurityResponse(const std::string& message) override {
    invalidations.push_back(message);
  }
  // Returns false if the task is still there after 20 seconds, so callers assert the result before
  // reading any state.
  bool settle() {
    return actor.runUntil([&] { return !security->hasAccountLoginSecurityTask(); }, 20s);
  }
  // Matches the start of the path, so a full session path counts revocations of that session,
  // while the path ending in a slash counts those of any single session. Each comparison adds 0 or
  // 1.
  int count(const std::string& method, const std::string& prefix) const {
    int n = 0;
    for (auto& r : service.requests())
      n += r["method"] == method && r["path"].get<std::string>().rfind(prefix, 0) == 0;
    return n;
  }
};

// A load asked for too early is remembered as pending and sends nothing. While the connection is
// being secured it just waits; after a retryable failure it also starts the device services, once
// here.
TEST(StoreAccountLoginSecurity, ALoadWaitsForTheDeviceConnection) {
  SecurityHarness h;
  auto& s = *h.security;
  h.connection = AccountDeviceConnectionState::securing;
  s.loadAccountLoginSecurity();
  EXPECT_TRUE(s.accountLoginSecurityLoadPending());
  EXPECT_FALSE(s.isAccountLoginSecurityBusy());
  EXPECT_EQ(h.deviceServiceStarts, 0);
  h.connection = AccountDeviceConnectionState::retryableFailure;
  s.loadAccountLoginSecurity();
  EXPECT_EQ(h.deviceServiceStarts, 1);
  EXPECT_TRUE(h.service.requests().empty());

  h.connection = AccountDeviceConnectionState::ready;
  // The pending mark is cleared as soon as the load starts, before its answer arrives.
  s.loadAccountLoginSecurity();
  EXPECT_FALSE(s.accountLoginSecurityLoadPending());
  ASSERT_TRUE(h.settle());
  // All three sessions are kept, including the current and the expired one; the limits apply to
  // revoking, not to listing.
  EXPECT_EQ(s.accountLoginSecuritySessions().size(), 3u);
  EXPECT_EQ(s.accountLoginSecurityIsSupported(), true);

  // Signed out, a load adds no request, so the count stays where it was.
  h.state = AccountAuthState::unauthenticated();
  const auto before = h.service.requests().size();
  s.loadAccountLoginSecurity();
  EXPECT_EQ(h.service.requests().size(), before);
}

TEST(StoreAccountLoginSecurity, OnlyAnotherActiveSessionCanBeRevoked) {
  SecurityHarness h;
  auto& s = *h.security;
  s.loadAccountLoginSecurity();
  ASSERT_TRUE(h.settle());
  // Each id fails for a different reason: it is the current session, it has expired, it is not in
  // the loaded list, or it is not a UUID. All four give the same message and leave the controller
  // idle, and the count after the loop confirms that no DELETE went out.
  for (const std::string& id : {kCurrent, kExpired, std::string("44444444-4444-4444-8444-444444444444"), std::string("abc")}) {
    s.revokeAccountLoginSecuritySession(id);
    EXPECT_EQ(s.accountLoginSecurityErrorMessage(), "Only another active session can be revoked here.") << id;
    EXPECT_FALSE(s.isAccountLoginSecurityBusy()) << id;
  }
  EXPECT_EQ(h.count("DELETE", "/v1/account/security/sessions/"), 0);

  h.service.setScript(securityScript({{{"method", "DELETE"}, {"path", "/v1/account/security/sessions/" + kOther}, {"status", 200},
                               {"body", R"({"accepted":true,"revoked_count":1})"}}}));
  std::string upper = kOther;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is passed with surrounding spaces and a newline, yet the request path must hold the
  // bare id. The count of 1 below shows that it was trimmed before being compared and sent.
  s.revokeAccountLoginSecuritySession("  " + upper + "\n");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.count("DELETE", "/v1/account/security/sessions/" + kOther), 1);
  EXPECT_EQ(s.accountLoginSecurityErrorMessage(), std::nullopt);
}

// Runs through the failures in order on one controller, so the three sessions from the first load
// are what the 401 step must preserve and the 404 step must clear.
TEST(StoreAccountLoginSecurity, FailuresAndRevokingEverySession) {
  SecurityHarness h;
  auto& s = *h.security;
  s.loadAccountLoginSecurity();
  ASSERT_TRUE(h.settle());

  // Unauthorized: no message, the old lists stay, the session is validated again.
  h.service.setScript(securityScript({{{"path", "/v1/account/security/sessions"}, {"status", 401}}}));
  s.loadAccountLoginSecurity();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(s.accountLoginSecurityErrorMessage(), std::nullopt);
  EXPECT_EQ(s.accountLoginSecuritySessions().size(), 3u);
  EXPECT_EQ(h.validationRetries, 1);

  // A service without login security for the account.
  h.service.setScript(securityScript({{{"path", "/v1/account/security/sessions"}, {"status", 404}}}));
  s.loadAccountLoginSecurity();
  ASSERT_TRUE(h.settle());
  EXPECT_TRUE(s.accountLoginSecuritySessions().empty());
  // Support is an optional value: a 404 sets it to false, which differs from not yet known.
  EXPECT_EQ(s.accountLoginSecurityIsSupported(), false);
  EXPECT_EQ(s.accountLoginSecurityErrorMessage(), std::nullopt);

  // The status is 200 but the body says accepted is false. The body decides: the user gets an
  // error and the local session is not invalidated.
  h.service.setScript(securityScript({{{"path", "/v1/account/security/sessions/revoke-all"}, {"status", 200},
                               {"body", R"({"accepted":false,"revoked_count":0})"}}}));
  s.revokeAllAccountLoginSecuritySessions();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(s.accountLoginSecurityErrorMessage(), "The server did not accept the session revocation.");
  EXPECT_TRUE(h.invalidations.empty());

  h.service.setScript(securityScript({{{"path", "/v1/account/security/sessions/revoke-all"}, {"status", 200},
                               {"body", R"({"accepted":true,"revoked_count":3})"}}}));
  s.revokeAllAccountLoginSecuritySessions();
  ASSERT_TRUE(h.settle());
  // Comparing the whole vector shows that the session was invalidated exactly once, and that the
  // refused attempt before it added nothing.
  EXPECT_EQ(h.invalidations, std::vector<std::string>{"All account sessions were revoked. Sign in again."});
  // Reads the last request, so this also relies on nothing being sent after the revocation. The
  // body must include the current session, which is why the user has to sign in again.
  const auto body = JSON::parse(h.service.requests().back()["body"].get<std::string>());
  EXPECT_EQ(body, (JSON{{"include_current", true}}));
}

}  // namespace
}  // namespace velmora::mac
