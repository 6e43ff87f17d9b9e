// The relay's remote-control calls against the fake account service standing in for the relay
// (scripted answers, every request logged with its verified device proof): the next pending
// action, progress, completion and the session document, and the relay's refusals.

#include <gtest/gtest.h>

#include "account_devices/account_device_endpoints.hpp"
#include "remote_control/telegram_remote_action_requests.hpp"
#include "support/account_service.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
namespace Requests = TelegramRemoteActionRequests;

// Passed as the token on the relay calls below, and compared with the bearer header the service
// logged.
const std::string kRelayToken(48, 'r');

// The members are built in the order they are declared, and that order matters. The service must
// be up before its CA file and origin can be read, and the signer must exist before the client
// that shares it. Destruction runs in reverse, so the client goes before the service it talks to.
struct ActionRelay {
  // One user with one open session. The access token at-1 is the one the constructor presents when
  // it registers the device.
  static JSON base() {
    return {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}}}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}}};
  }
  testing::FakeAccountService service{base()};
  // Set before the client is made, so the certificate file is already in the environment when the
  // transport makes its first TLS connection.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<testing::SoftwareDeviceProofSource> signer = std::make_shared<testing::SoftwareDeviceProofSource>();
  AccountClient client =
      *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer);
  // The device is registered with the public key of the same signer the client holds. Without this
  // step the service would have no key to check the client's proofs against.
  ActionRelay() {
    EXPECT_TRUE(AccountDeviceEndpoints::registerDevice(
        client, {.deviceID = signer->deviceID(), .displayName = "Mac", .platform = "macos",
                 .requestSigningPublicKey = signer->publicKey()},
        "at-1"));
  }
  // Starts again from base() so that the user and session stay in the script next to the new
  // routes. The device registered in the constructor survives the change: the first test still
  // sees verified proofs afterwards.
  void routes(JSON routes) {
    JSON s = base();
    s["routes"] = std::move(routes);
    service.setScript(s);
  }
  // Returns a copy of the newest logged request. back() needs a log that is not empty, so call it
  // only after a request has gone out.
  JSON last() const { return service.requests().back(); }
};

