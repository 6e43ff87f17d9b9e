// Connecting Telegram as the store runs it, signed in against the fake account service whose
// Telegram relay verifies every device proof and bearer: the link opened through the desktop's
// opener, polls every 2 s to connected, the engine's two files exactly, the relay access token of
// later relay calls, the switches, and Remove; then the ways a connection or its polling ends.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/telegram_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace F = NotificationConfigFiles;
using JSON = nlohmann::json;
using Phase = TelegramNotificationBindingPhase;
using testing::TelegramStore;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

Async<void> askToken(NotificationsController& n, TaskHandle task, std::string serverURL, std::string clientID,
                     bool force, std::optional<std::expected<std::string, std::string>>* out) {
  auto asking = n.telegramRelayAccessTokenForSync(task, serverURL, clientID, force);
  *out = co_await asking;
}

TEST(StoreTelegramBinding, ConnectOpensTheLinkPollsToConnectedAndWritesTheEngineFiles) {
  TelegramStore t(JSON{{"poll_statuses", {"pending", "connected"}}});
  auto& store = t.start();
  const std::string device = t.s.signer->deviceID();

  t.n().connectTelegramNotifications();
  t.n().connectTelegramNotifications();  // one operation
  EXPECT_EQ(t.texts(), std::pair(std::string("Connecting Telegram"), std::string()));
  ASSERT_TRUE(t.s.h.runUntil([&] { return t.binding().phase == Phase::pending; })) << store.output();
  EXPECT_EQ(t.texts(), std::pair(std::string("Waiting for Telegram"),
                                 std::string("Telegram connection is waiting for confirmation.")));
  EXPECT_FALSE(store.isTelegramBindingBusy());
  ASSERT_EQ(t.opened.size(), 1u);
  EXPECT_EQ(t.opened[0], t.binding().deepLink);
  EXPECT_TRUE(t.opened[0].starts_with("https://t.me/VelmoraRelayBot?start=QX_"));

  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return t.binding().phase == Phase::connected; })) << store.output();
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram connected"), std::string("Telegram notifications are connected.")));
  EXPECT_EQ(t.binding().telegramUser, "@velmora_tester");
  EXPECT_FALSE(t.n().hasTelegramBindingPollTask());
  // One creation with the account's token, then polls with the relay's, every one proven.
  const std::string status = "GET /v1/telegram/bindings/" + t.binding().bindingID + " verified relay";
  EXPECT_EQ(t.relayRequests(),
            (std::vector<std::string>{"POST /v1/telegram/bindings verified account", status, status}));
  const auto created = t.s.service.requests();
  for (const auto& r : created) {
    if (r["path"] == "/v1/telegram/bindings") {
      EXPECT_EQ(JSON::parse(std::string(r["body"])), (JSON{{"client_id", device}, {"display_name", "Ann's MacBook Pro"}}));
    }
  }

  // The engine's files: exactly the thirty lines and the token's two, owner-only.
  const std::string config = testing::readFile(t.root / F::configLeaf);
  EXPECT_EQ(config, F::generatedConfigurationText({t.root.string(), t.s.service.origin(), device,
                                                   (t.s.h.home.path() / "Device").string(), true, false, false},
                                                  std::nullopt));
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 30);
  const std::string secrets = testing::readFile(t.root / F::secretsLeaf);
  EXPECT_EQ(std::count(secrets.begin(), secrets.end(), '\n'), 2);
  EXPECT_TRUE(secrets.starts_with("[telegram]\nauth_token = \"rt_"));
  EXPECT_EQ(modeOf(t.root / F::configLeaf), 0600u);
  EXPECT_EQ(modeOf(t.root / F::secretsLeaf), 0600u);
  EXPECT_EQ(store.notifications().effectiveConfigPath(""), (t.root / F::configLeaf).string());

  // The relay token of later calls: the stored one for this device (in any case), without a call;
  // a forced recovery has the relay reissue it and keeps the new one.
  const auto stored = *store.telegramBindingStore()->relayAccessToken();
  const auto before = t.relayRequests().size();
  std::optional<std::expected<std::string, std::string>> token;
  TaskGroup group(store.actor());
  group.start([&](TaskHandle task) {
    return askToken(t.n(), task, t.s.service.origin(), text::ascii_upper(device), false, &token);
  });
  ASSERT_TRUE(t.s.h.runUntil([&] { return token.has_value(); }));
  EXPECT_EQ(**token, stored);
  EXPECT_EQ(t.relayRequests().size(), before);
  token.reset();
  group.start([&](TaskHandle task) { return askToken(t.n(), task, t.s.service.origin(), device, true, &token); });
  ASSERT_TRUE(t.s.h.runUntil([&] { return token.has_value(); }));
  ASSERT_TRUE(*token) << token->error();
  EXPECT_NE(**token, stored);
  EXPECT_EQ(*store.telegramBindingStore()->relayAccessToken(), **token);
  EXPECT_EQ(t.relayRequests().back(),
            "POST /v1/telegram/bindings/" + t.binding().bindingID + "/relay-token verified account");
  // The reissued answer must name this binding (a UUID in either case, nothing around it), this
  // device and exactly "connected".
  const std::string recoveryPath = "/v1/telegram/bindings/" + t.binding().bindingID + "/relay-token";
  const std::string reissued(56, 'z');
  const auto answering = [&](const std::string& bindingID, const std::string& status) {
    auto script = testing::DevicesStore::script(JSON::array(
        {{{"path", recoveryPath},
          {"status", 200},
          {"body", JSON{{"binding_id", bindingID}, {"client_id", device}, {"status", status},
                        {"relay_access_token", reissued}}.dump()}}}));
    script["device_keys"] = t.s.signer->deviceKeys();
    t.s.service.setScript(script);
    token.reset();
    group.start([&](TaskHandle task) { return askToken(t.n(), task, t.s.service.origin(), device, true, &token); });
    EXPECT_TRUE(t.s.h.runUntil([&] { return token.has_value(); }));
    return *token;
  };
  const std::string bindingID = t.binding().bindingID;
  const std::string kept = *store.telegramBindingStore()->relayAccessToken();
  const std::string refused = description(TelegramNotificationBindingError::invalidRelayAccessToken);
  EXPECT_EQ(answering("{" + bindingID + "}", "connected").error(), refused);
  EXPECT_EQ(answering(bindingID, "Connected").error(), refused);
  EXPECT_EQ(*store.telegramBindingStore()->relayAccessToken(), kept);
  EXPECT_EQ(answering(text::ascii_upper(bindingID), "connected"), reissued);
  EXPECT_EQ(*store.telegramBindingStore()->relayAccessToken(), reissued);
  EXPECT_EQ(t.binding().bindingID, bindingID);

  // The Telegram switch rewrites the configuration; the binding and its secrets stay.
  t.n().setTelegramServerLifecycleNotificationsEnabled(false);
  EXPECT_EQ(t.s.store->statusText(), "Telegram lifecycle notifications disabled");
  EXPECT_NE(testing::readFile(t.root / F::configLeaf).find("[notifications.telegram]\nenabled = false\n"),
            std::string::npos);
  EXPECT_TRUE(t.has(F::secretsLeaf));
  // Teams, once the account server offers it, joins the same identity.
  AccountProfileDetailsResponse details;
  details.profile.securityNotifications.teams.status = AccountSecurityRelayChannelStatus::enabled;
  store.accountProfileSettings().accountProfileDetails.set(details);
  t.n().setServerRelayLifecycleNotificationsEnabled(static_cast<int>(ServerLifecycleNotificationChannel::teams), true,
                                                    "Teams");
  EXPECT_EQ(t.texts(), std::pair(std::string("Teams lifecycle notifications enabled"),
                                 std::string("Server lifecycle messages will be relayed to Teams by the server.")));
  EXPECT_TRUE(t.binding().teamsEnabled);

  // Remove: the secrets go; Teams keeps its configuration with Telegram off.
  t.n().removeTelegramNotifications();
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram removed"), std::string("Telegram notifications are not connected.")));
  EXPECT_EQ(t.binding().phase, Phase::disconnected);
  EXPECT_FALSE(t.has(F::secretsLeaf));
  EXPECT_TRUE(t.has(F::configLeaf));
  t.n().setServerRelayLifecycleNotificationsEnabled(static_cast<int>(ServerLifecycleNotificationChannel::teams), false,
                                                    "Teams");
  EXPECT_FALSE(t.has(F::configLeaf));
  EXPECT_EQ(store.notifications().effectiveConfigPath(""), "");
}

