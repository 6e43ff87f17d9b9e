// The account service client's foundation: the server URL and endpoint URLs, the transport over
// real TLS against the fake account service (trust, redirects, cookies, bounded bodies, time-outs,
// cancellation), the mapping of failed replies to errors, redaction, and the device-proof step
// with a signer of the test's own that the service verifies.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_client/account_client.hpp"
#include "account_client/account_redaction.hpp"
#include "support/account_service.hpp"
#include "text/base64url.hpp"

namespace velmora::mac {
namespace {

using testing::FakeAccountService;
using testing::SoftwareDeviceProofSource;
using Kind = AccountClientError::Kind;
using JSON = nlohmann::json;

using testing::clientErrorKind;

// Turns a result into text for failure messages and comparisons. A success gives a marker in
// parentheses, so an unexpected success reads clearly where an error text was expected.
template <class T>
std::string textOf(const AccountResult<T>& result) {
  return result ? std::string("(success)") : describe(result.error());
}

// JSON::array keeps the outer level an array with one user object, whatever the library would make
// of the nested braces alone.
const JSON kUsers = JSON::array({{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}}});

// The service, trusted through its CA, and a client of it.
struct Connected {
  // The default script already holds a session, so tests can call with the token "at-1" without
  // signing in first.
  explicit Connected(JSON script = {{"users", kUsers}, {"sessions", {{{"access_token", "at-1"}, {"user", "u1"}}}}})
      : service(script) {}
  // The order of these members matters, because they are initialised from top to bottom: the
  // service must exist before its CA file can be named, and SSL_CERT_FILE must point to that file
  // before the transport is made.
  FakeAccountService service;
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<AccountHTTPTransport> transport = std::make_shared<RedirectRejectingAccountHTTPTransport>();
  // Each call makes a new client over the one shared transport, so a test can switch between
  // clients with and without a proof source while the connection setup stays the same.
  AccountClient client(std::shared_ptr<AccountDeviceRequestProofProviding> provider = nullptr) const {
    return *AccountClient::make(service.origin(), transport, std::move(provider));
  }
  // Sends a script with a single overriding route. The users and sessions are repeated so that
  // "at-1" stays a known token. It names no device keys, unlike the script that Signed sets up.
  void route(JSON route) {
    JSON script = {{"users", kUsers}, {"sessions", {{{"access_token", "at-1"}, {"user", "u1"}}}}};
    script["routes"] = JSON::array({std::move(route)});
    service.setScript(script);
  }
};

TEST(AccountClient, EndpointURLsStayBelowTheOrigin) {
  // The origin is normalised when the client is made: the host becomes lower case and the trailing
  // slash goes.
  const auto client = *AccountClient::make("https://Accounts.Example.com/", std::make_shared<RedirectRejectingAccountHTTPTransport>());
  EXPECT_EQ(client.normalizedServerURL(), "https://accounts.example.com");
  // A leading slash is optional and a trailing one is dropped, so the three spellings give one
  // URL.
  for (const char* path : {"/v1/auth/logout", "v1/auth/logout", "/v1/auth/logout/"})
    EXPECT_EQ(client.endpointURL(path), "https://accounts.example.com/v1/auth/logout") << path;
  // The space, "?" and "#" are percent-encoded, so text inside a path cannot begin a query or a
  // fragment.
  EXPECT_EQ(client.endpointURL("/v1/auth/passkeys/a b?c#d"), "https://accounts.example.com/v1/auth/passkeys/a%20b%3Fc%23d");
  // A query item without a value is written as its bare name, with no equals sign.
  EXPECT_EQ(client.endpointURL("/v1/x", {{"after_cursor", "0"}, {"flag", std::nullopt}}),
            "https://accounts.example.com/v1/x?after_cursor=0&flag");
  // Plain http is refused while the client is being made, before any request could go out.
  EXPECT_EQ(AccountClient::make("http://accounts.example.com").error().kind(), Kind::insecureServerURL);
  EXPECT_EQ(AccountClient::make(" ").error().errorDescription(), "Account server URL is required.");
}

TEST(AccountClient, ThePoolKeepsFourOriginsMostRecentlyUsedLast) {
  auto& pool = AccountHTTPTransportPool::shared();
  // Holding the first four transports keeps them alive after eviction, so a newly made one cannot
  // reuse an old address and pass for the same object in the last check.
  std::vector<std::shared_ptr<RedirectRejectingAccountHTTPTransport>> first;
  // Four new origins fill the pool, which pushes out whatever other tests left in this shared
  // instance.
  for (int i = 0; i < 4; ++i) first.push_back(pool.transport("https://pool-" + std::to_string(i) + ".example"));
  // Asking again moves pool-1 to the end, which makes the order 0, 2, 3, 1. The fifth origin then
  // removes pool-0; if use did not count, the order would look the same to this step but pool-1
  // would be next in line.
  EXPECT_EQ(pool.transport("https://pool-1.example"), first[1]);  // now the most recent
  pool.transport("https://pool-4.example");                        // evicts pool-0, not pool-1
  EXPECT_EQ(pool.transport("https://pool-1.example"), first[1]);
  // The evicted origin gets a new transport, which shows that the limit is four and that the
  // oldest entry went first.
  EXPECT_NE(pool.transport("https://pool-0.example"), first[0]);
}

TEST(AccountClientTransport, TrustsOnlyTheConfiguredAuthority) {
  Connected connected;
  const auto me = connected.client().me("at-1");
  ASSERT_TRUE(me) << textOf(me);
  EXPECT_EQ(me->user.email, "ann@example.com");
  // A transport made without the service's CA meets a certificate it does not trust.
  testing::ScopedEnv untrusted("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  // This client needs a transport of its own, made while the second SSL_CERT_FILE setting is in
  // force; the one in Connected was made under the service's CA.
  const auto stranger = *AccountClient::make(connected.service.origin(),
                                             std::make_shared<RedirectRejectingAccountHTTPTransport>());
  const auto refused = stranger.me("at-1");
  // A certificate failure is reported as a failed request and not as an unavailable network, so it
  // cannot be mistaken for being offline.
  EXPECT_EQ(clientErrorKind(refused), Kind::requestFailed);
  EXPECT_EQ(textOf(refused), "Account request failed.");
}

TEST(AccountClientTransport, NeverFollowsRedirectsOrReturnsCookies) {
  Connected connected;
  // A second running service is the redirect's target, so its request log can show whether the
  // redirect was followed.
  FakeAccountService elsewhere;
  // The route applies once, so the second call below gets the service's normal reply. By then the
  // transport has seen a cookie that it could send back.
  connected.route({{"path", "/v1/auth/me"},
                   {"status", 302},
                   {"times", 1},
                   {"headers", {{"location", elsewhere.origin() + "/v1/auth/me"}, {"set-cookie", "sid=abc; Path=/"}}}});
  const auto redirected = connected.client().me("at-1");
  EXPECT_EQ(clientErrorKind(redirected), Kind::httpStatus);
  // The redirect reaches the caller as an ordinary failed status, with its number kept.
  EXPECT_EQ(std::get<AccountClientError>(redirected.error()).status(), 302);
  EXPECT_TRUE(elsewhere.requests().empty());
  ASSERT_TRUE(connected.client().me("at-1"));
  for (const JSON& request : connected.service.requests()) EXPECT_FALSE(request["headers"].contains("cookie"));
}

TEST(AccountClientTransport, BoundsBodiesAndTimesOut) {
  Connected connected;
  // One byte over the default limit is enough to turn a reply with status 200 into an invalid one.
  connected.route({{"path", "/v1/auth/me"}, {"status", 200}, {"body_bytes", AccountHTTPRequest::defaultResponseBodyLimit + 1}});
  EXPECT_EQ(clientErrorKind(connected.client().me("at-1")), Kind::invalidServerResponse);

  // The PNG signature is 8 bytes long, so filling up with the maximum less 8 gives a photo of
  // exactly the largest size allowed.
  const std::string png = AccountClient::pngSignature + std::string(AccountClient::maximumPhotoBytes - 8, 'p');
  // The content type is matched without regard to case, surrounding spaces or parameters, so "
  // Image/PNG ; q=1" still counts as a PNG.
  connected.route({{"path", "/v1/account/profile/photo"},
                   {"status", 200},
                   {"body_base64", text::base64_encode(png)},
                   {"headers", {{"content-type", " Image/PNG ; q=1"}}}});
  EXPECT_EQ(connected.client().accountProfilePhoto("at-1").value().size(), AccountClient::maximumPhotoBytes);
  // The same photo with one more byte is refused, which places the limit exactly at
  // maximumPhotoBytes.
  connected.route({{"path", "/v1/account/profile/photo"}, {"status", 200}, {"body_base64", text::base64_encode(png + "p")},
                   {"headers", {{"content-type", "image/png"}}}});
  EXPECT_EQ(clientErrorKind(connected.client().accountProfilePhoto("at-1")), Kind::invalidServerResponse);

  // A slow reply past the request's time-out, a port nobody listens on: the network is unavailable.
  connected.route({{"path", "/v1/auth/me"}, {"status", 200}, {"delay_ms", 3000}, {"body", "{}"}});
  // The request is built by hand because me offers no way to set a time-out here; performRaw then
  // sends it as it stands.
  AccountHTTPRequest slow = connected.client().authorizedRequest("GET", "/v1/auth/me", "at-1");
  slow.timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(clientErrorKind(connected.client().performRaw(slow, {}, false, {})), Kind::networkUnavailable);
  // The reply is held back for 3 seconds and the time-out is 300 milliseconds, so ending within 2
  // seconds shows that the time-out, not the reply, ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A refused connection must give the same kind of error as a time-out.
  const auto closed = *AccountClient::make("https://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
                                           connected.transport);
  EXPECT_EQ(clientErrorKind(closed.me("at-1")), Kind::networkUnavailable);
}

TEST(AccountClientTransport, CancellingTheCallerEndsTheRequestAsACancellation) {
  Connected connected;
  connected.route({{"path", "/v1/auth/me"}, {"status", 200}, {"delay_ms", 5000}, {"body", "{}"}});
  std::stop_source stop;
  // The stop comes from a second thread after 200 milliseconds, while the call below is blocked
  // waiting for a reply that is held back for 5 seconds.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = connected.client().me("at-1", stop.get_token());
  // The thread is joined before the first ASSERT, because a failing ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // A cancellation is its own alternative in the error type and not an AccountClientError, so
  // callers can tell a withdrawn request from a failed one.
  EXPECT_TRUE(std::holds_alternative<CancellationError>(cancelled.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(AccountClientErrors, FailedRepliesMapByTheFirstMatchingRule) {
  using AccountClientErrors::httpError;
  // Makes an error body with a message and, unless it is empty, a code. Leaving the code out lets
  // a row test the rules that read only the message.
  const auto body = [](std::string code, std::string message) {
    JSON out = {{"message", message}};
    if (!code.empty()) out["code"] = code;
    return out.dump();
  };
  struct Case {
    int status;
    std::optional<std::string> path;
    std::string body;
    // These two flags go straight to httpError. The same status and path can give a different
    // error with them: a 401 on login is "Incorrect password." with form set and "Sign in again."
    // without it.
    bool passkey, form;
    Kind kind;
    std::string text;
  };
  const std::string login = "/v1/auth/login";
  // Status, path, code, message and flags all take part, so changing the order of the rules can
  // change a row. A 400 with a code but no message is not read as a coded error: its raw body
  // becomes the text. A 401 on login ignores the message about too many attempts, while the same
  // message on pending-logins/status is honoured, whatever its case. A 503 means an unavailable
  // network only where no rule for passkeys, mail or support comes first.
  const std::vector<Case> cases{
      {400, "/v1/auth/register", body("legal_acknowledgement_required", "x"), false, true,
       Kind::legalAcknowledgementRequired, "Agree to the Terms of Use and acknowledge the Privacy Policy."},
      {409, "/v1/account/legal/acknowledgements", body("legal_acknowledgement_required", "Review them"), false, false,
       Kind::httpStatus, "Review them"},
      {409, "/v1/x", body("  legal_documents_changed ", ""), false, false, Kind::legalDocumentsChanged,
       "The Terms of Use or Privacy Policy changed. Review the current documents and try again."},
      {400, "/v1/x", R"({"code":"legal_acknowledgement_required"})", false, false, Kind::httpStatus,
       R"({"code":"legal_acknowledgement_required"})"},
      {400, "/support/app", body("", "bad"), false, false, Kind::httpStatus,
       "Check the support subject, message, and attached files."},
      {401, login, body("", "too many login attempts"), false, true, Kind::httpStatus, "Incorrect password."},
      {401, login, body("", "x"), false, false, Kind::unauthorized, "Sign in again."},
      {401, "/v1/auth/passkeys", body("", "x"), true, false, Kind::httpStatus,
       "Passkey could not verify this account. Use your password."},
      {401, "/v1/auth/pending-logins/status", body("", "  User Not FOUND "), false, true, Kind::httpStatus,
       "Incorrect password."},
      {401, "/v1/auth/pending-logins/status", body("", "TOO MANY LOGIN ATTEMPTS"), false, true, Kind::httpStatus,
       "Too many login attempts. Try again later."},
      {401, "/v1/auth/register", "", false, true, Kind::httpStatus, "Registration request was rejected."},
      {403, login, body("account_not_activated", "x"), false, true, Kind::accountNotActivated,
       "Your account is not activated. Use the activation link sent to your email or resend it."},
      {403, login, body("other", "x"), false, true, Kind::httpStatus, "Sign-in request was rejected."},
      {403, "/v1/account/devices/register", body("device_enrollment_required", "x"), false, false,
       Kind::deviceEnrollmentRequired, "This Mac needs fresh device authorization."},
      {403, "/v1/account/profile/password-change-requests", "", false, false, Kind::httpStatus,
       "The current password could not be verified."},
      {403, "/v1/account/profile/password-change-requests", body("", "Wrong password"), false, false, Kind::httpStatus,
       "Wrong password"},
      {403, "/v1/account/devices", "", false, false, Kind::forbidden,
       "This account is not allowed to perform that action."},
      {409, "/v1/account/devices/register", body("device_identity_account_conflict", "x"), false, false,
       Kind::deviceIdentityAccountConflict, "This Mac is currently registered to another account."},
      {409, "/v1/auth/register", body("email_already_registered", "x"), false, true, Kind::emailAlreadyRegistered,
       "If this email can be registered, an activation link will be sent."},
      {429, "/v1/auth/activation/resend", body("", "too many login attempts"), false, true, Kind::httpStatus,
       "Wait before requesting another activation email."},
      {429, "/v1/auth/register", "", false, true, Kind::httpStatus, "Too many registration attempts. Try again later."},
      {429, "/support/app", "", false, false, Kind::httpStatus, "Too many support requests. Wait a moment and try again."},
      {413, "/support/app", "", false, false, Kind::httpStatus, "Attached files must be 50 MiB or smaller in total."},
      {415, "/support/app", "", false, false, Kind::httpStatus, "One or more attached files could not be accepted."},
      {500, "/support/app", "", false, false, Kind::httpStatus, "Support request could not be sent."},
      {502, "/v1/x", body("", "x"), false, false, Kind::networkUnavailable, "Account server is unavailable."},
      {504, "/v1/x", "", false, false, Kind::networkUnavailable, "Account server is unavailable."},
      {503, "/v1/auth/passkeys", "", true, false, Kind::passkeysNotConfigured, "Passkeys are not configured on this server."},
      {503, "/v1/auth/activation/resend", "", false, true, Kind::httpStatus,
       "Activation email is temporarily unavailable. Try again later."},
      {503, "/v1/auth/password-recovery-requests", "", false, false, Kind::httpStatus,
       "Security email delivery is temporarily unavailable."},
      {503, "/support/app", "", false, false, Kind::httpStatus, "Support mail service is temporarily unavailable."},
      {503, "/v1/x", "", false, false, Kind::networkUnavailable, "Account server is unavailable."},
      {500, "/v1/x", "<!DOCTYPE HTML><html><body>oops</body></html>", false, false, Kind::httpStatus,
       "Account server returned an HTML error page."},
      {418, std::nullopt, "", false, false, Kind::httpStatus, "Account request failed with HTTP 418."},
  };
  for (const auto& c : cases) {
    // The whole error is made from the values in the row, without a server, so each row tests the
    // mapping alone.
    const auto error = httpError(c.status, c.path, c.body, {}, c.passkey, c.form);
    EXPECT_EQ(error.kind(), c.kind) << c.status << " " << c.path.value_or("-");
    EXPECT_EQ(error.errorDescription(), c.text) << c.status << " " << c.path.value_or("-");
  }
  // A cancelled request and a rejected certificate are not signs of a missing network, so they
  // must not be handled like being offline.
  EXPECT_FALSE(AccountClientErrors::isNetworkUnavailable(AccountURLErrorCode::cancelled));
  EXPECT_FALSE(AccountClientErrors::isNetworkUnavailable(AccountURLErrorCode::serverCertificateUntrusted));
  EXPECT_EQ(AccountClientError::sourceFileSizeMismatch(10, 12).errorDescription(),
            "Clone transfer ciphertext size did not match metadata (expected 10 bytes, found 12).");
}

TEST(AccountRedaction, RemovesSecretsPatternsAndLength) {
  using AccountRedaction::redactedMessage;
  using AccountRedaction::redactedSupportMessage;
  // A three-character secret is left alone in ordinary messages, since so short a text may occur
  // by chance, but support messages remove it as well.
  EXPECT_EQ(redactedMessage("pin abc here", {"abc"}), "pin abc here");
  EXPECT_EQ(redactedSupportMessage("pin abc here", {"abc"}), "pin [redacted] here");
  // Longer secrets must be replaced first. If "abcd" went first, the result would be
  // "[redacted]ef", with the end of the longer secret still readable.
  EXPECT_EQ(redactedMessage("abcdef", {"abcd", "abcdef"}), "[redacted]");
  // Secrets are trimmed before the search, so "  sekret99 " is found although the message has
  // other spacing.
  EXPECT_EQ(redactedMessage("token sekret99 here", {"  sekret99 "}), "token [redacted] here");
  // The match respects case, and a secret made only of spaces is ignored rather than matched
  // against the spaces in the message.
  EXPECT_EQ(redactedMessage("token SEKRET99", {"sekret99", "   "}), "token SEKRET99");
  // Here no secret is passed in: the token is recognised by its place in the header.
  EXPECT_EQ(redactedMessage("Authorization: Bearer abc.def-ghi", {}), "Authorization: Bearer [redacted]");
  EXPECT_EQ(redactedMessage("bearer abc", {}), "bearer abc");
  // A JSON message comes back compact with sorted keys (the passkey scrub re-writes it).
  EXPECT_EQ(redactedMessage(R"({"Current_Password": "p", "ACCESS_TOKEN": "t"})", {}),
            R"({"ACCESS_TOKEN":"t","current_password":"[redacted]"})");
  // Home folders are hidden in all three forms, while a system path such as /usr/bin stays
  // readable. The bracket before it is kept too.
  EXPECT_EQ(redactedMessage("see /Users/ann/notes.txt and ~/x and /home/ann/y (/usr/bin/z)", {}),
            "see [redacted-path] and [redacted-path] and [redacted-path] (/usr/bin/z)");
  // A connection string is replaced whole, including the part after the semicolon, where a
  // password may stand.
  EXPECT_EQ(redactedMessage("go to https://evil.example/x?y or jdbc:sqlserver://db;pw=1", {}),
            "go to [redacted-url] or [redacted-connection]");
  EXPECT_EQ(redactedMessage("", {}), "");
  // Exactly 240 characters pass unchanged; from 241 on, the text is cut to 240 and three dots are
  // added, so the longest result has 243.
  EXPECT_EQ(redactedMessage(std::string(240, 'm'), {}), std::string(240, 'm'));
  EXPECT_EQ(redactedMessage(std::string(241, 'm'), {}), std::string(240, 'm') + "...");
}

// Device proofs: signed by the test's own key, verified by the service.
struct Signed : Connected {
  std::shared_ptr<SoftwareDeviceProofSource> signer = std::make_shared<SoftwareDeviceProofSource>();
  // The base part has already started the service with the default script. By the time this body
  // runs the signer exists too, so the script can be replaced by one that also holds the signer's
  // keys, against which the service checks the proofs.
  Signed() {
    service.setScript({{"users", kUsers},
                       {"sessions", {{{"access_token", "at-1"}, {"user", "u1"}}}},
                       {"device_keys", signer->deviceKeys()}});
  }
  // Needs at least one recorded request. It shows the latest one as the service received it, along
  // with the service's verdict on the proof.
  JSON lastRequest() const { return service.requests().back(); }
};

TEST(AccountDeviceProofs, SignedPathsCarryAProofTheServiceVerifies) {
  Signed s;
  ASSERT_TRUE(s.client(s.signer).listLoginSecuritySessions("at-1"));
  EXPECT_EQ(s.lastRequest()["proof"], "verified");
  EXPECT_EQ(s.lastRequest()["headers"]["x-velmora-device-id"], s.signer->deviceID());
  // A query is signed with the path; a bare "?" too.
  for (const std::string query : {"?a=1", "?"}) {
    // The request comes from a client without a source and is sent by one that has a source, so
    // the proof is added on sending and covers the URL as changed in between.
    AccountHTTPRequest request = s.client().authorizedRequest("GET", "/v1/account/security/sessions", "at-1");
    request.url += query;
    ASSERT_TRUE(s.client(s.signer).performRaw(request, {}, false, {}));
    // The target must arrive with its query intact. Even a bare "?" has to survive, because
    // dropping it on one side would make the signed text differ from the text received.
    EXPECT_EQ(s.lastRequest()["target"], "/v1/account/security/sessions" + query);
    EXPECT_EQ(s.lastRequest()["proof"], "verified") << query;
  }
  // A body is covered by its digest.
  ASSERT_TRUE(s.client(s.signer).revokeAllLoginSecuritySessions(false, "at-1").error() ==
              AccountCallError(AccountClientError::httpStatus(404, "Not found.")));
  // The reply was a 404, yet the proof was verified: the service's verdict on the proof is
  // separate from the result of the call.
  EXPECT_EQ(s.lastRequest()["proof"], "verified");

  // Without a source nothing is sent; a refused proof is no proof either.
  const std::size_t sent = s.service.requests().size();
  EXPECT_EQ(clientErrorKind(s.client().listLoginSecuritySessions("at-1")), Kind::deviceProofUnavailable);
  s.signer->refuse = true;
  EXPECT_EQ(clientErrorKind(s.client(s.signer).listLoginSecuritySessions("at-1")), Kind::deviceProofUnavailable);
  // The count has not moved, so both failures happened before anything went to the service.
  EXPECT_EQ(s.service.requests().size(), sent);
  // Sign-in paths take none, with or without a source.
  ASSERT_TRUE(s.client(s.signer).me("at-1"));
  EXPECT_FALSE(s.lastRequest()["headers"].contains("x-velmora-device-id"));
}

TEST(AccountDeviceProofs, OnlyWellFormedRequestsAreSigned) {
  Signed s;
  const auto client = s.client(s.signer);
  // Compared again further down, to show that none of the refused requests in between reached the
  // service.
  const std::size_t before = s.service.requests().size();
  // Lower case, two letters, eleven letters and a hyphen each break the form a method must have to
  // be signed.
  for (const char* method : {"get", "GE", "PROPFINDING", "GET-X"}) {
    AccountHTTPRequest request = client.authorizedRequest(method, "/v1/account/devices", "at-1");
    EXPECT_EQ(clientErrorKind(client.performRaw(request, {}, false, {})), Kind::deviceProofUnavailable) << method;
  }
  // The device being registered is the device that signs; a rotation is for the signing device.
  AccountHTTPRequest registration = client.request("POST", "/v1/account/devices/register");
  // The body names a device other than the signer, so the request is refused although its path
  // takes a proof.
  registration.body = R"({"device_id":"00000000-0000-4000-8000-000000000000"})";
  EXPECT_EQ(clientErrorKind(client.performRaw(registration, {}, false, {})), Kind::deviceProofUnavailable);
  // The device named in the rotation path is not the signer either; here the mismatch is found in
  // the path rather than the body.
  AccountHTTPRequest rotation =
      client.request("POST", "/v1/account/devices/00000000-0000-4000-8000-000000000000/request-signing-key-rotation");
  EXPECT_EQ(clientErrorKind(client.performRaw(rotation, {}, false, {})), Kind::deviceProofUnavailable);
  // A foreign origin is never signed.
  AccountHTTPRequest foreign = client.request("GET", "/v1/account/devices");
  // The path would take a proof and only the origin is changed, so the refusal comes from the
  // origin.
  foreign.url = "https://127.0.0.2:1/v1/account/devices";
  EXPECT_EQ(clientErrorKind(client.performRaw(foreign, {}, false, {})), Kind::deviceProofUnavailable);
  // This entry point is for signed paths only. A sign-in path, which other calls send without a
  // proof, is an error here.
  EXPECT_EQ(clientErrorKind(client.dataForDeviceAuthenticatedRequest(client.request("POST", "/v1/auth/login"))),
            Kind::deviceProofUnavailable);
  EXPECT_EQ(s.service.requests().size(), before);
  // A caller's request on a signed path is signed and its reply returned whatever its status.
  const auto relayed = client.dataForDeviceAuthenticatedRequest(client.request("POST", "/v1/telegram/sessions"));
  ASSERT_TRUE(relayed);
  // The 401 arrives as a normal reply inside a successful result. Unlike the other calls, this one
  // leaves the judgement of the status to its caller.
  EXPECT_EQ(relayed->response.status, 401);  // no relay token
  EXPECT_EQ(s.lastRequest()["proof"], "verified");
}

TEST(AccountDeviceProofs, WhichPathsTakeAProof) {
  const std::string binding = "/v1/telegram/bindings/";
  const std::string action = "/v1/telegram/actions/";
  // Devices and security match by prefix. A binding takes a proof by its id alone or with
  // relay-token, and an action needs complete or progress after its id, apart from the fixed path
  // actions/next.
  for (const std::string& path :
       {std::string("/v1/account/devices"), std::string("/v1/account/devices/x"), std::string("/v1/account/security/s"),
        std::string("/v1/auth/registration-continuations/status"), std::string("/v1/telegram/actions/next"),
        binding + "b1", binding + "b1/relay-token", action + "a1/complete", action + "a1/progress",
        std::string("/v1/events/telegram")})
    EXPECT_TRUE(AccountClient::requiresDeviceProof(path)) << path;
  // Near misses of those shapes: an empty binding id, a trailing slash, an unknown last part, and
  // an action id with nothing after it.
  for (const std::string& path : {std::string("/v1/auth/login"), binding, binding + "b1/", binding + "b1/other",
                                  action + "a1", std::string("/v1/account/profile")})
    EXPECT_FALSE(AccountClient::requiresDeviceProof(path)) << path;
  // The id is taken from between the fixed parts of the path, so it can be compared with the
  // device that signs.
  EXPECT_EQ(AccountClient::requestSigningKeyRotationDeviceID(
                "/v1/account/devices/0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f/request-signing-key-rotation"),
            "0b8c1f2e-6a3d-4c5b-9e7f-1a2b3c4d5e6f");
  // An upper-case id, an empty one and a missing one all give no value, so a rotation path must
  // hold the lower-case form.
  for (const char* path : {"/v1/account/devices/0B8C1F2E-6A3D-4C5B-9E7F-1A2B3C4D5E6F/request-signing-key-rotation",
                           "/v1/account/devices//request-signing-key-rotation",
                           "/v1/account/devices/request-signing-key-rotation"})
    EXPECT_EQ(AccountClient::requestSigningKeyRotationDeviceID(path), std::nullopt) << path;
}

TEST(AccountDeviceProofs, PasswordRecoveryTakesOneOptionallyAndRetriesOnceWithout) {
  Signed s;
  const AccountPasswordRecoveryRequest recovery{"ann@example.com"};
  // Recovery must work on a device that has no signing key, so a missing source is no error here,
  // unlike on the signed paths.
  ASSERT_TRUE(s.client().requestPasswordRecovery(recovery));
  EXPECT_EQ(s.lastRequest()["proof"], "none");
  EXPECT_FALSE(s.lastRequest()["headers"].contains("x-velmora-device-id"));
  ASSERT_TRUE(s.client(s.signer).requestPasswordRecovery(recovery));
  EXPECT_TRUE(s.lastRequest()["headers"].contains("x-velmora-device-signature"));

  // Only the first attempt is refused, which lets the repeat go through to the normal reply.
  s.route({{"path", "/v1/auth/password-recovery-requests"}, {"status", 401}, {"times", 1}});
  const std::size_t before = s.service.requests().size();
  ASSERT_TRUE(s.client(s.signer).requestPasswordRecovery(recovery));
  const auto requests = s.service.requests();
  // One call by the caller produces two requests: the first with a proof, and after its 401 a
  // second without.
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_TRUE(requests[before]["headers"].contains("x-velmora-device-id"));
  EXPECT_FALSE(requests[before + 1]["headers"].contains("x-velmora-device-id"));
  // The repeat carries the same body, so dropping the proof headers does not change what is being
  // asked for.
  EXPECT_EQ(requests[before]["body"], requests[before + 1]["body"]);
  // Without a source a 401 is final; a repeat's 401 is final too.
  s.route({{"path", "/v1/auth/password-recovery-requests"}, {"status", 401}});
  EXPECT_EQ(clientErrorKind(s.client().requestPasswordRecovery(recovery)), Kind::unauthorized);
  // Counted after the call without a source, so that the difference below belongs to the signed
  // call alone.
  const std::size_t once = s.service.requests().size();
  EXPECT_EQ(clientErrorKind(s.client(s.signer).requestPasswordRecovery(recovery)), Kind::unauthorized);
  // With every reply a 401, the signed call stops after two requests: the repeat has no proof left
  // to drop, so the retry cannot loop.
  EXPECT_EQ(s.service.requests().size(), once + 2);
}

}  // namespace
}  // namespace velmora::mac
