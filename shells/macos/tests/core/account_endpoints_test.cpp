// The account service's endpoints as the client speaks them, against the fake account service:
// what each request carries (method, headers, body) and how each reply is read (sessions,
// sign-in with pending logins, registration, legal documents, passkeys, profile, security).

#include <gtest/gtest.h>

#include "account_client/account_client.hpp"
#include "support/account_service.hpp"
#include "text/base64url.hpp"

namespace velmora::mac {
namespace {

using testing::FakeAccountService;
using testing::SoftwareDeviceProofSource;
using Kind = AccountClientError::Kind;
using JSON = nlohmann::json;

using testing::clientErrorKind;

const JSON kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};

// The tokens use an underscore where the seeded session has a hyphen, so a test that reads rt_000
// back knows it came from the scripted reply and not from rt-1.
const JSON kSession = {{"access_token", "at_000"},
                       {"expires_at", "2030-01-01T00:00:00Z"},
                       {"refresh_token", "rt_000"},
                       {"refresh_expires_at", "2030-02-01T00:00:00Z"}};
// A complete session-and-user reply. Tests make malformed replies by copying it and removing a
// part, so it must itself stay decodable.
const JSON kAuth = {{"session", kSession}, {"user", {{"id", "u1"}, {"email", "ann@example.com"}}}};

// Members are built in the order they are declared, and that order matters: the service must exist
// before its CA file can be named, the variable must be set before the clients are made, and the
// signer must exist before signedClient takes it.
struct Service {
  // One session is open from the start, so tests can call signed-in endpoints with at-1 without
  // signing in first.
  FakeAccountService service{{{"users", {kUser}}, {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}}}};
  // OpenSSL takes its default trust roots from this variable; here it names the fake service's own
  // CA file.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  // Shared with signedClient, so tests can see which addresses it was asked to prove, and reply()
  // can hand its device keys to the service.
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  // Has no proof source, so comparing it with signedClient shows what a device proof adds to a
  // request.
  AccountClient client = *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>());
  AccountClient signedClient =
      *AccountClient::make(service.origin(), std::make_shared<RedirectRejectingAccountHTTPTransport>(), signer);

  // Scripted replies for the next requests (the built-in endpoints answer the rest).
  void reply(JSON routes) {
    // The user, the session and the signer's keys are given again with every set of routes, so
    // requests that need them still work next to a scripted reply. A route goes on answering its
    // path until the next script, which lets one reply serve several calls.
    service.setScript({{"users", {kUser}},
                       {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
                       {"device_keys", signer->deviceKeys()},
                       {"routes", std::move(routes)}});
  }
  // A string body is sent as it stands, so "" gives an empty reply; other JSON is first turned
  // into text.
  void reply(const std::string& path, int status, const JSON& body) {
    reply(JSON::array({{{"path", path}, {"status", status}, {"body", body.is_string() ? body : JSON(body.dump())}}}));
  }
  // Needs at least one recorded request. A call refused before sending leaves the previous request
  // here, so tests of such refusals compare the number of requests instead.
  JSON last() const { return service.requests().back(); }
};

