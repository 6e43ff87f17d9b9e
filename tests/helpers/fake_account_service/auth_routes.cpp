// The account service stand-in's sign-in endpoints: password sign-in with its pending logins held
// for an e-mailed code, passkey sign-in, device sessions, refresh, sign-out, registration with its
// continuation, activation resend and password recovery.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>

#include "service.hpp"
#include "support/proof_verifier.hpp"

namespace fake_account {
namespace {

// The secret is included when the login is created; later replies leave it out, as the caller had
// to present it to get them. The expiry is counted from the moment of each reply.
json pendingLoginRecord(const PendingLogin& pending, bool withSecret) {
  json out = {{"id", pending.id},
              {"status", "pending_step_up"},
              {"expires_at", isoAfter(std::chrono::minutes(10))},
              {"poll_after_seconds", 2},
              {"available_methods", {"email"}},
              {"fallback_delivery", json::object()}};
  if (withSecret) out["secret"] = pending.secret;
  return out;
}

// Both the id and the secret must match, so knowing an id alone does not reach the login. The
// pointer refers to the stored entry, which lets the e-mail decision mark it approved.
PendingLogin* pendingLoginOf(const json& body) {
  for (PendingLogin& pending : g_service.pendingLogins) {
    if (pending.id == body.value("pending_login_id", "") && pending.secret == body.value("pending_login_secret", ""))
      return &pending;
  }
  return nullptr;
}

// ---- Passkey sign-in: options naming the user's credentials, then a WebAuthn assertion verified
// as a relying party for 127.0.0.1 does (client data type, challenge and origin; the rp id hash and
// user-presence flag; the ES256 signature over the authenticator data and the client data hash).

std::string base64url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes, rounded up, plus a terminating
  // NUL, hence the extra byte. For 32 bytes the buffer is 45, the returned size 44, and 43
  // characters remain once the padding is removed.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> fromBase64url(std::string text) {
  // Maps the URL alphabet back to the standard one and restores the padding that EVP_DecodeBlock
  // expects. Text already in standard base64 passes through unchanged.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. A 43-character
  // text is padded to 44, decodes to 33 bytes, and the one "=" brings it to 32. The min keeps the
  // iterator within a text shorter than two characters.
  const std::size_t padding = std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=');
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

// Gives the raw 32 bytes, not hex, because authenticator data and the signed message contain the
// digest in that form.
std::string sha256Bytes(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// What the options step remembers for the completion step, stored under the challenge id. The user
// is taken from here at completion, so the request cannot name a different one.
struct PasskeyChallenge {
  std::string challenge;  // bytes
  std::string userID;
};
std::map<std::string, PasskeyChallenge> g_passkeyChallenges;

// Expects the key as a DER SubjectPublicKeyInfo and the signature in DER form. A key that does not
// parse counts as a failed check.
bool verifiesES256(const std::string& publicKeyDER, const std::string& message, const std::string& signature) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a separate one.
  const auto* der = reinterpret_cast<const unsigned char*>(publicKeyDER.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &der, static_cast<long>(publicKeyDER.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Both calls report success as exactly 1 and may return zero or a negative value on failure, so
  // the result is compared with 1 and not used as a truth value.
  const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

// Handles the two passkey login paths and returns nullopt for the rest, so authEndpoint can go on
// to its last route.
std::optional<Response> passkeySignIn(const Request& request, const json& scripted, const json& body) {
  if (request.method != "POST") return std::nullopt;
  if (request.path == "/v1/auth/passkeys/login/options") {
    const auto user = userByEmail(scripted, body.value("email", ""));
    // An unknown e-mail address and a user without passkeys both end in the same 404.
    const json passkeys = user ? user->value("passkeys", json::array()) : json::array();
    if (passkeys.empty()) return errorReply(404, "passkey_not_found", "No passkey is registered for this account.");
    unsigned char random[32];
    RAND_bytes(random, sizeof random);
    // Built with an explicit length, since the random bytes may include zeros.
    const std::string challenge(reinterpret_cast<const char*>(random), sizeof random);
    const std::string id = randomToken("pkc_");
    g_passkeyChallenges[id] = {challenge, user->value("id", "")};
    json allowed = json::array();
    for (const auto& passkey : passkeys) allowed.push_back({{"id", passkey.value("id", "")}, {"type", "public-key"}});
    return jsonReply(200, {{"challenge_id", id},
                           {"public_key",
                            {{"challenge", base64url(challenge)},
                             {"rpId", "127.0.0.1"},
                             {"allowCredentials", allowed},
                             {"userVerification", "preferred"}}},
                           {"expires_at", isoAfter(std::chrono::minutes(5))}});
  }
  if (request.path != "/v1/auth/passkeys/login/complete") return std::nullopt;
  const auto found = g_passkeyChallenges.find(body.value("challenge_id", ""));
  if (found == g_passkeyChallenges.end()) return errorReply(401, "", "unknown challenge");
  // Copied because the erase below ends the life of the map entry. The erase comes before the
  // checks, so a failed attempt uses up the challenge too and the client has to ask for new
  // options.
  const PasskeyChallenge challenge = found->second;
  g_passkeyChallenges.erase(found);  // one use
  const auto user = userByID(scripted, challenge.userID);
  const json credential = body.value("credential", json::object());
  const json response = credential.value("response", json::object());
  const auto clientData = fromBase64url(response.value("clientDataJSON", ""));
  const auto authenticatorData = fromBase64url(response.value("authenticatorData", ""));
  const auto signature = fromBase64url(response.value("signature", ""));
  if (!user || !clientData || !authenticatorData || !signature) return errorReply(400, "", "malformed assertion");
  // With exceptions turned off, text that is not JSON gives a discarded value, which the next test
  // refuses.
  const json client = json::parse(*clientData, nullptr, false);
  // The challenge is compared in its unpadded base64url form, as the client data carries it. The
  // origin prefix ends with the colon before the port, so any port of that host is accepted but a
  // longer host name is not.
  if (client.is_discarded() || client.value("type", "") != "webauthn.get" ||
      client.value("challenge", "") != base64url(challenge.challenge) ||
      client.value("origin", "").rfind("https://127.0.0.1:", 0) != 0)
    return errorReply(401, "", "client data does not match");
  // Authenticator data starts with a 32-byte hash of the rp id, one flags byte and a four-byte
  // counter, 37 bytes together. The size is tested first so that reading the flags at index 32
  // stays in bounds; bit 0x01 is user presence.
  if (authenticatorData->size() < 37 || authenticatorData->substr(0, 32) != sha256Bytes("127.0.0.1") ||
      ((*authenticatorData)[32] & 0x01) == 0)
    return errorReply(401, "", "authenticator data does not match");
  for (const auto& passkey : user->value("passkeys", json::array())) {
    // The credential id picks which of the user's passkeys to verify with. An id matching none of
    // them falls through to the same 401 as a bad signature.
    if (passkey.value("id", "") != credential.value("id", "")) continue;
    const auto key = fromBase64url(passkey.value("public_key", ""));
    // The signed message is the authenticator data followed by the digest of the client data. The
    // digest is taken over the decoded bytes as received, since writing the parsed JSON out again
    // could change them.
    if (key && verifiesES256(*key, *authenticatorData + sha256Bytes(*clientData), *signature)) return signedIn(*user);
  }
  return errorReply(401, "", "the passkey signature does not verify");
}

}  // namespace

// Tries the routes in turn and returns nullopt when none matches. Pending logins, sessions and
// registration continuations live in g_service between requests; users are looked up in the script
// each time.
std::optional<Response> authEndpoint(const Request& request, const json& scripted, const json& body) {
  const std::string& path = request.path;
  if (request.method == "POST" && path == "/v1/auth/login") {
    const auto user = userByEmail(scripted, body.value("email", ""));
    if (!user || user->value("password", "") != body.value("password", "")) {
      // A failed password attempt that carries the id and secret of a known pending login is
      // answered with that login's state instead of 401. The continuation is looked at just on
      // this failing path; correct credentials go on below.
      if (const auto continuation = body.find("pending_login_continuation"); continuation != body.end()) {
        if (PendingLogin* pending = pendingLoginOf(*continuation)) {
          return jsonReply(202, {{"status", "pending_step_up"}, {"pending_login", pendingLoginRecord(*pending, false)}});
        }
      }
      return errorReply(401, "invalid_credentials", "invalid email or password");
    }
    // Tested after the password, so a caller with wrong credentials is not told that the account
    // is inactive.
    if (!user->value("activated", true)) return errorReply(403, "account_not_activated", "Account is not activated.");
    if (user->value("step_up", false)) {
      // Holds the id, the secret, the user and the confirmation code that the email-decisions
      // route compares. No session is made here; the client gets one by polling the status route
      // after approval.
      PendingLogin pending{randomToken("pl_"), randomToken("pls_"), user->value("id", ""), "123456"};
      g_service.pendingLogins.push_back(pending);
      return jsonReply(202, {{"status", "pending_step_up"}, {"pending_login", pendingLoginRecord(pending, true)}});
    }
    return signedIn(*user);
  }
  if (request.method == "POST" && path == "/v1/auth/pending-logins/status") {
    PendingLogin* pending = pendingLoginOf(body);
    if (pending == nullptr) return errorReply(401, "", "unknown pending login");
    // The flag is set by an "approve" on the email-decisions route. Until then the poll repeats
    // the pending record, without the secret.
    if (!pending->approved) {
      return jsonReply(202, {{"status", "pending_step_up"}, {"pending_login", pendingLoginRecord(*pending, false)}});
    }
    const auto user = userByID(scripted, pending->userID);
    return user ? signedIn(*user) : errorReply(401, "", "unknown user");
  }
  if (request.method == "POST" && path == "/v1/auth/pending-logins/email-decisions") {
    PendingLogin* pending = pendingLoginOf(body);
    // An unknown login and a wrong code get the same reply, and the code is needed to deny as well
    // as to approve.
    if (pending == nullptr || body.value("confirmation_code", "") != pending->code)
      return errorReply(401, "", "incorrect password");
    // Just "approve" changes the stored login; any other decision, or none, is answered as
    // "denied".
    if (body.value("decision", "") == "approve") {
      pending->approved = true;
      return jsonReply(200, {{"accepted", true}, {"status", "approved"}});
    }
    return jsonReply(200, {{"accepted", true}, {"status", "denied"}});
  }
  if (request.method == "POST" && path == "/v1/auth/pending-logins/email-code/resend") {
    // The login must exist, but the reply is fixed: the code stays the same and the remaining
    // count does not go down.
    if (pendingLoginOf(body) == nullptr) return errorReply(401, "", "unknown pending login");
    return jsonReply(200, {{"accepted", true},
                           {"expires_at", isoAfter(std::chrono::minutes(10))},
                           {"resend_available_at", isoAfter(std::chrono::seconds(30))},
                           {"email_resends_remaining", 2}});
  }
  if (request.method == "POST" && path == "/v1/auth/refresh") {
    for (Session& session : g_service.sessions) {
      // Sessions with an empty refresh token are passed over. Without that test, a request lacking
      // the token would match a slot blanked by an earlier refresh.
      if (!session.refreshToken.empty() && session.refreshToken == body.value("refresh_token", "")) {
        const auto user = userByID(scripted, session.userID);
        // The slot is blanked in place, so the refresh token works once. The user is looked up
        // before this, because the session's user id is cleared along with the tokens.
        session = Session{};
        return user ? signedIn(*user) : errorReply(401, "", "unknown user");
      }
    }
    return errorReply(401, "", "refresh token is not valid");
  }
  if (request.method == "POST" && path == "/v1/auth/logout") {
    const Session* session = sessionOf(request);
    if (session == nullptr) return errorReply(401, "", "Sign in again.");
    const std::string refresh = body.value("refresh_token", "");
    // The refresh token may be left out at sign-out, but one that is sent must belong to the
    // session being closed; otherwise the session stays.
    if (!refresh.empty() && refresh != session->refreshToken) return errorReply(400, "", "refresh token does not match");
    std::erase_if(g_service.sessions, [&](const Session& s) { return s.accessToken == session->accessToken; });
    return jsonReply(200, {{"accepted", true}, {"message", "Signed out."}});
  }
  if (request.method == "GET" && path == "/v1/auth/me") {
    const Session* session = sessionOf(request);
    if (session == nullptr) return errorReply(401, "", "Sign in again.");
    const auto user = userByID(scripted, session->userID);
    return user ? jsonReply(200, {{"user", userRecord(*user)}}) : errorReply(401, "", "unknown user");
  }
  if (request.method == "POST" && path == "/v1/auth/register") {
    const std::string email = body.value("email", "");
    if (userByEmail(scripted, email)) return errorReply(409, "email_already_registered", "email already registered");
    // The presence of "legal" is all that is checked; its content is not read.
    if (!body.contains("legal")) return errorReply(400, "legal_acknowledgement_required", "legal acknowledgement missing");
    // The id is the same for each registration, so a later one replaces the stored secret and the
    // earlier secret stops matching.
    const std::string id = "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
    unsigned char secret[32];
    RAND_bytes(secret, sizeof secret);
    // The stored value is the full text, prefix included, and the status route compares it whole.
    // The random part is 32 bytes written as hex.
    g_service.continuations[id] = "velmora_registration_continuation_" + hex(secret, sizeof secret);
    return jsonReply(202, {{"accepted", true},
                           {"message", "If this email can be registered, an activation link will be sent."},
                           {"continuation",
                            {{"id", id},
                             {"secret", g_service.continuations[id]},
                             {"expires_at", isoAfter(std::chrono::hours(1))},
                             {"poll_after_seconds", 3}}}});
  }
  if (request.method == "POST" && path == "/v1/auth/registration-continuations/status") {
    const auto found = g_service.continuations.find(body.value("continuation_id", ""));
    if (found == g_service.continuations.end() || found->second != body.value("continuation_secret", ""))
      return errorReply(401, "", "unknown continuation");
    // A known continuation is reported as pending on each poll; no route here moves it on to
    // activated.
    return jsonReply(202, {{"status", "pending_activation"}, {"poll_after_seconds", 3}});
  }
  if (request.method == "POST" && path == "/v1/auth/activation/resend") {
    return jsonReply(202, {{"accepted", true}, {"message", "A new activation link has been sent."}});
  }
  if (request.method == "POST" && path == "/v1/auth/password-recovery-requests") {
    // The body is not read, so the reply is the same whether or not the account exists.
    return jsonReply(200, {{"accepted", true}, {"message", "If the account exists, a recovery message was sent."}});
  }
  if (request.method == "POST" && path == "/v1/auth/password-recovery-completions") {
    // A completion is answered with status 200 and "completed" false, so a client has to read the
    // field and not just the status.
    return jsonReply(200, {{"completed", false}, {"message", "The recovery code is not valid."}});
  }
  // A nullopt from passkeySignIn means the path is not one of its own, and the device session
  // route below is tried next.
  if (auto passkey = passkeySignIn(request, scripted, body)) return passkey;
  if (request.method == "POST" && path == "/v1/auth/device-session") {
    // An automatic sign-in: the session request signed with the key its device registered.
    const Device* device = deviceByID(body.value("device_id", ""));
    // An unknown device and one without a registered key both give an empty key, which is refused
    // below.
    const std::string key = device ? device->record.value("request_signing_public_key", "") : "";
    const std::string text = velmora::testing::proof_verifier::session_text(
        body.value("device_id", ""), body.value("issued_at", ""), body.value("nonce", ""));
    // The empty key is tested first, so verify runs just with a registered one. The signature
    // covers the text built above from the device id, issue time and nonce, so changing any of the
    // three makes it fail.
    if (key.empty() || !velmora::testing::proof_verifier::verify(key, text, body.value("signature", "")))
      return errorReply(401, "device_session_invalid", "Device session was rejected.");
    // The device pointer is valid here, because a non-empty key can only have come from a device
    // that was found.
    const auto user = userByID(scripted, device->userID);
    return user ? signedIn(*user) : errorReply(401, "", "unknown user");
  }
  return std::nullopt;
}

}  // namespace fake_account
