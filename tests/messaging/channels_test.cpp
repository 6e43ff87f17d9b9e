/*
 * Sends notifications through the direct Telegram, Telegram relay and notification relay
 * messengers to local fake peers, then checks the recorded requests and the resulting errors. A
 * test that needs a particular answer scripts it into the peer before the send that should receive
 * it. Failures are compared as whole texts where possible, together with the retry delay in
 * milliseconds, so wording, redaction and delay rules are fixed here. The relay origin and
 * Retry-After tests call their functions directly and need no peer.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messaging/provider_http.hpp"
#include "messaging/server_notifications.hpp"
#include "messaging/server_telegram.hpp"
#include "messaging/telegram.hpp"
#include "support/notification_fakes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::messaging {
namespace {

using namespace std::chrono_literals;
using testing::FakeBotApi;
using testing::FakeRelay;
using testing::ScriptedAnswer;
using testing::start_peer;
using testing::TestDeviceSigner;

// These values are distinctive so that the tests can find them in a request and notice them in an
// error text, where the expected form is "[redacted]".
constexpr std::string_view kToken = "123456:CANARY-bot-token-AAAA";
constexpr std::string_view kChat = "CANARY-chat-4242";
constexpr std::string_view kCredential = "CANARY-relay-credential-77";
// An id of this shape makes the messengers send the plain body, while a generic UUID id selects
// the HTML body. Tests choose between the two bodies through the id alone.
const std::string kLifecycleId = "lifecycle-" + std::string(64, 'c');

// The title and body contain characters that HTML must escape, and the HTML body has different
// words from the plain one, so an expected text shows both the escaping and which body was chosen.
OutboundMessage message_for(ChannelKind channel, std::string id) {
  OutboundMessage message;
  message.title = "A<B";
  message.body = "body & more";
  message.telegram_body_html = "<i>html</i>";
  message.event_id = std::move(id);
  message.channel = channel;
  return message;
}

// Unwraps the canonical form without a check, so callers must pass a message that canonical()
// accepts. Errors seen by the tests then come from the messenger itself.
Status send_with(const Messenger& messenger, const OutboundMessage& message) {
  return messenger.send(*canonical(message));
}

// Gives null for a success and also for an error of another kind, which is why tests assert on it
// before reading fields. Use the pointer only while the status is alive.
const VelmoraError::NotificationDelivery* delivery(const Status& status) {
  return status ? nullptr : status.error().as<VelmoraError::NotificationDelivery>();
}

// Lets a test choose the total time limit, so that a stalled peer ends a send within milliseconds;
// the other two settings stay fixed.
HttpClient fast_client(std::chrono::milliseconds total) {
  return std::make_shared<const http::ClientSettings>(http::ClientSettings{1s, total, false});
}

TEST(TelegramChannel, SendsTheRenderedBodyAndReadsTheBotApisAnswers) {
  auto bot = start_peer<FakeBotApi>();
  // The origin is given with a trailing slash on purpose: the expected target below still starts
  // with a single slash.
  const telegram::LocalTelegramMessenger messenger(std::string(kToken), std::string(kChat), bot.origin() + "/",
                                                   *secure_provider_http_client());
  ASSERT_TRUE(send_with(messenger, message_for(ChannelKind::Telegram, kLifecycleId)));
  ASSERT_TRUE(
      send_with(messenger, message_for(ChannelKind::Broadcast, CanonicalNotificationEventId::new_generic().text())));
  const auto sent = bot.peer->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/bot" + std::string(kToken) + "/sendMessage");
  // The lifecycle message carries the escaped plain body: `A<B` becomes `A&lt;B` inside the bold
  // tag and `&` becomes `&amp;`. The exact string also fixes the field order.
  EXPECT_EQ(sent[0].body, R"({"chat_id":"CANARY-chat-4242","text":"<b>A&lt;B</b>\nbody &amp; more",)"
                          R"("parse_mode":"HTML","disable_web_page_preview":true})");
  // The broadcast message has a generic id, so its HTML body goes out as it stands, without a
  // second escaping, below the same escaped title.
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["text"], "<b>A&lt;B</b>\n<i>html</i>");
  EXPECT_EQ(send_with(messenger, message_for(ChannelKind::Teams, kLifecycleId)).error().text(),
            "telegram messenger received unsupported channel");

  struct Case {
    ScriptedAnswer answer;
    std::string message;
    std::optional<std::uint64_t> retry;
  };
  // A 200 status does not suffice: the body must confirm the delivery. For the wait, a whole
  // `retry_after` of 30 in the body beats the header's 10 and gives 30'000 ms, while 1.5 is not
  // usable, so the header gives 10'000 ms. The redirect is reported as a failure, not followed,
  // and the chat id echoed by the peer is redacted.
  const Case cases[] = {
      {{200, {}, R"({"ok":false})"}, "telegram provider did not confirm delivery", std::nullopt},
      {{200, {}, ""}, "telegram provider did not confirm delivery", std::nullopt},
      {{200, {}, std::string(70'000, ' ')}, "telegram provider response exceeded the size limit", std::nullopt},
      {{429, {{"Retry-After", "10"}}, R"({"ok":false,"parameters":{"retry_after":30}})"},
       R"(telegram send failed: 429 Too Many Requests {"ok":false,"parameters":{"retry_after":30}})",
       30'000},
      {{429, {{"Retry-After", "10"}}, R"({"parameters":{"retry_after":1.5}})"},
       R"(telegram send failed: 429 Too Many Requests {"parameters":{"retry_after":1.5}})",
       10'000},
      {{302, {{"Location", "http://127.0.0.1:1/"}}, "moved"}, "telegram send failed: 302 Found moved", std::nullopt},
      {{400, {}, std::string("bad chat_id=") + std::string(kChat)},
       "telegram send failed: 400 Bad Request bad chat_id=[redacted]",
       std::nullopt},
  };
  for (const Case& c : cases) {
    bot.peer->script(c.answer);
    const Status status = send_with(messenger, message_for(ChannelKind::Telegram, kLifecycleId));
    // Stops the test if the send succeeded or failed in another way, since the next lines read
    // through the pointer.
    ASSERT_NE(delivery(status), nullptr) << c.message;
    EXPECT_EQ(delivery(status)->message, c.message);
    EXPECT_EQ(delivery(status)->retry_after_millis, c.retry) << c.message;
  }
}

TEST(TelegramChannel, EndsAStalledAnswerAndKeepsTheTokenOutOfFailures) {
  auto bot = start_peer<FakeBotApi>();
  // The peer holds its confirmation back for 1500 ms while the client allows 300 ms in total, so
  // the send must fail although the answer would have been a good one.
  bot.peer->script({200, {}, R"({"ok":true})", 1500ms});
  const telegram::LocalTelegramMessenger stalled(std::string(kToken), std::string(kChat), bot.origin(),
                                                 fast_client(300ms));
  const Status timed_out = send_with(stalled, message_for(ChannelKind::Telegram, kLifecycleId));
  ASSERT_NE(delivery(timed_out), nullptr);
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(delivery(timed_out)->message.starts_with("telegram request failed: ")) << delivery(timed_out)->message;

  // Uses a loopback port where no server is expected, so the connection fails. The token is part
  // of the request path, and an error that quoted the URL would expose it.
  const telegram::LocalTelegramMessenger refused(std::string(kToken), std::string(kChat), "http://127.0.0.1:1",
                                                 *secure_provider_http_client());
  const Status failed = send_with(refused, message_for(ChannelKind::Telegram, kLifecycleId));
  ASSERT_NE(delivery(failed), nullptr);
  EXPECT_EQ(delivery(failed)->message.find(kToken), std::string::npos);
}

TEST(TelegramChannel, ChoosesItsVariantFromTheSettings) {
  config::TelegramConfig settings;
  // Disabled settings are no error: the result is a success that holds no messenger.
  EXPECT_FALSE(*telegram::TelegramMessenger::from_config(*secure_provider_http_client(), settings));
  settings.enabled = true;
  // A token made of spaces counts as empty, and the same holds for the server url below.
  settings.bot_token = "   ";
  settings.chat_id = "1";
  EXPECT_EQ(telegram::TelegramMessenger::from_config(*secure_provider_http_client(), settings).error().text(),
            "telegram bot token is empty");
  // The bot token is still blank here, so the changed error shows that server delivery checks its
  // url rather than reporting the token.
  settings.delivery = config::TelegramDeliveryMode::server;
  settings.server_url = " ";
  EXPECT_EQ(telegram::TelegramMessenger::from_config(*secure_provider_http_client(), settings).error().text(),
            "telegram server url is empty");
}

TEST(RelayOrigin, AcceptsOnlyTheProductionRelayOrLiteralLoopback) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://RELAY.velmora.app:443/", "https://relay.velmora.app"},
      {"https://relay.velmora.app", "https://relay.velmora.app"},
      {"http://relay.velmora.app", std::nullopt},
      {"https://relay.velmora.app/api", std::nullopt},
      {"https://relay.velmora.app/?q=1", std::nullopt},
      {"https://user@relay.velmora.app/", std::nullopt},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://127.9.9.9:80/", "http://127.9.9.9"},
      {"https://[::1]/", "https://[::1]"},
      {"http://localhost:8787", std::nullopt},
      {"http://[::ffff:127.0.0.1]", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
      {"http://10.0.0.1/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(relay_origin(url), origin) << url;
}

TEST(RetryAfter, ReadsSecondsAndHttpDatesWithinADay) {
  const std::int64_t now = 1'767'225'600;  // 2026-01-01 00:00:00 UTC
  // Dates are measured from the fixed `now`: one minute later gives 60'000 ms and an hour earlier
  // gives 0. A number is read as seconds, so 999999 exceeds a day and is cut to 86'400'000 ms. A
  // zone other than GMT, an impossible day, a control character or a minus sign gives no delay at
  // all.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"120", 120'000},
      {" 30 ", 30'000},
      {"999999", 86'400'000},
      {"Thu, 01 Jan 2026 00:01:00 GMT", 60'000},
      {"Wed, 31 Dec 2025 23:00:00 GMT", 0},
      {"Thu, 01 Jan 2026 00:01:00 UTC", std::nullopt},
      {"Thu, 30 Feb 2026 00:01:00 GMT", std::nullopt},
      {"12\x01", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const auto& [value, delay] : cases) {
    EXPECT_EQ(bounded_retry_after_millis({{"Retry-After", value}}, now), delay) << value;
  }
  EXPECT_EQ(bounded_retry_after_millis({}, now), std::nullopt);
}

// Gives the fake relay and the messenger settings one shared identity and credential. The member
// order matters: the state directory is built from `dir`, and the relay is started with `signer`.
struct RelayFixture {
  // A device directory without an identity, inside the test's own folder: a signer creates it.
  testing::TempDir dir;
  std::string device_state_dir = (dir / "no-device").string();
  std::shared_ptr<const TestDeviceSigner> signer = std::make_shared<TestDeviceSigner>();
  testing::RunningPeer<FakeRelay> relay = start_peer<FakeRelay>(signer, std::string(kCredential));

  config::TelegramConfig telegram_settings() const {
    config::TelegramConfig settings;
    settings.enabled = true;
    settings.delivery = config::TelegramDeliveryMode::server;
    // The spaces around the origin are deliberate; sends work only if the messenger trims the url.
    settings.server_url = " " + relay.origin() + " ";
    settings.client_id = signer->device_id();
    settings.auth_token = std::string(kCredential);
    settings.device_state_dir = device_state_dir;
    return settings;
  }
  // Carries no credential, unlike the Telegram settings; the relay test checks that no
  // authorization header is sent.
  config::NotificationRelayConfig relay_settings() const {
    return config::NotificationRelayConfig{relay.origin(), signer->device_id(), device_state_dir};
  }
};

TEST(TelegramRelayChannel, SignsTheExactBodyAndTakesOnlyTheFixedConfirmation) {
  RelayFixture f;
  // The first dereference unwraps the result and the second the optional messenger inside it,
  // which would be empty for disabled settings.
  const auto messenger = **server_telegram::ServerTelegramMessenger::from_config(f.telegram_settings(), f.signer);
  ASSERT_TRUE(send_with(*messenger, message_for(ChannelKind::Telegram, kLifecycleId)));
  ASSERT_TRUE(send_with(*messenger, message_for(ChannelKind::Telegram, kLifecycleId)));  // "already delivered"
  const auto sent = f.relay.peer->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*sent[0].header("authorization"), "Bearer " + std::string(kCredential));
  // Unset fields are spelled out as null and the title stays unescaped. The whole string is
  // compared because the proof covers the exact bytes sent, so a changed field order would matter
  // too.
  EXPECT_EQ(sent[0].body, R"({"client_id":")" + f.signer->device_id() +
                              R"(","title":"A<B","body":"body & more","body_format":"plain","source":null,)"
                              R"("event_type":null,"level":null,"project_name":null,"project_root":null,)"
                              R"("application_name":null,"log_path":null,"timestamp":null,"correlation_id":null,)"
                              R"("event_id":")" +
                              kLifecycleId + R"(","details":null})");
  // A generic id keeps the Telegram HTML body.
  OutboundMessage other = message_for(ChannelKind::Telegram, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(send_with(*messenger, other));
  EXPECT_NE(f.relay.peer->requests().back().body.find(R"("telegram_body_html":"<i>html</i>")"), std::string::npos);

  struct Case {
    ScriptedAnswer answer;
    std::string message;
    std::optional<std::uint64_t> retry;
  };
  // A 200 answer with `accepted` set to false is no delivery. The 429 answer has an empty body,
  // which leaves the trailing space in its message, and 120 seconds become 120'000 ms. The
  // 5000-character body is replaced by a fixed note, while a short one is shown with the
  // credential redacted.
  const Case cases[] = {
      {{200, {}, R"({"accepted":false,"kind":"push","message":"telegram notification sent"})"},
       "telegram relay did not confirm provider delivery",
       std::nullopt},
      {{200, {}, std::string(4097, ' ')}, "telegram relay did not confirm provider delivery", std::nullopt},
      {{429, {{"Retry-After", "120"}}, ""}, "telegram server send failed: 429 Too Many Requests ", 120'000},
      {{500, {}, std::string(5000, 'x')},
       "telegram server send failed: 500 Internal Server Error [relay response body omitted]",
       std::nullopt},
      {{503, {}, "token=" + std::string(kCredential)},
       "telegram server send failed: 503 Service Unavailable token=[redacted]",
       std::nullopt},
  };
  for (const Case& c : cases) {
    f.relay.peer->script(c.answer);
    const Status status = send_with(*messenger, message_for(ChannelKind::Telegram, kLifecycleId));
    ASSERT_NE(delivery(status), nullptr) << c.message;
    EXPECT_EQ(delivery(status)->message, c.message);
    EXPECT_EQ(delivery(status)->retry_after_millis, c.retry);
  }
}

TEST(TelegramRelayChannel, SendsNothingWithoutAMatchingProof) {
  RelayFixture f;
  // Built without a signer and with a state directory that does not exist. Construction still
  // succeeds; the missing proof shows up when a message is sent.
  const auto unavailable = **server_telegram::ServerTelegramMessenger::from_config(f.telegram_settings());
  EXPECT_EQ(send_with(*unavailable, message_for(ChannelKind::Telegram, kLifecycleId)).error().text(),
            "telegram device proof is unavailable");
  // This signer has a different device id from the client id in the settings.
  const auto stranger = std::make_shared<TestDeviceSigner>("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  const auto mismatched = **server_telegram::ServerTelegramMessenger::from_config(f.telegram_settings(), stranger);
  EXPECT_EQ(send_with(*mismatched, message_for(ChannelKind::Telegram, kLifecycleId)).error().text(),
            "telegram device proof does not match the configured client");
  // A count of zero shows that both refusals came before any request left.
  EXPECT_EQ(f.relay.peer->request_count(), 0u);

  auto settings = f.telegram_settings();
  settings.device_state_dir = "relative/dir";
  EXPECT_EQ(server_telegram::ServerTelegramMessenger::from_config(settings).error().text(),
            "telegram device state directory must be absolute");
  // The directory is still relative at this point, so the new error shows that the origin is
  // checked first.
  settings.server_url = "http://localhost:1";
  EXPECT_EQ(server_telegram::ServerTelegramMessenger::from_config(settings).error().text(),
            "telegram server origin must be the production relay or a literal loopback development origin");
}

TEST(NotificationRelayChannel, SendsItsTargetAndShowsOnlyAllowListedRelayTexts) {
  RelayFixture f;
  const auto teams = **server_notifications::ServerNotificationMessenger::from_config(
      f.relay_settings(), ChannelKind::Teams, true, f.signer);
  // Leaves the title and the other texts unset. This channel omits unset fields from its JSON,
  // where the Telegram relay writes null. A broadcast is accepted, but the target stays that of
  // the messenger, "teams".
  OutboundMessage bare;
  bare.body = "hello";
  bare.event_id = kLifecycleId;
  bare.channel = ChannelKind::Broadcast;
  ASSERT_TRUE(send_with(*teams, bare));
  EXPECT_EQ(f.relay.peer->requests().back().body, R"({"client_id":")" + f.signer->device_id() +
                                                      R"(","target":"teams","body":"hello","event_id":")" +
                                                      kLifecycleId + R"("})");
  EXPECT_EQ(f.relay.peer->requests().back().header("authorization"), nullptr);
  bare.channel = ChannelKind::Webex;
  EXPECT_EQ(send_with(*teams, bare).error().text(), "notification relay messenger received unsupported channel");
  bare.channel = ChannelKind::Teams;

  // The same relay text is tried in three settings. It is shown for Teams with status 503, but
  // dropped for Teams with 500 and for Webex with 503, so the status and the channel must both fit
  // the text.
  const std::string not_configured = R"({"message":"Teams notification delivery is not configured"})";
  f.relay.peer->script({503, {}, not_configured});
  EXPECT_EQ(delivery(send_with(*teams, bare))->message,
            "notification relay send failed with status 503 Service Unavailable: Teams notification delivery is not "
            "configured");
  f.relay.peer->script({500, {}, not_configured});
  EXPECT_EQ(delivery(send_with(*teams, bare))->message,
            "notification relay send failed with status 500 Internal Server Error");
  f.relay.peer->script({429, {{"Retry-After", "30"}}, R"({"message":"slow down"})"});
  EXPECT_EQ(delivery(send_with(*teams, bare))->retry_after_millis, 30'000u);
  // The answer says accepted, but it is the confirmation of the Telegram relay, so this channel
  // must not take it as its own.
  f.relay.peer->script({200, {}, R"({"accepted":true,"kind":"push","message":"telegram notification sent"})"});
  EXPECT_EQ(delivery(send_with(*teams, bare))->message, "notification relay did not confirm provider delivery");

  const auto webex = **server_notifications::ServerNotificationMessenger::from_config(
      f.relay_settings(), ChannelKind::Webex, true, f.signer);
  bare.channel = ChannelKind::Webex;
  f.relay.peer->script({503, {}, not_configured});
  EXPECT_EQ(delivery(send_with(*webex, bare))->message,
            "notification relay send failed with status 503 Service Unavailable");
  // Webex has an allowed text of its own, tied here to status 422.
  f.relay.peer->script({422, {}, R"({"message":"Webex cannot deliver to the current profile email"})"});
  EXPECT_EQ(delivery(send_with(*webex, bare))->message,
            "notification relay send failed with status 422 Unprocessable Entity: Webex cannot deliver to the current "
            "profile email");
  const auto unsigned_webex =
      **server_notifications::ServerNotificationMessenger::from_config(f.relay_settings(), ChannelKind::Webex, true);
  EXPECT_EQ(send_with(*unsigned_webex, bare).error().text(), "notification relay device proof is unavailable");

  auto settings = f.relay_settings();
  // These are one UUID in upper case, in braces and without hyphens. They are refused rather than
  // converted to the canonical form.
  for (const std::string id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                               "0f8fad5bd9cb469fa16570867728950e"}) {
    settings.client_id = id;
    EXPECT_EQ(server_notifications::ServerNotificationMessenger::from_config(settings, ChannelKind::Teams, true)
                  .error()
                  .text(),
              "notification relay client id must be a canonical lowercase UUID");
  }
  // Telegram has its own relay messenger and is no valid target for this one.
  EXPECT_EQ(
      server_notifications::ServerNotificationMessenger::from_config(f.relay_settings(), ChannelKind::Telegram, true)
          .error()
          .text(),
      "notification relay target is invalid");
  // With the enabled flag false, even an empty configuration passes: it is not validated, and the
  // result holds no messenger.
  EXPECT_FALSE(*server_notifications::ServerNotificationMessenger::from_config({}, ChannelKind::Teams, false));
}

}  // namespace
}  // namespace velmora::messaging