TEST(AccountSessionEndpoints, RefreshLogoutAndMeCarryWhatTheyShould) {
  Service s;
  const auto signedOut = s.client.logout("at-1", std::string("rt-1"));
  ASSERT_TRUE(signedOut);
  EXPECT_TRUE(signedOut->accepted);
  EXPECT_EQ(s.last()["method"], "POST");
  EXPECT_EQ(s.last()["headers"]["authorization"], "Bearer at-1");
  EXPECT_EQ(s.last()["headers"]["content-type"], "application/json");
  // Nothing beyond what the endpoint names, not even libcurl's "Accept".
  EXPECT_FALSE(s.last()["headers"].contains("accept"));
  // Both sides are compared as parsed JSON: key order doesn't matter, but an extra field would
  // fail.
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()), JSON({{"refresh_token", "rt-1"}}));

  // With no refresh token to send, logout has an empty body and so no content type either.
  s.reply("/v1/auth/logout", 200, {{"accepted", true}, {"message", "ok"}});
  ASSERT_TRUE(s.client.logout("at-2"));
  EXPECT_EQ(s.last()["body"], "");
  EXPECT_FALSE(s.last()["headers"].contains("content-type"));
  // The message is required: a 200 that says accepted but lacks it is a decoding failure.
  s.reply("/v1/auth/logout", 200, {{"accepted", true}});
  EXPECT_EQ(clientErrorKind(s.client.logout("at-2")), Kind::decodingFailed);

  // Refresh takes a 201 with a full session, whereas login below refuses the same status.
  s.reply("/v1/auth/refresh", 201, kAuth);
  const auto refreshed = s.client.refresh("rt-1");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->session.refreshToken, "rt_000");
  // The refresh token travels in the body, so no bearer header may go along with it.
  EXPECT_FALSE(s.last()["headers"].contains("authorization"));
  // A session without its refresh expiry is refused as a whole; the client doesn't hand back the
  // three fields that did arrive.
  JSON half = kAuth;
  half["session"].erase("refresh_expires_at");
  s.reply("/v1/auth/refresh", 200, half);
  EXPECT_EQ(clientErrorKind(s.client.refresh("rt-1")), Kind::decodingFailed);
  // 204 is a success status, so the failure comes from having no body to decode and not from the
  // status.
  s.reply(JSON::array({{{"path", "/v1/auth/me"}, {"status", 204}}}));
  EXPECT_EQ(clientErrorKind(s.client.me("at-1")), Kind::decodingFailed);
  EXPECT_EQ(s.last()["method"], "GET");
  EXPECT_FALSE(s.last()["headers"].contains("content-type"));

  // The last two values are filler of 64 and 128 characters. The reply is scripted, so only the
  // way the request is written is tested.
  const AccountAuthDeviceSessionRequest device{s.signer->deviceID(), "2030-01-01T00:00:00Z", std::string(64, 'a'),
                                               std::string(128, 'b')};
  s.reply("/v1/auth/device-session", 200, kAuth);
  ASSERT_TRUE(s.client.recoverDeviceSession(device));
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>())["device_id"], s.signer->deviceID());
  // The text form keeps the field name but hides the value, so a request can be logged without
  // giving away its token.
  EXPECT_EQ((AccountLogoutRequest{"rt-secret"}.description()), "AccountLogoutRequest(refreshToken: [redacted])");
}

