// The security notification poll on the manual actor's clock with the real account client against
// the fake service: its start rules, a fresh baseline, resuming after the stored cursor, and a
// delivery of the test's own that records what would be shown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_client/account_http_transport.hpp"
#include "store/account/account_security_notification_polling.hpp"
#include "support/account_service.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::FakeAccountService;
using Poll = AccountSecurityNotificationPolling;

// Records each message as shown.
class RecordingDelivery final : public SystemNotificationDelivering {
 public:
  // Both authorization answers are fixed to authorized, so system permission is never the reason a
  // message goes missing from the shown list.
  Async<SystemNotificationAuthorizationStatus> authorizationStatus(TaskHandle) override {
    co_return SystemNotificationAuthorizationStatus::authorized;
  }
  Async<SystemNotificationAuthorizationStatus> requestAuthorizationIfNeeded(TaskHandle, bool) override {
    co_return SystemNotificationAuthorizationStatus::authorized;
  }
  bool openSystemSettings() override { return false; }
  // Reports success for every message, and the vector keeps arrival order, so a test can check
  // both how many were shown and which came first.
  Async<std::expected<void, SystemNotificationDeliveryFailure>> deliver(TaskHandle, SystemNotificationMessage m) override {
    shown.push_back(std::move(m));
    co_return std::expected<void, SystemNotificationDeliveryFailure>{};
  }
  std::vector<SystemNotificationMessage> shown;
};

// The cursor is put after seven zeros to form the first group of the id: cursor 6 gives
// "00000006-0000-4000-8000-000000000000". Only a one-digit cursor keeps that group at eight
// characters.
JSON notificationEvent(int cursor) {
  return {{"cursor", cursor}, {"id", "0000000" + std::to_string(cursor) + "-0000-4000-8000-000000000000"},
          {"event_type", "login"}, {"title", "New sign-in"}, {"body", "A Mac signed in."},
          {"created_at", "2026-01-01T00:00:00Z"}};
}

// The user u1 and the token at-1 must stay in step with the session and profile the harness hands
// out below. Only the routes differ between tests.
JSON pollingScript(JSON routes) {
  return {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
          {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
          {"routes", std::move(routes)}};
}

// The harness is itself the poll's Neighbours, so a test changes what the poll sees by assigning
// the plain fields. Member order matters: several initializers read members declared above them,
// such as service, dir and defaults.
struct PollingHarness : Poll::Neighbours {
  FakeAccountService service{pollingScript(JSON::array())};
  // Points TLS verification at the fake service's own CA file, so the real transport can accept
  // its certificate. It needs the service to be constructed first.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<testing::SoftwareDeviceProofSource> signer = std::make_shared<testing::SoftwareDeviceProofSource>();
  testing::TempDir dir;
  ManualMainActor actor;
  std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir.path() / "prefs.json");
  ChangePublisher changes;
  Published<std::string> status{changes, ""};
  Published<std::string> output{changes, ""};
  Published<std::optional<ServerActionSafetyAlert>> alert{changes, std::nullopt};
  StoreContext context{actor, *defaults, changes, [] { return 0.0; }, StoreEngineLocation{}, nullptr, status, output, alert};
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::shared_ptr<AccountSecurityNotificationCursorStore> cursors =
      std::make_shared<AccountSecurityNotificationCursorStore>(defaults);
  AccountAuthState state = AccountAuthState::authenticated({service.origin(), {"u1", "ann@example.com"}, "t"});
  bool notifications = true;
  bool securityAlerts = true;
  AccountDeviceConnectionState connection = AccountDeviceConnectionState::ready;
  RecordingDelivery delivery;
  Poll* poll = nullptr;

  PollingHarness() {
    context.setOwner(owner);
    // Created in the constructor body, once every member exists and the context has its owner,
    // because the poll is given this object as its Neighbours.
    poll = new Poll(context, *this, cursors);
  }
  // The order matters: stop the poll, run the actor until its tasks have finished (10 s at most),
  // and only then drop the owner and delete the poll. Tasks still running would otherwise use a
  // deleted poll or harness.
  ~PollingHarness() {
    poll->stopAccountSecurityNotificationPolling();
    actor.runUntil([&] { return poll->unfinishedTasks().empty(); }, 10s);
    owner.reset();
    delete poll;
  }
  bool systemNotificationsEnabled() const override { return notifications; }
  bool systemSecurityNotificationsEnabled() const override { return securityAlerts; }
  const AccountAuthState& accountAuthState() const override { return state; }
  AccountDeviceConnectionState accountDeviceConnectionState() const override { return connection; }
  // Each call builds a new client on the real transport, while the signer is shared, so all the
  // clients use the same device proof source.
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(TaskHandle) override {
    auto client = AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer);
    co_return AccountOperationClientAndSession{std::make_shared<AccountClient>(std::move(*client)),
                                               {"at-1", "2030-01-01T00:00:00Z", std::nullopt, std::nullopt,
                                                std::nullopt, service.origin()}};
  }
  SystemNotificationDelivering& systemNotificationDelivery() override { return delivery; }
  bool isAccountDeviceSessionRecoveryDisabled() const override { return false; }
  void startAccountSessionValidationRetry() override {}

  // Targets come in the order the service lists its requests and include the query string, which
  // is how the tests see the cursor that was sent.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (auto& r : service.requests()) out.push_back(r["target"].get<std::string>());
    return out;
  }
  AccountProfile profile(const std::string& id = "u1") const { return {service.origin(), {id, "ann@example.com"}, "t"}; }
};

