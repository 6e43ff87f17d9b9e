// The passkey coordinator over a software authenticator of ours that makes real ES256 assertions
// (OpenSSL), on the manual main actor: the assertion's bytes reach the account record intact and
// verify with the credential's public key; the relying party and option checks; one request at a
// time; cancels and the task's end resume the caller once; the platform's error codes; and the
// coordinator without an authenticator, as on this system, answers `unsupported`.

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "store/account/passkey_authorization_coordinator.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {
namespace {

using Platform = PasskeyPlatformAuthenticator;
// Its host equals the relying party id used below. It serves as the coordinator's own origin, as
// the default origin of a login and as the origin in the client data.
const std::string kOrigin = "https://accounts.example.test";

// Returns the 32 raw digest bytes, not hex. The length is passed explicitly because a digest may
// contain NUL bytes, at which a C string would end.
std::string sha256(const std::string& bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// An authenticator holding one P-256 key; it answers at once, later when told to, or with an error.
class SoftwareAuthenticator final : public Platform {
 public:
  // Each instance makes its own key and owns it until the destructor frees it, so a signature
  // verifies only with the authenticator that made it.
  SoftwareAuthenticator() : key_(EVP_EC_gen("P-256")) {}
  ~SoftwareAuthenticator() override { EVP_PKEY_free(key_); }

  // Counts and records the request before answering, so tests can inspect it even while it is
  // held. Without `holds` the callback runs before this method returns, which means the
  // coordinator also has to cope with an answer that arrives during the call.
  void perform(Request request, std::function<void(Answer)> done) override {
    ++requests;
    last = request;
    if (holds) {
      held = std::move(done);
      return;
    }
    done(answer(request));
  }
  // Only counts. The held callback stays callable after a cancel, which lets a test deliver an
  // answer that comes too late.
  void cancel() override { ++cancels; }

  // A set `error` wins over both kinds of request. Otherwise the kind of request decides between a
  // signed assertion and a registration.
  Answer answer(const Request& request) const {
    if (error) return *error;
    if (const auto* a = std::get_if<AssertionRequest>(&request)) {
      // Authenticator data: the relying party's hash, flags (user present and verified), a counter.
      const std::string authenticatorData = sha256(a->relyingPartyID) + std::string("\x05\x00\x00\x00\x01", 5);
      // The challenge goes in as base64url text, as WebAuthn client data has it. These exact bytes
      // are hashed for the signature, so even a change of spacing on the way would break
      // verification.
      const std::string clientData = R"({"type":"webauthn.get","challenge":")" +
                                     AccountPasskeyBase64URL::encode(a->challenge) + R"(","origin":")" + kOrigin + "\"}";
      // WebAuthn signs the authenticator data followed by the SHA-256 of the client data; the test
      // rebuilds this same message from the finished record.
      return Assertion{credentialID, authenticatorData, clientData, sign(authenticatorData + sha256(clientData)),
                       userID};
    }
    const auto& r = std::get<RegistrationRequest>(request);
    return Registration{credentialID, attestation, R"({"type":"webauthn.create","user":")" + r.userName + "\"}"};
  }
  // Signs with ECDSA over SHA-256 in two passes: the first, without an output buffer, reports the
  // largest possible size, and the second writes the signature and its true length.
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t length = 0;
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    // A DER-encoded ECDSA signature varies in length, so the buffer is cut to what was written.
    // Leftover zero bytes would otherwise be sent along as part of the signature.
    signature.resize(length);
    return signature;
  }
  // Checks with the public half of the same key. EVP_DigestVerify returns 1 for a match and zero
  // or a negative number otherwise, so only 1 counts as true; a plain truth test would accept
  // negative errors.
  bool verifies(const std::string& message, const std::string& signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return ok == 1;
  }

  // The NUL and the 0xff byte show that the id is carried as binary: text handling would cut it at
  // "cred" or reject it. `loginOptions` allows these same six bytes.
  std::string credentialID = std::string("cred\x00\xff", 6);
  std::string userID = "user-1";
  // The literal is split because a hex escape takes in every hex digit that follows: "\x63fmt"
  // would read the "f" as part of the number. The length is two bytes plus "fmt".
  std::optional<std::string> attestation = std::string("\xa3\x63" "fmt", 5);
  std::optional<Error> error;
  bool holds = false;
  // The callback of the latest held request; a new held request replaces it.
  std::function<void(Answer)> held;
  // Stored before any answer, so it also shows what was asked when the answer is an error or still
  // to come.
  std::optional<Request> last;
  int requests = 0;
  int cancels = 0;

 private:
  EVP_PKEY* key_;
};