TEST(AccountSignInEndpoints, PasswordSignInAndItsPendingLogins) {
  Service s;
  // The proof is asked for the trimmed, lower-cased address; the address is sent as typed.
  const auto signedIn = s.signedClient.login({" Ann@Example.com ", "correct horse battery"});
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(s.signer->passwordLoginEmails, std::vector<std::string>{"ann@example.com"});
  const JSON sent = JSON::parse(s.last()["body"].get<std::string>());
  EXPECT_EQ(sent["email"], " Ann@Example.com ");
  EXPECT_EQ(sent["device_proof"]["device_id"], s.signer->deviceID());
  // A request with a proof keeps it; without a source there is none.
  AccountLoginRequest withProof{"ann@example.com", "correct horse battery",
                                AccountLoginDeviceProof{"d", "i", "n", "s"}};
  ASSERT_TRUE(s.signedClient.login(withProof));
  // Still one entry: the proof already in the request was used and the source wasn't asked a
  // second time.
  EXPECT_EQ(s.signer->passwordLoginEmails.size(), 1u);
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>())["device_proof"]["device_id"], "d");
  ASSERT_TRUE(s.client.login({"ann@example.com", "correct horse battery"}));
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()).size(), 2u);  // only email and password
  EXPECT_EQ(s.client.login({"ann@example.com", "wrong password entirely"}).error(),
            AccountCallError(AccountClientError::httpStatus(401, "Incorrect password.")));

  // The inner status is a meaningless "x" on purpose. Decoding accepts it, because the outer
  // status next to pending_login is the one that decides.
  const JSON pendingLogin = {{"id", "pl1"},
                             {"status", "x"},
                             {"secret", "s3cret"},
                             {"expires_at", "2030-01-01T00:00:00Z"},
                             {"poll_after_seconds", 2},
                             {"available_methods", {"email"}},
                             {"fallback_delivery", JSON::object()}};
  // A held sign-in arrives on the error side, although 202 is a success status. Callers must look
  // for Kind::pendingLogin and take the id and secret from login().
  s.reply("/v1/auth/login", 202, {{"status", "pending_step_up"}, {"pending_login", pendingLogin}});
  const auto held = s.client.login({"ann@example.com", "pw"});
  ASSERT_EQ(clientErrorKind(held), Kind::pendingLogin);
  EXPECT_EQ(std::get<AccountClientError>(held.error()).login()->secret, "s3cret");
  // The secret is needed to carry on with the held sign-in, so a first login whose reply lacks it
  // is unusable.
  JSON noSecret = pendingLogin;
  noSecret.erase("secret");
  s.reply("/v1/auth/login", 202, {{"status", "pending_step_up"}, {"pending_login", noSecret}});
  EXPECT_EQ(clientErrorKind(s.client.login({"ann@example.com", "pw"})), Kind::invalidServerResponse);
  // The same reply is fine when the request continues an earlier pending login: the reply has no
  // secret, so the client fills in "kept" from the continuation.
  const auto continued = s.client.login({"ann@example.com", "pw", std::nullopt, AccountPendingLoginContinuation{"pl1", "kept"}});
  EXPECT_EQ(std::get<AccountClientError>(continued.error()).login()->secret, "kept");
  // An empty secret counts as a missing one.
  JSON emptySecret = pendingLogin;
  emptySecret["secret"] = "";
  s.reply("/v1/auth/login", 202, {{"status", "pending_step_up"}, {"pending_login", emptySecret}});
  EXPECT_EQ(clientErrorKind(s.client.login({"ann@example.com", "pw"})), Kind::invalidServerResponse);
  // Login answers a held sign-in with "pending_step_up"; "pending" is the word the status endpoint
  // uses below, and it isn't accepted here.
  s.reply("/v1/auth/login", 202, {{"status", "pending"}, {"pending_login", pendingLogin}});
  EXPECT_EQ(clientErrorKind(s.client.login({"ann@example.com", "pw"})), Kind::invalidServerResponse);
  // Polling doesn't fill in the secret as a continued login does. It stays empty in the result, so
  // the caller must hold on to the one it polled with.
  s.reply("/v1/auth/pending-logins/status", 202, {{"status", "pending"}, {"pending_login", noSecret}});
  const auto polled = s.client.pendingLoginStatus("pl1", "kept");
  ASSERT_EQ(clientErrorKind(polled), Kind::pendingLogin);
  EXPECT_EQ(std::get<AccountClientError>(polled.error()).login()->secret, std::nullopt);
  // The body is a complete session, so the status alone causes the refusal. The streamed status
  // shows which pass of the loop failed.
  for (int status : {201, 204}) {
    s.reply(JSON::array({{{"path", "/v1/auth/login"}, {"status", status}, {"body", kAuth.dump()}}}));
    EXPECT_EQ(clientErrorKind(s.client.login({"ann@example.com", "pw"})), Kind::invalidServerResponse) << status;
  }
  // With the right status but no session the failure is one of decoding, unlike the wrong statuses
  // above.
  s.reply("/v1/auth/login", 200, {{"user", kAuth["user"]}});
  EXPECT_EQ(clientErrorKind(s.client.login({"ann@example.com", "pw"})), Kind::decodingFailed);

  // This endpoint answers in two shapes, a bare decision or a full session, and the client tells
  // them apart by the body. An object that fits neither is a decoding failure.
  s.reply("/v1/auth/pending-logins/email-decisions", 200, {{"accepted", true}, {"status", "denied"}});
  const auto decided = s.client.decidePendingLoginByEmail("pl1", "kept", "123456", "deny");
  ASSERT_TRUE(decided);
  EXPECT_TRUE(std::holds_alternative<AccountPendingLoginDecisionResponse>(decided->value));
  s.reply("/v1/auth/pending-logins/email-decisions", 200, kAuth);
  EXPECT_TRUE(std::holds_alternative<AccountAuthResponse>(s.client.decidePendingLoginByEmail("pl1", "k", "1", "approve")->value));
  s.reply("/v1/auth/pending-logins/email-decisions", 200, JSON::object());
  EXPECT_EQ(clientErrorKind(s.client.decidePendingLoginByEmail("pl1", "k", "1", "approve")), Kind::decodingFailed);

  // A code is exactly six ASCII digits, and leading zeros count, so it must be kept as text and
  // never as a number. Five or seven digits, a letter or a leading space all fail; nothing is
  // trimmed.
  for (const char* code : {"000000", "123456"}) EXPECT_TRUE(AccountPendingLoginEmailCode::isValid(code));
  for (const char* code : {"12345", "1234567", "12345a", " 12345", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"})
    EXPECT_FALSE(AccountPendingLoginEmailCode::isValid(code)) << code;
  EXPECT_EQ((AccountLoginRequest{"a@b.co", "hunter2"}.description()),
            "AccountLoginRequest(email: a@b.co, password: [redacted], pendingLoginContinuation: none)");
}

TEST(AccountSignInEndpoints, AHeldSignInRunsToASessionThroughTheEmailedCode) {
  Service s;
  // No routes are scripted, so the fake's own endpoints carry the sign-in through all its steps.
  // The step_up flag makes this user's correct password end in a pending login.
  JSON script = {{"users", {{{"id", "u2"}, {"email", "bo@example.com"}, {"password", "pw-bo-long-enough"}, {"step_up", true}}}}};
  s.service.setScript(script);
  const auto held = s.client.login({"bo@example.com", "pw-bo-long-enough"});
  ASSERT_EQ(clientErrorKind(held), Kind::pendingLogin);
  const AccountPendingLogin login = *std::get<AccountClientError>(held.error()).login();
  // Before approval, polling reports the login as still pending. The same call with the same id
  // and secret returns the session once the code has been approved.
  EXPECT_EQ(clientErrorKind(s.client.pendingLoginStatus(login.id, *login.secret)), Kind::pendingLogin);
  ASSERT_TRUE(s.client.resendPendingLoginEmailCode(login.id, *login.secret));
  ASSERT_TRUE(s.client.decidePendingLoginByEmail(login.id, *login.secret, "123456", "approve"));
  const auto session = s.client.pendingLoginStatus(login.id, *login.secret);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user.id, "u2");
}