TEST(TelegramRemoteActionRequests, TheFourCallsCarryTheRelayTokenAndAProof) {
  ActionRelay r;
  // The client id holds a space on purpose, so that the query string has something to escape.
  const std::string pending =
      "{\"action\":{\"action_id\":\"tg-1\",\"client_id\":\"client 1\",\"ide_id\":\"ide-0123456789abcdef\","
      "\"application_name\":\"Application\",\"action\":\"restart\",\"created_at_unix_ms\":5,"
      "\"progress_protocol\":\"remote_lifecycle_progress.v2\"}}";
  // Two routes share the next-action path. The first is limited to one use, so the first fetch
  // gets the restart action and the second fetch falls through to the null answer.
  r.routes({{{"path", std::string(Requests::nextActionPath)}, {"status", 200}, {"body", pending}, {"times", 1}},
            {{"path", std::string(Requests::nextActionPath)}, {"status", 200}, {"body", "{\"action\":null}"}},
            {{"path", "/v1/telegram/actions/tg-1/progress"}, {"status", 202}, {"body", ""}},
            {{"path", "/v1/telegram/actions/tg-1/complete"}, {"status", 200}, {"body", "{}"}},
            {{"path", std::string(Requests::sessionsPath)}, {"status", 200}, {"body", "{}"}}});
  const auto next = Requests::fetchNextPendingAction(r.client, r.service.origin(), "client 1", kRelayToken);
  ASSERT_TRUE(next && next->action) << (next ? "none" : telegramErrorMessage(next.error()));
  EXPECT_EQ(next->action->action, TelegramRemoteServerAction::restart);
  // The space arrives as %20, so "client 1" becomes client%201. The route is still found, although
  // it was scripted without the query.
  EXPECT_EQ(r.last()["target"], std::string(Requests::nextActionPath) + "?client_id=client%201");
  EXPECT_EQ(r.last()["headers"]["authorization"], "Bearer " + kRelayToken);
  EXPECT_EQ(r.last()["proof"], "verified");
  // A null action is a successful answer with nothing to do, not an error.
  EXPECT_FALSE(Requests::fetchNextPendingAction(r.client, r.service.origin(), "client 1", kRelayToken)->action);

  const auto event = *RemoteLifecycleProgressEvent::make("0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b01", 1,
                                                         RemoteLifecycleActionProgress::requested(), "Restart requested.");
  const TelegramRemoteLifecycleProgressRequest progress{"client 1", event};
  // The route answers 202 with an empty body, so success must not depend on a 200 or on a readable
  // document.
  ASSERT_TRUE(Requests::reportProgress(r.client, r.service.origin(), "tg-1", progress, kRelayToken));
  // The body is compared as text with the record's own serialization, so key order counts too.
  EXPECT_EQ(r.last()["body"], *progress.text());
  EXPECT_EQ(r.last()["proof"], "verified");
  const TelegramRemoteActionCompletionPayload done{"client 1", TelegramRemoteActionCompletionStatus::accepted, "Restarted."};
  ASSERT_TRUE(Requests::complete(r.client, r.service.origin(), "tg-1", done, kRelayToken));
  EXPECT_EQ(r.last()["body"], *done.text());
  const TelegramRemoteControlSessionPayload session{.clientID = "client 1", .displayName = "Mac", .active = true,
                                                    .observedAtUnixMs = 42};
  ASSERT_TRUE(Requests::publishSession(r.client, r.service.origin(), session, kRelayToken));
  EXPECT_EQ(JSON::parse(r.last()["body"].get<std::string>())["observed_at_unix_ms"], 42);

  // An event of the earlier protocol is not sent.
  auto legacy = event;
  // Only the protocol version differs from the event accepted above, so nothing else can explain
  // the refusal.
  legacy.progressProtocol = RemoteLifecycleProgressProtocol::legacyVersion;
  // The count is taken first because the refusal has to happen before anything is sent. An
  // unchanged log size shows that, while last() would only return the older request.
  const auto before = r.service.requests().size();
  EXPECT_FALSE(Requests::reportProgress(r.client, r.service.origin(), "tg-1", {"client 1", legacy}, kRelayToken));
  EXPECT_EQ(r.service.requests().size(), before);
}

TEST(TelegramRemoteActionRequests, TheRelaysRefusalsAreErrors) {
  ActionRelay r;
  // The 401 answers once, then the same path gives a 200 whose action_id is a number instead of a
  // string. Two identical fetches therefore fail in two different ways.
  r.routes(
      {{{"path", std::string(Requests::nextActionPath)},
        {"status", 401},
        {"body", "{\"code\":\"relay_token_invalid\"}"},
        {"times", 1}},
       {{"path", std::string(Requests::nextActionPath)}, {"status", 200}, {"body", "{\"action\":{\"action_id\":1}}"}},
       {{"path", "/v1/telegram/actions/tg-1/complete"}, {"status", 409}, {"body", "already completed"}}});
  const auto refused = Requests::fetchNextPendingAction(r.client, r.service.origin(), "c", kRelayToken);
  ASSERT_FALSE(refused);
  // std::get throws if the error holds another alternative, so this line checks the kind of error
  // as well as its status code.
  EXPECT_EQ(std::get<TelegramBindingRequestError>(refused.error()).statusCode, 401);
  const auto malformed = Requests::fetchNextPendingAction(r.client, r.service.origin(), "c", kRelayToken);
  ASSERT_FALSE(malformed);
  // The HTTP status was fine, so the fault is reported as a decoding error and not as a refused
  // request.
  EXPECT_TRUE(std::holds_alternative<DecodingError>(malformed.error()));
  const auto conflict =
      Requests::complete(r.client, r.service.origin(), "tg-1", {"c", TelegramRemoteActionCompletionStatus::failed}, kRelayToken);
  ASSERT_FALSE(conflict);
  // The 409 body is plain text, not JSON, and still reaches the caller as the snippet.
  EXPECT_EQ(std::get<TelegramBindingRequestError>(conflict.error()).responseSnippet, "already completed");
}

}  // namespace
}  // namespace velmora::mac
