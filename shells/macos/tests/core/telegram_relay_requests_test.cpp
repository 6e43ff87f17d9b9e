// The Telegram relay's client layer: its URLs, the excerpt of a failed answer and the error
// shown for it, the binding request's shape, the binding record sent with a device proof the
// fake account service verifies, and the choice of the relay's origin with its health check
// (never a probe outside the development mode).

#include <gtest/gtest.h>

#include "remote_control/telegram_relay_requests.hpp"
#include "support/account_service.hpp"

namespace velmora::mac {
namespace {

using JSON = nlohmann::json;
namespace R = TelegramRelay;

TEST(TelegramRelay, URLsExcerptsAndTheRequestError) {
  // The base is trimmed and its closing slash dropped before the path is joined on, so the address
  // does not come out as "//health".
  EXPECT_EQ(R::telegramURL(" https://relay.example.com/ \n", "/health")->absoluteString,
            "https://relay.example.com/health");
  EXPECT_EQ(R::telegramURL("not a url", "/health").error(), TelegramRelayURLError{AccountURLErrorCode::badURL});

  // Each row pairs an answer's body with its expected excerpt. A run of blanks, tabs and line
  // feeds becomes one space, and bytes that are not UTF-8 give an empty excerpt. The cut is at 240
  // characters: 120 "a", one space and 150 "b" make 271, so 119 "b" are kept and "..." is added
  // after the 240th, while exactly 240 "x" pass unchanged.
  const struct {
    std::string body;
    std::string snippet;
  } rows[] = {
      {"<html><body>Bad gateway</body></html>", "HTML error page"},
      {"  \n<!DOCTYPE html>\n<html>", "HTML error page"},
      {"<HTML>", "<HTML>"},  // compared case-sensitively
      {"", ""},
      {"busy\n\n\tretry\t\t later ", "busy retry later"},
      {std::string("\xff\xfe", 2), ""},
      {std::string(120, 'a') + "\n\t " + std::string(150, 'b'), std::string(120, 'a') + " " + std::string(119, 'b') + "..."},
      {std::string(240, 'x'), std::string(240, 'x')},
  };
  for (const auto& row : rows) EXPECT_EQ(R::responseSnippet(row.body), row.snippet) << row.body;
  // Characters as a user counts them, not bytes.
  EXPECT_EQ(R::responseSnippet("ééé", 2), "éé...");

  EXPECT_EQ((TelegramBindingRequestError{502, "https://relay.example.com/v1/telegram/bindings", "HTML error page"})
                .description(),
            "Telegram relay request failed with HTTP 502 for https://relay.example.com/v1/telegram/bindings. Response: "
            "HTML error page");
  // An empty excerpt drops the whole "Response:" part, and the sentence ends after the URL.
  EXPECT_EQ((TelegramBindingRequestError{404, "unknown URL", ""}).description(),
            "Telegram relay request failed with HTTP 404 for unknown URL.");
  EXPECT_EQ(telegramErrorMessage(TelegramNotificationBindingError::bindingNotConnected), "Telegram is not connected.");

  // The token carries a blank and a line feed on purpose: both must be gone from the header, where
  // a raw line feed would end the line early.
  const auto request = R::bindingRequest(*R::telegramURL("https://relay.example.com", "/v1/telegram/bindings"), "POST",
                                         " token-1\n", std::map<std::string, std::string>{{"client_id", "c/1"}});
  EXPECT_EQ(request.timeout, std::chrono::seconds(15));
  EXPECT_EQ(*request.header("authorization"), "Bearer token-1");
  EXPECT_EQ(*request.header("content-type"), "application/json");
  EXPECT_EQ(JSON::parse(*request.body), (JSON{{"client_id", "c/1"}}));
  // Without a body there is no content type either; the lookup gives a null pointer, not an empty
  // string.
  EXPECT_EQ(R::bindingRequest(*Url::parse("https://relay.example.com/x"), "GET", "t").header("content-type"), nullptr);
}

// Member order matters here, since members are initialised as declared: the signer exists before
// the service takes its device keys, and the service before its CA file is named to the TLS
// library.
struct Relay {
  explicit Relay(JSON routes) : service({{"device_keys", signer->deviceKeys()}, {"routes", std::move(routes)}}) {}
  std::shared_ptr<testing::SoftwareDeviceProofSource> signer = std::make_shared<testing::SoftwareDeviceProofSource>();
  testing::FakeAccountService service;
  // Makes the fake service's own certificate authority the trusted one for as long as this fixture
  // lives, so that the real transport can complete its TLS handshake.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<AccountHTTPTransport> transport = std::make_shared<RedirectRejectingAccountHTTPTransport>();
  AccountClient client() const { return *AccountClient::make(service.origin(), transport, signer); }
  // Sends one binding request through the real client and transport and decodes the answer. The
  // tests below differ only in the routes they script, so a change in outcome comes from the
  // service's answer.
  std::expected<TelegramBindingSessionPayload, TelegramRelayError> create() const {
    return R::decodeTelegramBindingSession(
        R::bindingRequest(*R::telegramURL(service.origin(), "/v1/telegram/bindings"), "POST", "account-token",
                          std::map<std::string, std::string>{{"client_id", signer->deviceID()}, {"display_name", "Mac"}}),
        client());
  }
};

TEST(TelegramRelay, BindingRecordsGoOutWithAVerifiedDeviceProof) {
  // "extra" is a key the payload does not know and must not make decoding fail; the Telegram user
  // is left out and must come back as absent.
  const JSON record = {{"binding_id", "6f1c0c9e-51a4-4d3c-9a55-0d1f2b3c4d5e"},
                       {"client_id", "c1"},
                       {"status", "pending"},
                       {"deep_link", "https://t.me/VelmoraBot?start=QX_abc"},
                       {"relay_access_token", std::string(48, 'r')},
                       {"extra", 1}};
  {
    // The route answers 201, not 200, so success cannot be tied to the one status code.
    Relay relay(JSON::array({{{"method", "POST"}, {"path", "/v1/telegram/bindings"}, {"status", 201},
                              {"body", record.dump()}}}));
    const auto created = relay.create();
    ASSERT_TRUE(created) << telegramErrorMessage(created.error());
    EXPECT_EQ(created->status, "pending");
    EXPECT_EQ(created->deepLink, "https://t.me/VelmoraBot?start=QX_abc");
    EXPECT_EQ(created->telegramUser, std::nullopt);
    const auto sent = relay.service.requests().back();
    // The service holds the signer's keys from the fixture's constructor, so this verdict covers
    // the proof that was really sent.
    EXPECT_EQ(sent["proof"], "verified");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer account-token");
    EXPECT_EQ(JSON::parse(sent["body"].get<std::string>())["display_name"], "Mac");
  }
  {
    // A gateway's HTML page: the status, the URL and no page text.
    Relay relay(JSON::array({{{"path", "/v1/telegram/bindings"}, {"status", 502}, {"html", true}}}));
    const auto failed = relay.create();
    ASSERT_FALSE(failed);
    // The error is a variant: an HTTP failure arrives as this alternative, with its status and
    // URL, and is kept apart from a decoding failure.
    const auto* error = std::get_if<TelegramBindingRequestError>(&failed.error());
    ASSERT_NE(error, nullptr) << telegramErrorMessage(failed.error());
    EXPECT_EQ(error->statusCode, 502);
    EXPECT_EQ(error->url, relay.service.origin() + "/v1/telegram/bindings");
    EXPECT_TRUE(telegramErrorMessage(failed.error()).ends_with(" Response: HTML error page"));
  }
  {
    // A record without its status is no binding record.
    Relay relay(JSON::array({{{"path", "/v1/telegram/bindings"}, {"status", 200},
                              {"body", JSON({{"binding_id", "b"}, {"client_id", "c"}}).dump()}}}));
    // The HTTP status is 200 here, so the failure comes from decoding alone.
    const auto failed = relay.create();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<DecodingError>(failed.error()));
  }
}

TEST(TelegramRelay, TheDevelopmentRelayIsProbedOnlyWhenGivenAndUsedOnlyWhenHealthy) {
  // The first health request uses up the 204 route, which is good for one time; the next one falls
  // through to the 404.
  Relay relay(JSON::array({{{"path", "/health"}, {"status", 204}, {"times", 1}},
                           {{"path", "/health"}, {"status", 404}}}));
  const std::string production = TelegramRelayEndpointResolver::productionServerURL();
  // Resolving with an empty environment gives the production relay as the starting choice; the
  // optional argument is the development relay to try in its place.
  const auto choose = [&](std::optional<std::string> development) {
    return *R::resolveTelegramRelayServerURL(TelegramRelayEndpointResolver::resolve({}), development, *relay.transport);
  };
  EXPECT_EQ(choose(std::nullopt), production);
  EXPECT_TRUE(relay.service.requests().empty());  // nothing listens for it, nothing is asked
  // The 204 counts as healthy, and the address is returned just as given, with its slash.
  EXPECT_EQ(choose(relay.service.origin() + "/"), relay.service.origin() + "/");
  EXPECT_EQ(choose(relay.service.origin()), production);  // 404
  // One request for each of the two probes so far; the call without a development relay added
  // none.
  EXPECT_EQ(relay.service.requests().size(), 2u);
  // The probe carries no credential, so an unconfirmed relay never sees the account's token.
  EXPECT_EQ(relay.service.requests().back()["headers"].count("authorization"), 0u);
  // Nothing listens on a port just found free, so the connection is refused at once and production
  // is used.
  EXPECT_EQ(choose("http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort())), production);  // refused
  // No answer within 0.8 s.
  relay.service.setScript({{"routes", JSON::array({{{"path", "/health"}, {"status", 200}, {"delay_ms", 3000}}})}});
  // The answer is held back for 3,000 ms and the bound is 2,500 ms, so passing shows that the
  // probe gave up by itself, with slack for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(R::isTelegramRelayHealthy(relay.service.origin(), *relay.transport));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace velmora::mac