TEST(AccountRegistrationEndpoints, NeverRevealsAnAddressAndChecksContinuations) {
  Service s;
  AccountRegisterRequest registration{.email = "new@example.com", .password = "pw"};
  registration.legal = {"v1", std::string(64, 'a'), true, "v1", std::string(64, 'b'), true};
  const auto accepted = s.client.registerAccount(registration);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->matchesContract());
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()).size(), 3u);  // email, password, legal
  // The id and secret in this continuation are used further down, so the test can't go on without
  // it.
  ASSERT_TRUE(accepted->continuation);

  // Both conflicts are turned into the answer a new address gets, with the same message, so the
  // caller can't learn whether an account exists.
  for (const char* code : {"email_already_registered", "account_not_activated"}) {
    s.reply("/v1/auth/register", 409, {{"code", code}, {"message", "x"}});
    const auto neutral = s.client.registerAccount(registration);
    ASSERT_TRUE(neutral) << code;
    EXPECT_EQ(*neutral, (AccountRegistrationAcceptedResponse{true, AccountRegistrationAcceptedResponse::expectedMessage}));
  }
  // This conflict says nothing about the address, so it is reported, and the caller can fetch the
  // new documents.
  s.reply("/v1/auth/register", 409, {{"code", "legal_documents_changed"}, {"message", "x"}});
  EXPECT_EQ(clientErrorKind(s.client.registerAccount(registration)), Kind::legalDocumentsChanged);
  // The body is right and only the status is wrong, which is enough to refuse it.
  s.reply("/v1/auth/register", 201, {{"accepted", true}, {"message", AccountRegistrationAcceptedResponse::expectedMessage}});
  EXPECT_EQ(clientErrorKind(s.client.registerAccount(registration)), Kind::invalidServerResponse);
  // The client shows its own wording for 429 and drops the service's "slow down".
  s.reply("/v1/auth/activation/resend", 429, {{"message", "slow down"}});
  EXPECT_EQ(describe(s.client.resendRegistrationActivation({"new@example.com", "pw"}).error()),
            "Wait before requesting another activation email.");

  // The status request is checked before anything is sent, and needs this Mac's proof.
  const std::size_t before = s.service.requests().size();
  const std::string id = accepted->continuation->id;
  const std::string secret = accepted->continuation->secret;
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The id must already be in its exact form: upper case, a leading space and braces are each
  // refused, not corrected. The fourth pair keeps the good id and makes the secret one character
  // too long.
  for (const auto& [badID, badSecret] : std::vector<std::pair<std::string, std::string>>{
           {upper, secret}, {" " + id, secret}, {"{" + id + "}", secret}, {id, upper.substr(0, 0) + secret + "0"}})
    EXPECT_EQ(clientErrorKind(s.signedClient.registrationContinuationStatus({badID, badSecret})),
              Kind::invalidServerResponse);
  EXPECT_EQ(s.service.requests().size(), before);
  const auto pending = s.signedClient.registrationContinuationStatus({id, secret});
  ASSERT_TRUE(pending);
  EXPECT_TRUE(std::holds_alternative<AccountRegistrationContinuationStatusResult::Pending>(pending->value));
  EXPECT_EQ(s.last()["headers"]["cache-control"], "no-store");
  struct Reply {
    int status;
    JSON body;
    // Left empty for replies the client should accept, since a successful result has no error
    // kind.
    std::optional<Kind> kind;
  };
  // A poll delay of 0 is refused while 30 passes, and the status word is case-sensitive. An
  // unknown extra field does no harm, but an unknown status does. A full session is a valid answer
  // as well.
  for (const auto& r : std::vector<Reply>{
           {202, {{"status", "pending_activation"}, {"poll_after_seconds", 0}}, Kind::invalidServerResponse},
           {202, {{"status", "PENDING_ACTIVATION"}, {"poll_after_seconds", 3}}, Kind::invalidServerResponse},
           {202, {{"status", "pending_activation"}, {"poll_after_seconds", 30}}, std::nullopt},
           {200, {{"status", "sign_in_required"}, {"extra", 1}}, std::nullopt},
           {200, kAuth, std::nullopt},
           {200, {{"status", "something"}}, Kind::invalidServerResponse},
           {204, "", Kind::invalidServerResponse}}) {
    s.reply("/v1/auth/registration-continuations/status", r.status, r.body);
    EXPECT_EQ(clientErrorKind(s.signedClient.registrationContinuationStatus({id, secret})), r.kind) << r.body.dump();
  }
  // A password echoed by the service never reaches the error text.
  s.reply("/v1/auth/register", 400, {{"message", "password pw-echoed-long is weak"}});
  // Redaction looks for the secret this request carries, so the password has to be set to the
  // echoed text before the call. The rest of the message is kept.
  registration.password = "pw-echoed-long";
  EXPECT_EQ(describe(s.client.registerAccount(registration).error()), "password [redacted] is weak");
}