TEST(StoreTelegramBinding, HowAConnectionOrItsPollingEnds) {
  TelegramStore t;
  auto& store = t.start();
  const auto failedWith = [&](const std::string& message) {
    return t.texts() == std::pair(std::string("Telegram setup failed"), message) && t.binding().lastError == message &&
           !store.isTelegramBindingBusy();
  };

  // A gateway's page at creation: the status, the URL and "HTML error page"; nothing kept.
  t.s.service.setScript([&] {
    auto script = testing::DevicesStore::script(
        JSON::array({{{"method", "POST"}, {"path", "/v1/telegram/bindings"}, {"status", 502}, {"html", true}}}));
    script["device_keys"] = t.s.signer->deviceKeys();
    return script;
  }());
  ASSERT_TRUE(t.connectAndWait(Phase::disconnected));
  EXPECT_TRUE(failedWith("Telegram relay request failed with HTTP 502 for " + t.s.service.origin() +
                         "/v1/telegram/bindings. Response: HTML error page"))
      << store.output();
  EXPECT_FALSE(t.has(F::secretsLeaf));

  // A pending answer without a link is refused as untrusted; an expired one is no binding.
  t.setRelay({{"deep_link", false}});
  ASSERT_TRUE(t.connectAndWait(Phase::disconnected));
  EXPECT_TRUE(failedWith(description(TelegramNotificationBindingError::invalidDeepLink))) << store.output();
  t.setRelay({{"create_status", "expired"}});
  ASSERT_TRUE(t.connectAndWait(Phase::disconnected));
  EXPECT_TRUE(failedWith(description(TelegramNotificationBindingError::invalidState))) << store.output();
  EXPECT_FALSE(t.has(F::secretsLeaf) || t.has(F::configLeaf));

  // The account already holds a connected binding: adopted without opening Telegram or polling.
  t.setRelay({{"create_status", "connected"}});
  ASSERT_TRUE(t.connectAndWait(Phase::connected));
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram connected"),
                                 std::string("The existing Telegram connection was restored for this device.")));
  EXPECT_TRUE(t.opened.empty());
  EXPECT_FALSE(t.n().hasTelegramBindingPollTask());
  t.n().removeTelegramNotifications();

  // The desktop refuses the link: the binding stays pending and keeps polling.
  t.setRelay({{"poll_statuses", {"pending", "expired"}}});
  t.opens = false;
  ASSERT_TRUE(t.connectAndWait(Phase::pending));
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram link rejected"),
                                 std::string("The Telegram connection link was not opened because it is not trusted. "
                                             "Start the connection again.")));
  EXPECT_EQ(t.binding().lastError, description(TelegramNotificationBindingError::invalidDeepLink));
  // Expired: polling ends, Telegram's authority goes.
  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return t.binding().phase == Phase::expired; }));
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram expired"), std::string("Telegram connection expired.")));
  EXPECT_FALSE(t.n().hasTelegramBindingPollTask());
  EXPECT_FALSE(t.has(F::secretsLeaf));
  t.n().removeTelegramNotifications();

  // After "not_found" the polls go on until one fails; the failure keeps the output.
  t.opens = true;
  t.setRelay({{"poll_statuses", {"not_found", "http_502"}}});
  ASSERT_TRUE(t.connectAndWait(Phase::pending));
  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return store.statusText() == "Telegram poll failed"; }));
  EXPECT_EQ(t.binding().phase, Phase::notFound);
  EXPECT_TRUE(t.binding().lastError->ends_with(" Response: HTML error page")) << *t.binding().lastError;
  EXPECT_EQ(store.output(), "Telegram connection is waiting for confirmation.");
  EXPECT_FALSE(t.n().hasTelegramBindingPollTask());
  t.n().removeTelegramNotifications();

  // Cancel while a poll is in flight: its late answer is dropped, and no poll follows.
  t.setRelay({{"poll_statuses", {"pending"}}});
  ASSERT_TRUE(t.connectAndWait(Phase::pending));
  const std::string slowPath = "/v1/telegram/bindings/" + t.binding().bindingID;
  auto slow = testing::DevicesStore::script(JSON::array(
      {{{"method", "GET"},
        {"path", slowPath},
        {"status", 200},
        {"delay_ms", 1500},
        {"body", JSON{{"binding_id", t.binding().bindingID}, {"client_id", t.s.signer->deviceID()},
                      {"status", "connected"}}.dump()}}}));
  slow["device_keys"] = t.s.signer->deviceKeys();
  t.s.service.setScript(slow);
  const auto sent = t.relayRequests().size();
  t.s.h.advance(std::chrono::seconds(2));
  ASSERT_TRUE(t.s.h.runUntil([&] { return t.relayRequests().size() > sent; }));
  t.n().cancelTelegramBinding();
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram cancelled"), std::string("Telegram connection was cancelled.")));
  EXPECT_FALSE(t.n().hasTelegramBindingPollTask());
  t.s.h.runUntil([] { return false; }, 3);
  t.s.h.advance(std::chrono::seconds(10));
  t.s.h.settle();
  EXPECT_EQ(t.relayRequests().size(), sent + 1);
  EXPECT_EQ(t.texts(), std::pair(std::string("Telegram cancelled"), std::string("Telegram connection was cancelled.")));
  EXPECT_EQ(t.binding().lastError, std::nullopt);
  EXPECT_EQ(t.binding().phase, Phase::disconnected);
}