TEST(StoreAccountSecurityNotificationPolling, StartsOnlyWhenEverythingAllows) {
  PollingHarness h;
  auto& poll = *h.poll;
  const std::vector<std::pair<const char*, std::function<void()>>> refusals{
      {"notifications off", [&] { h.notifications = false; }},
      {"security alerts off", [&] { h.securityAlerts = false; }},
      {"connection securing", [&] { h.connection = AccountDeviceConnectionState::securing; }},
      {"signed out", [&] { h.state = AccountAuthState::unauthenticated(); }},
  };
  for (const auto& [name, refuse] : refusals) {
    // The poll is started first, so each case shows that a start call under a broken condition
    // also ends a poll already running, not just that it declines to begin one.
    poll.startAccountSecurityNotificationPollingIfNeeded(h.profile());
    ASSERT_TRUE(poll.isPolling()) << name;
    refuse();
    poll.startAccountSecurityNotificationPollingIfNeeded(h.profile());
    EXPECT_FALSE(poll.isPolling()) << name;
    // Everything is restored so the next case breaks one condition only; the ASSERT at the top of
    // the loop would catch a leftover refusal.
    h.notifications = h.securityAlerts = true;
    h.connection = AccountDeviceConnectionState::ready;
    h.state = AccountAuthState::authenticated(h.profile());
  }
  // An account id of only whitespace counts as no account, even with every other condition met.
  poll.startAccountSecurityNotificationPollingIfNeeded(h.profile(" \n"));
  EXPECT_FALSE(poll.isPolling());
  poll.startAccountSecurityNotificationPollingIfNeeded(h.profile());
  const auto identity = poll.serviceIdentity();
  poll.startAccountSecurityNotificationPollingIfNeeded(h.profile());
  EXPECT_EQ(poll.serviceIdentity(), identity);
  // A start for another account takes over without a stop in between.
  poll.startAccountSecurityNotificationPollingIfNeeded(h.profile("u2"));
  EXPECT_EQ(poll.serviceIdentity()->accountID, "u2");
}

TEST(StoreAccountSecurityNotificationPolling, ABaselineThenEachNewEventOnce) {
  PollingHarness h;
  const std::string path = "/v1/account/security/notification-events";
  // Three answers in turn: an empty baseline at cursor 5, then events 6 and 7, then an empty
  // answer with no "times" limit for whatever follows.
  h.service.setScript(
      pollingScript({{{"path", path}, {"status", 200}, {"times", 1}, {"body", R"({"events":[],"next_cursor":5})"}},
              {{"path", path},
               {"status", 200},
               {"times", 1},
               {"body", JSON{{"events", {notificationEvent(6), notificationEvent(7)}}, {"next_cursor", 7}}.dump()}},
              {{"path", path}, {"status", 200}, {"body", R"({"events":[],"next_cursor":7})"}}}));
  h.poll->requireFreshBaseline();
  h.poll->startAccountSecurityNotificationPollingIfNeeded(h.profile());
  ASSERT_TRUE(h.actor.runUntil([&] { return h.service.requests().size() == 1; }, 20s));
  // The request is recorded before its answer has been handled, so the stored cursor is the sign
  // that the baseline is complete.
  ASSERT_TRUE(h.actor.runUntil([&] { return h.cursors->cursor(h.poll->serviceIdentity()->serverOrigin, "u1") == 5; }, 20s));
  // The bare path shows that a baseline request carries no after_cursor.
  EXPECT_EQ(h.targets(), std::vector<std::string>{path});
  EXPECT_TRUE(h.delivery.shown.empty());

  // 15 s later: the events after the baseline, shown once, their cursor kept.
  h.actor.advance(14s);
  // The condition is never true, so the actor runs for the whole 100 ms and a request sent too
  // early, at 14 s, would have time to appear.
  h.actor.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(h.service.requests().size(), 1u);
  h.actor.advance(1s);
  ASSERT_TRUE(h.actor.runUntil([&] { return h.delivery.shown.size() == 2; }, 20s));
  EXPECT_EQ(h.targets().back(), path + "?after_cursor=5");
  EXPECT_EQ(h.delivery.shown[0].identifier, "00000006-0000-4000-8000-000000000000");
  EXPECT_EQ(h.cursors->cursor(h.poll->serviceIdentity()->serverOrigin, "u1"), 7);

  // A restart resumes after the stored cursor.
  h.poll->stopAccountSecurityNotificationPolling();
  // No fresh baseline is asked for this time, and the manual clock is not advanced: the third
  // request comes from the start itself, not from the 15 s wait.
  h.poll->startAccountSecurityNotificationPollingIfNeeded(h.profile());
  ASSERT_TRUE(h.actor.runUntil([&] { return h.service.requests().size() == 3; }, 20s));
  EXPECT_EQ(h.targets().back(), path + "?after_cursor=7");
  EXPECT_EQ(h.delivery.shown.size(), 2u);
}

}  // namespace
}  // namespace velmora::mac