TEST(AccountLegalEndpoints, RevalidatesByEntityTag) {
  Service s;
  using Fetch = AccountLegalDocumentsFetchResult;
  // The tag in a 304 reply replaces the one that was sent: "v1" goes out and "v9" comes back.
  s.reply(JSON::array({{{"path", "/v1/legal/documents"}, {"status", 304}, {"headers", {{"ETag", "\"v9\""}}}}}));
  const auto confirmed = s.client.legalDocuments(std::string("\"v1\""));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(std::get<Fetch::NotModified>(confirmed->value).entityTag, "\"v9\"");
  EXPECT_EQ(s.last()["headers"]["if-none-match"], "\"v1\"");
  // A 304 without a tag confirms the one the caller sent.
  s.reply(JSON::array({{{"path", "/v1/legal/documents"}, {"status", 304}}}));
  EXPECT_EQ(std::get<Fetch::NotModified>(s.client.legalDocuments(std::string("\"v1\""))->value).entityTag, "\"v1\"");
  // An empty tag still counts as given, so the 304 is accepted, but no If-None-Match header is
  // sent for it. With no tag at all, a 304 confirms nothing and is refused.
  EXPECT_EQ(std::get<Fetch::NotModified>(s.client.legalDocuments(std::string(""))->value).entityTag, "");
  EXPECT_FALSE(s.last()["headers"].contains("if-none-match"));
  EXPECT_EQ(clientErrorKind(s.client.legalDocuments()), Kind::invalidServerResponse);
  s.reply("/v1/legal/documents", 200, {{"terms_of_use", JSON::object()}});
  EXPECT_EQ(clientErrorKind(s.client.legalDocuments()), Kind::decodingFailed);
  s.reply(JSON::array({{{"path", "/v1/legal/documents"}, {"status", 204}}}));
  EXPECT_EQ(describe(s.client.legalDocuments().error()), "Account request failed with HTTP 204.");

  // A 409 means changed documents only when its code says so. Other codes show the service's
  // message with the access token blanked out.
  s.reply("/v1/account/legal/acknowledgements", 409, {{"code", "other"}, {"message", "token at-1 is stale"}});
  EXPECT_EQ(describe(s.client.acknowledgeLegalDocuments({}, "at-1").error()), "token [redacted] is stale");
  EXPECT_EQ(s.last()["body"], "{}");
  s.reply("/v1/account/legal/acknowledgements", 409, {{"code", "legal_documents_changed"}, {"message", "x"}});
  EXPECT_EQ(clientErrorKind(s.client.acknowledgeLegalDocuments({}, "at-1")), Kind::legalDocumentsChanged);
}