TEST(StoreTelegramBinding, APendingBindingResumesPollingAtStartWithItsStoredToken) {
  TelegramStore t(JSON{{"poll_statuses", {"pending"}}});
  t.start();
  ASSERT_TRUE(t.connectAndWait(Phase::pending));
  const auto polls = [&] {
    std::size_t count = 0;
    for (const auto& line : t.relayRequests()) count += line.starts_with("GET ");
    return count;
  };
  t.s.h.release();
  // The next start polls at once, without the 2 s wait.
  const auto before = polls();
  auto& restarted = t.s.make();
  ASSERT_TRUE(t.s.h.runUntil([&] { return polls() > before; }));
  EXPECT_EQ(restarted.telegramBinding().phase, Phase::pending);
  EXPECT_TRUE(restarted.notifications().hasTelegramBindingPollTask());
  // Without its token no poll starts, and the binding says why; the status line is left alone.
  t.s.h.release();
  fs::remove(t.root / F::secretsLeaf);
  auto& again = t.s.make();
  t.s.h.settle();
  EXPECT_FALSE(again.notifications().hasTelegramBindingPollTask());
  EXPECT_EQ(again.telegramBinding().lastError, "Telegram relay authorization is unavailable. Connect Telegram again.");
  EXPECT_NE(again.statusText(), "Telegram poll failed");
}

}  // namespace
}  // namespace velmora::mac