class Window final : public PasskeyPresentationAnchor {
 public:
  bool visible = true;
  bool isVisible() const override { return visible; }
};

AccountPasskeyJSONValue str(const std::string& s) { return AccountPasskeyJSONValue::string(s); }

// Without a credential the options still carry "allowCredentials", but as an empty array, so the
// refusal tested below concerns an empty list and not a missing field.
AccountPasskeyLoginOptionsResponse loginOptions(const std::string& rpID, bool withCredential = true) {
  AccountPasskeyJSONValue::Array allowed;
  if (withCredential)
    allowed.push_back(AccountPasskeyJSONValue::object(
        {{"id", str(AccountPasskeyBase64URL::encode(std::string("cred\x00\xff", 6)))}, {"type", str("public-key")}}));
  return {"c1",
          AccountPasskeyJSONValue::object({{"rpId", str(rpID)},
                                           {"challenge", str(AccountPasskeyBase64URL::encode("challenge-bytes"))},
                                           {"allowCredentials", AccountPasskeyJSONValue::array(std::move(allowed))},
                                           {"userVerification", str("required")}}),
          std::nullopt,
          "2026-12-30T00:05:00Z"};
}

// The user id and the challenge are base64url text, as in the login options, while the name is
// plain and should reach the platform unchanged.
AccountPasskeyRegistrationOptionsResponse registrationOptions() {
  return {"c2",
          AccountPasskeyJSONValue::object(
              {{"rp", AccountPasskeyJSONValue::object({{"id", str("accounts.example.test")}})},
               {"user", AccountPasskeyJSONValue::object({{"name", str("ann@example.com")},
                                                         {"id", str(AccountPasskeyBase64URL::encode("u1"))}})},
               {"challenge", str(AccountPasskeyBase64URL::encode("reg-challenge"))}}),
          "2026-12-30T00:05:00Z"};
}

class Coordinator : public ::testing::Test {
 protected:
  using LoginResult = PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>;
  // Starts a login and runs the actor until nothing is left to do. The outer optional stays empty
  // while the caller is still waiting; once filled, it holds either a credential or an error.
  // Tests therefore check `*result` before `**result`.
  std::shared_ptr<std::optional<LoginResult>> login(AccountPasskeyLoginOptionsResponse options,
                                                    PasskeySignInInteraction interaction, TaskHandle* handle = nullptr,
                                                    std::string origin = kOrigin) {
    // Shared with the task, because a held request leaves the task waiting after this method has
    // returned and it still writes its result here.
    auto out = std::make_shared<std::optional<LoginResult>>();
    auto task = startTask(actor, [this, options, interaction, origin, out](TaskHandle self) -> Async<void> {
      auto performed = coordinator.performLogin(self, options, origin, interaction);
      *out = co_await performed;
    });
    if (handle) *handle = task;
    actor.runUntilIdle();
    return out;
  }

  ManualMainActor actor;
  std::shared_ptr<SoftwareAuthenticator> platform = std::make_shared<SoftwareAuthenticator>();
  std::shared_ptr<Window> window = std::make_shared<Window>();
  // Built from the actor and the platform, so it has to be declared after both; members are
  // initialized in declaration order.
  PasskeyAuthorizationCoordinator coordinator{actor, platform, kOrigin};
  void SetUp() override { coordinator.setPreferredPresentationAnchor(window); }
};