TEST(AccountPasskeyEndpoints, PasskeyRequestsHaveTheirOwnFailures) {
  Service s;
  s.reply("/v1/auth/passkeys/register/options", 200,
          {{"challenge_id", "c1"}, {"public_key", {{"rp", {{"id", "x"}}}}}, {"expires_at", "t"}});
  // Without a display name the key is left out altogether, unlike the profile update, which sends
  // null.
  ASSERT_TRUE(s.client.requestPasskeyRegistrationOptions(std::nullopt, "pw", "at-1"));
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()), JSON({{"current_password", "pw"}}));
  ASSERT_TRUE(s.client.requestPasskeyRegistrationOptions(std::string("Laptop"), "pw", "at-1"));
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>())["display_name"], "Laptop");

  // The call succeeds even though the service declined, so callers must check accepted as well as
  // the result.
  s.reply("/v1/auth/passkeys/pk1", 200, {{"accepted", false}});
  const auto deleted = s.client.deletePasskey("pk1", "pw", "at-1");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->accepted);
  EXPECT_EQ(s.last()["method"], "DELETE");
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()), JSON({{"current_password", "pw"}}));

  // Passkey endpoints give 401 and 503 meanings of their own, in place of the general status
  // errors.
  s.reply(JSON::array({{{"path", "/v1/auth/passkeys"}, {"status", 401}}}));
  EXPECT_EQ(describe(s.client.listPasskeys("at-1").error()), "Passkey could not verify this account. Use your password.");
  s.reply(JSON::array({{{"path", "/v1/auth/passkeys/login/options"}, {"status", 503}}}));
  EXPECT_EQ(clientErrorKind(s.client.requestPasskeyLoginOptions("ann@example.com")), Kind::passkeysNotConfigured);
  EXPECT_FALSE(s.last()["headers"].contains("authorization"));
  // One incomplete entry fails the whole list; it isn't skipped.
  s.reply("/v1/auth/passkeys", 200, {{"passkeys", {{{"id", "k"}, {"created_at", "t"}}}}});
  EXPECT_EQ(clientErrorKind(s.client.listPasskeys("at-1")), Kind::decodingFailed);
  const auto credential = AccountPasskeyAssertionCredential::fromPlatform("credential-id-bytes", "a", "c", "s");
  // The message is built from credential.id, the form that is sent, because that is the text
  // redaction has to find.
  s.reply("/v1/auth/passkeys/login/complete", 400, {{"message", "bad credential " + credential.id}});
  EXPECT_EQ(describe(s.client.completePasskeyLogin("c1", credential).error()), "bad credential [redacted]");
}

TEST(AccountProfileEndpoints, ProfilePhotoSupportAndSecurity) {
  Service s;
  // Names that aren't set are sent as null, not left out, so the body always has all three keys.
  ASSERT_TRUE(s.client.updateAccountProfile({std::string("Ann")}, "at-1"));
  EXPECT_EQ(s.last()["method"], "PATCH");
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()),
            JSON({{"first_name", nullptr}, {"last_name", nullptr}, {"display_name", "Ann"}}));
  // The body starts with the PNG signature, so the case turns on the content type: "image/png+x"
  // must not pass for image/png just because it begins the same way.
  s.reply(JSON::array({{{"path", "/v1/account/profile/photo"}, {"status", 200},
                        {"body_base64", text::base64_encode(AccountClient::pngSignature + "xx")},
                        {"headers", {{"content-type", "image/png+x"}}}}}));
  EXPECT_EQ(clientErrorKind(s.client.accountProfilePhoto("at-1")), Kind::invalidServerResponse);
  EXPECT_EQ(s.last()["headers"]["accept"], "image/png");
  // The same 403 reads differently by endpoint: a message about the password for the photo,
  // Kind::forbidden for the profile.
  s.reply(JSON::array({{{"path", "/v1/account/profile/photo"}, {"status", 403}}}));
  EXPECT_EQ(describe(s.client.accountProfilePhoto("at-1").error()), "The current password could not be verified.");
  s.reply(JSON::array({{{"path", "/v1/account/profile"}, {"status", 403}}}));
  EXPECT_EQ(clientErrorKind(s.client.accountProfile("at-1")), Kind::forbidden);

  // The subject and the file name come back in the error replies below, where they must be hidden.
  const auto support = *AccountSupportRequest::make("Broken server", "It stopped.", true,
                                                    "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                                    {AccountSupportAttachment("log", "server.log", "text/plain")});
  const auto sent = s.client.submitSupportRequest(support, "at-1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->referenceID, "SR-1");
  EXPECT_TRUE(s.last()["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data; boundary=VelmoraSupport-"));
  // For 400 the client uses fixed wording. For 422 it keeps the service's message, with the
  // subject and the file name each replaced by [redacted].
  s.reply("/support/app", 400, {{"message", "server.log rejected"}});
  EXPECT_EQ(describe(s.client.submitSupportRequest(support, "at-1").error()),
            "Check the support subject, message, and attached files.");
  s.reply("/support/app", 422, {{"message", "Broken server: server.log rejected"}});
  EXPECT_EQ(describe(s.client.submitSupportRequest(support, "at-1").error()), "[redacted]: [redacted] rejected");

  // Security requests: enumerations are closed, time texts kept as sent.
  const JSON request = {{"id", "abc"}, {"kind", "email_change"}, {"status", "superseded"}, {"confirmations", JSON::array()},
                        {"can_resend", true}, {"can_cancel", true}, {"created_at", "c"}, {"updated_at", "u"},
                        {"expires_at", "not a date"}};
  s.reply("/v1/account/profile/security-requests/abc/resend", 200, {{"request", request}});
  const auto resent = s.client.resendAccountSecurityRequest("abc", "at-1");
  ASSERT_TRUE(resent);
  EXPECT_FALSE(resent->request.isPending());
  EXPECT_EQ(resent->request.expiresAt, "not a date");
  EXPECT_EQ(s.last()["body"], "");
  // The first entry is valid, yet one unknown status fails the whole list.
  JSON wrong = request;
  wrong["status"] = "archived";
  s.reply("/v1/account/profile/security-requests", 200, {{"requests", {request, wrong}}});
  EXPECT_EQ(clientErrorKind(s.client.listAccountSecurityRequests("at-1")), Kind::decodingFailed);
  s.reply("/v1/account/profile/password-change-requests", 403, {{"message", "old-pass-1234 is not new-pass-5678"}});
  EXPECT_EQ(describe(s.client.requestPasswordChange({"old-pass-1234", "new-pass-5678"}, "at-1").error()),
            "[redacted] is not [redacted]");

  // Alert channels: Webex and Teams default to unavailable.
  const JSON profile = {{"profile", {{"user", {{"id", "u1"}, {"email", "e@x.io"}}}, {"current_email_verified", true},
                                     {"security_notifications", {{"email", {{"status", "ready"}}},
                                                                 {"telegram", {{"status", "connected"}}}}}}},
                        {"pending_security_requests", JSON::array()}};
  s.reply("/v1/account/security/notification-channels", 200, profile);
  // The two flags are Webex and Teams, in that order. Webex is switched on here but still reads as
  // unavailable, because the result comes from the reply, which leaves it out, and not from the
  // request.
  const auto channels = s.signedClient.updateAccountSecurityNotificationPreferences({true, false}, "at-1");
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->profile.securityNotifications.webex.status, AccountSecurityRelayChannelStatus::unavailable);
  EXPECT_EQ(JSON::parse(s.last()["body"].get<std::string>()), JSON({{"webex_enabled", true}, {"teams_enabled", false}}));
  EXPECT_EQ(s.last()["proof"], "verified");
}