TEST_F(Coordinator, AnAssertionReachesTheRecordIntactAndVerifies) {
  // The padding and the capitals must not matter: trimmed and lowercased, the id equals the
  // origin's host.
  const auto result = login(loginOptions(" Accounts.Example.TEST \n"), PasskeySignInInteraction::automatic);
  // The first test asks whether the caller was resumed, the second whether it got a credential.
  // Only then is `***result` valid.
  ASSERT_TRUE(*result && **result) << (*result ? (*result)->error().description() : "no answer");
  const auto& credential = ***result;
  const auto& sent = std::get<Platform::AssertionRequest>(*platform->last);
  EXPECT_EQ(sent.challenge, "challenge-bytes");
  EXPECT_EQ(sent.allowedCredentialIDs, std::vector<std::string>{std::string("cred\x00\xff", 6)});
  EXPECT_EQ(sent.userVerification, AccountPasskeyUserVerificationPreference::required);
  // Follows from the automatic interaction.
  EXPECT_TRUE(sent.preferImmediatelyAvailable);
  EXPECT_EQ(credential.id, AccountPasskeyBase64URL::encode(platform->credentialID));
  EXPECT_EQ(credential.rawID, credential.id);
  EXPECT_EQ(credential.type, "public-key");
  EXPECT_EQ(credential.response.userHandle, AccountPasskeyBase64URL::encode("user-1"));
  // The record holds base64url text; the checks below need the raw bytes that were signed.
  const auto authenticatorData = *AccountPasskeyBase64URL::decode(credential.response.authenticatorData);
  const auto clientData = *AccountPasskeyBase64URL::decode(credential.response.clientDataJSON);
  const auto signature = *AccountPasskeyBase64URL::decode(credential.response.signature);
  // The first 32 bytes are the relying party's hash. They match the plain lowercase id, so the
  // platform was given the cleaned form and not the text from the options.
  EXPECT_EQ(authenticatorData.substr(0, 32), sha256("accounts.example.test"));
  // One changed byte in the authenticator data, the client data or the signature would make this
  // fail, which is what shows that all three arrived intact.
  EXPECT_TRUE(platform->verifies(authenticatorData + sha256(clientData), signature));
  EXPECT_FALSE(coordinator.hasWaitingAuthorization());

  // Without a user id the record has no user handle.
  platform->userID.clear();
  // Also shows that the coordinator takes a new request once the previous one has finished.
  const auto anonymous = login(loginOptions("accounts.example.test"), PasskeySignInInteraction::interactive);
  ASSERT_TRUE(*anonymous && **anonymous);
  EXPECT_EQ((***anonymous).response.userHandle, std::nullopt);
}

TEST_F(Coordinator, OptionsAndWindowAreCheckedBeforeThePlatformIsAsked) {
  using Kind = PasskeyAuthorizationError::Kind;
  struct Case {
    const char* what;
    AccountPasskeyLoginOptionsResponse options;
    std::string origin;
    bool visible;
    Kind kind;
  };
  // Each case breaks one condition and keeps the others valid, so the error kind can only come
  // from that condition. In the second the relying party is right, but the login names a different
  // origin from the one the coordinator was built with.
  const std::vector<Case> cases{
      {"another relying party", loginOptions("evil.example"), kOrigin, true, Kind::invalidOptions},
      {"another server", loginOptions("accounts.example.test"), "https://other.example.test", true, Kind::invalidOptions},
      {"no allowed credential", loginOptions("accounts.example.test", false), kOrigin, true, Kind::invalidOptions},
      {"hidden window", loginOptions("accounts.example.test"), kOrigin, false, Kind::presentationUnavailable},
  };
  for (const auto& c : cases) {
    // Set on each pass, since the window is shared by all the cases.
    window->visible = c.visible;
    const auto result = login(c.options, PasskeySignInInteraction::interactive, nullptr, c.origin);
    ASSERT_TRUE(*result) << c.what;
    // Reading `error()` below requires a result without a credential, so the test stops here if
    // one was returned.
    ASSERT_FALSE(**result) << c.what;
    EXPECT_EQ((*result)->error().kind(), c.kind) << c.what;
  }
  // Counted over all the cases: none of them got as far as the authenticator.
  EXPECT_EQ(platform->requests, 0);
  EXPECT_FALSE(coordinator.hasWaitingAuthorization());
}

TEST_F(Coordinator, OneRequestAtATimeAndEachCallerResumedOnce) {
  using Kind = PasskeyAuthorizationError::Kind;
  // Stays on for the whole test, so each request that reaches the platform waits until the test
  // answers it.
  platform->holds = true;
  const auto first = login(loginOptions("accounts.example.test"), PasskeySignInInteraction::interactive);
  EXPECT_TRUE(coordinator.hasWaitingAuthorization());
  const auto second = login(loginOptions("accounts.example.test"), PasskeySignInInteraction::interactive);
  ASSERT_TRUE(*second);
  // The refusal comes at once and leaves the first request alone; `held` is still the first one's
  // callback.
  EXPECT_EQ((*second)->error().description(), "Another passkey request is already in progress.");
  EXPECT_FALSE(*first);
  // The first still completes normally.
  platform->held(platform->answer(*platform->last));
  // The answer is handed over by the call above, but the waiting caller continues only when the
  // actor runs.
  actor.runUntilIdle();
  ASSERT_TRUE(*first && **first);

  // A cancel through the store ends the request with `cancelled`; the platform's late answer is
  // ignored.
  const auto cancelled = login(loginOptions("accounts.example.test"), PasskeySignInInteraction::interactive);
  coordinator.cancelWaitingAuthorization();
  actor.runUntilIdle();
  ASSERT_TRUE(*cancelled);
  EXPECT_EQ((*cancelled)->error().kind(), Kind::cancelled);
  // The platform is told as well, once, so that it can drop its own request.
  EXPECT_EQ(platform->cancels, 1);
  // `held` now belongs to the cancelled request. A second result for it must neither replace the
  // first nor resume the caller again.
  platform->held(Platform::Error{kPasskeyAuthorizationErrorDomain, 1004});
  actor.runUntilIdle();
  EXPECT_EQ((*cancelled)->error().kind(), Kind::cancelled);
  coordinator.cancelWaitingAuthorization();  // nothing pending: nothing changes
  EXPECT_EQ(platform->cancels, 1);

  // The awaiting task's end resumes it with `cancelled` though the platform never answers.
  TaskHandle task;
  // The handle allows the test to cancel the awaiting task itself, a different route from
  // cancelling through the coordinator.
  const auto abandoned = login(loginOptions("accounts.example.test"), PasskeySignInInteraction::interactive, &task);
  task->cancel();
  actor.runUntilIdle();
  ASSERT_TRUE(*abandoned);
  EXPECT_EQ((*abandoned)->error().kind(), Kind::cancelled);
  // The slot is free again; otherwise an abandoned task would block later requests.
  EXPECT_FALSE(coordinator.hasWaitingAuthorization());
}