TEST(AccountLoginSecurityEndpoints, SessionsEventsAndNotificationPages) {
  Service s;
  const auto sessions = s.signedClient.listLoginSecuritySessions("at-1");
  ASSERT_TRUE(sessions);
  // The seeded session is the one at-1 belongs to, so it is marked as current.
  EXPECT_TRUE(sessions->sessions.front().current);
  // A 404 for the event list means the feature is unavailable. A 404 for a single session may only
  // mean that session is gone, so it stays a plain status error.
  s.reply(JSON::array({{{"path", "/v1/account/security/events"}, {"status", 404}}}));
  EXPECT_EQ(clientErrorKind(s.signedClient.listLoginSecurityEvents("at-1")), Kind::accountLoginSecurityUnavailable);
  s.reply(JSON::array({{{"path", "/v1/account/security/sessions/0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f"}, {"status", 404}}}));
  // Session ids are trimmed and put in lower case before they go into the path, unlike the
  // registration ids above.
  EXPECT_EQ(
      clientErrorKind(s.signedClient.revokeLoginSecuritySession(" 0B8C1F2E-6A3D-4C5B-9E7F-1A2B3C4D5E6F\n", "at-1")),
      Kind::httpStatus);
  EXPECT_EQ(s.last()["path"], "/v1/account/security/sessions/0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f");
  const std::size_t before = s.service.requests().size();
  // Tidying up goes no further than that: an id without hyphens, in braces or empty is refused
  // before anything is sent, as is a negative cursor. The unchanged request count proves it.
  for (const char* id : {"0b8c1f2e6a3d4c5b9e7f1a2b3c4d5e6f", "{0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f}", ""})
    EXPECT_EQ(clientErrorKind(s.signedClient.revokeLoginSecuritySession(id, "at-1")), Kind::invalidServerResponse)
        << id;
  EXPECT_EQ(clientErrorKind(s.signedClient.listSecurityNotificationEvents(-1, "at-1")), Kind::invalidServerResponse);
  EXPECT_EQ(s.service.requests().size(), before);
  // No cursor means no query at all, while 0 is a real cursor and is sent.
  ASSERT_TRUE(s.signedClient.listSecurityNotificationEvents(std::nullopt, "at-1"));
  EXPECT_EQ(s.last()["target"], "/v1/account/security/notification-events");
  ASSERT_TRUE(s.signedClient.listSecurityNotificationEvents(0, "at-1"));
  EXPECT_EQ(s.last()["target"], "/v1/account/security/notification-events?after_cursor=0");
  EXPECT_EQ(s.last()["proof"], "verified");
}

// An implementation of the session manager's interface with only the required operations.
class MinimalClient final : public AccountAuthenticatingClient {
 public:
  const std::string& normalizedServerURL() const override { return url_; }
  AccountResult<AccountRegistrationAcceptedResponse> registerAccount(const AccountRegisterRequest&,
                                                                     std::stop_token) const override {
    return AccountRegistrationAcceptedResponse{};
  }
  AccountResult<AccountAuthResponse> login(const AccountLoginRequest&, std::stop_token) const override {
    // Differs from the invalidServerResponse that the interface's defaults return, so a test can
    // tell which of the two answered.
    return std::unexpected(AccountClientError(Kind::unauthorized));
  }
  using AccountAuthenticatingClient::logout;
  // Overriding one overload hides the others, hence the using line above. The access token is
  // returned as the message so the test can see that the call got here.
  AccountResult<AccountLogoutResponse> logout(std::string_view accessToken, std::stop_token) const override {
    return AccountLogoutResponse{true, std::string(accessToken)};
  }
  AccountResult<AccountMeResponse> me(std::string_view, std::stop_token) const override {
    return std::unexpected(AccountClientError(Kind::unauthorized));
  }

 private:
  // Kept as a member because normalizedServerURL() returns a reference to it.
  std::string url_ = "https://accounts.example";
};

TEST(AccountAuthenticatingClient, DefaultsOfAPartialImplementation) {
  const MinimalClient client;
  // Default arguments come from the static type, so calls that leave out the stop token go through
  // the interface.
  const AccountAuthenticatingClient& view = client;
  EXPECT_EQ(clientErrorKind(view.refresh("rt")), Kind::invalidServerResponse);
  EXPECT_EQ(clientErrorKind(view.pendingLoginStatus("p", "s")), Kind::invalidServerResponse);
  // The overload with a refresh token isn't overridden; its default passes only the access token
  // on to the simpler logout, which returns "at" as the message.
  EXPECT_EQ(view.logout("at", std::string("rt"))->message, "at");
  EXPECT_EQ(clientErrorKind(view.legalDocuments(std::string("tag"))), Kind::invalidServerResponse);
}

}  // namespace
}  // namespace velmora::mac