TEST_F(Coordinator, PlatformErrorsByInteraction) {
  using Kind = PasskeyAuthorizationError::Kind;
  using I = PasskeySignInInteraction;
  struct Case {
    std::string domain;
    int code;
    I interaction;
    Kind kind;
  };
  const std::string domain = kPasskeyAuthorizationErrorDomain;
  // Codes 1003 and 1005 mean "no credential" only for the automatic attempt; when the user asked
  // for the sign-in they are failures. Code 1001 is a cancel either way, but only in the
  // authorization domain: the same number under another domain is a plain failure.
  const std::vector<Case> cases{
      {domain, 1001, I::automatic, Kind::cancelled},   {domain, 1001, I::interactive, Kind::cancelled},
      {domain, 1003, I::automatic, Kind::noCredential}, {domain, 1005, I::automatic, Kind::noCredential},
      {domain, 1003, I::interactive, Kind::failed},    {domain, 1005, I::interactive, Kind::failed},
      {"NSOSStatusErrorDomain", 1001, I::automatic, Kind::failed},
  };
  for (const auto& c : cases) {
    // `holds` is off, so the error is delivered while `perform` is still running.
    platform->error = Platform::Error{c.domain, c.code};
    const auto result = login(loginOptions("accounts.example.test"), c.interaction);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->error().kind(), c.kind) << c.domain << " " << c.code;
  }
  EXPECT_EQ(PasskeyAuthorizationError(Kind::noCredential).description(), "No passkey is immediately available.");
}

TEST_F(Coordinator, RegistrationNeedsAnAttestationAndTheDefaultAnswersUnsupported) {
  using RegistrationResult = PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>;
  // Takes the coordinator as a parameter so that the same steps can drive the one without an
  // authenticator. The task refers to it by reference, which works because the platform answers at
  // once and the actor is drained before the helper returns.
  const auto registerOnce = [&](PasskeyAuthorizationCoordinator& c) {
    auto out = std::make_shared<std::optional<RegistrationResult>>();
    (void)startTask(actor, [&c, out](TaskHandle self) -> Async<void> {
      auto performed = c.performRegistration(self, registrationOptions(), kOrigin);
      *out = co_await performed;
    });
    actor.runUntilIdle();
    return out;
  };
  window->visible = false;  // a registration needs no sign-in window
  const auto made = registerOnce(coordinator);
  ASSERT_TRUE(*made && **made);
  EXPECT_EQ((***made).response.attestationObject, AccountPasskeyBase64URL::encode(*platform->attestation));
  // The name comes from the "user" object inside the options.
  EXPECT_EQ(std::get<Platform::RegistrationRequest>(*platform->last).userName, "ann@example.com");
  platform->attestation.reset();
  // The platform reports success here, but without an attestation there is nothing to register, so
  // the coordinator turns the answer into an error.
  const auto missing = registerOnce(coordinator);
  ASSERT_TRUE(*missing);
  EXPECT_EQ((*missing)->error().description(), "Passkey setup failed.");

  // A null authenticator is a valid state: construction works, and requests are answered with an
  // error instead of being left waiting.
  PasskeyAuthorizationCoordinator none(actor, nullptr, kOrigin);
  EXPECT_FALSE(none.supportsPasskeys());
  const auto unsupported = registerOnce(none);
  ASSERT_TRUE(*unsupported);
  EXPECT_EQ((*unsupported)->error().description(), "Passkeys are not available on this Mac.");
}

}  // namespace
}  // namespace velmora::mac
