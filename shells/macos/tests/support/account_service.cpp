/*
 * Starts a scripted account service as a child process and does the signing its clients need in
 * software. Control passes through files in one temporary folder: the script is written before the
 * process starts, the port comes back in a file, and the requests are read from a log. A store is
 * then pointed at the resulting origin. Device proofs and passkey assertions are signed with
 * OpenSSL keys generated per object, so the public half put in the script has to come from the
 * same object that later signs.
 */
#include "support/account_service.hpp"

#include "shell/build_mode.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_origin_policy.hpp"
#include "account/passkey_ceremony_options.hpp"
#include "support/json_lines.hpp"
#include "support/proof_verifier.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AccountAuthState. The number is the index of the variant's alternative; a state without a
// message prints empty quotes.
void PrintTo(const AccountAuthState& state, std::ostream* out) {
  *out << "case " << state.value.index() << " \"" << state.message().value_or("") << "\"";
}
}  // namespace velmora::mac

namespace velmora::mac::testing {

// A negative offset gives a time already past, which is how an expired deadline is made.
std::string isoAfter(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  char text[32];
  // The Z is literal text, correct because gmtime yields UTC. A four-digit year takes 20
  // characters and the terminator, well within the 32.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// The origin is copied out as text with its port, so `service` must have finished starting. `d`
// keeps no reference to it, and the caller still has to keep the service alive while the store
// talks to it.
void useAccountService(AppStoreDependencies& d, const FakeAccountService& service,
                       std::shared_ptr<AccountSessionStore> sessions) {
  d.localWorkspaceMode = false;
  d.accountSessionStore = std::move(sessions);
  d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
  d.accountProductionOrigin = service.origin();
  // The factory gets the same policy and origin as the fields above; if they differed, the store
  // and its clients would disagree about which origin is allowed.
  const auto factory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, service.origin());
  d.accountAuthenticationClientFactory = factory;
  d.accountValidationClientFactory = factory;
  d.accountPasskeyClientFactory = factory;
}


namespace fs = std::filesystem;

// Computes the same text as isoAfter: with an offset of 3600 s at 2030-01-01T00:00:00Z the result
// is 2030-01-01T01:00:00Z.
std::string accountTimestampAfter(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

FakeAccountService::FakeAccountService(const nlohmann::json& script) {
  // Written before the process exists, so the service finds its script from the first moment.
  setScript(script);
  process_ = std::make_unique<ChildProcess>(helperPath("fake_account_service"),
                                            std::vector<std::string>{"fake_account_service", state_.path().string()},
                                            std::vector<std::string>{}, state_.path() / "service.log");
  // The port file is the sign that the service is up. The wait polls it every 5 ms for at most 10
  // s, on the steady clock so that a change of the system time can't stretch or cut it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(state_.path() / "port") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(readFile(state_.path() / "port")));
}

// Members go in reverse order of declaration, so the process object is destroyed before the
// temporary folder it works in.
FakeAccountService::~FakeAccountService() = default;

// The scheme is https, so a client must also trust the certificate in caFile(), as AccountStore
// arranges through SSL_CERT_FILE.
std::string FakeAccountService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeAccountService::setScript(const nlohmann::json& script) {
  const fs::path partial = state_.path() / "script.json.partial";
  { std::ofstream(partial) << script.dump(); }
  // The stream's own block has closed and flushed the partial file by now. A rename within one
  // folder replaces the script in one step, so a reader gets the whole old script or the whole new
  // one.
  fs::rename(partial, state_.path() / "script.json");
}

// Reads the log from its start on each call; the result is a snapshot that doesn't grow with later
// requests.
std::vector<nlohmann::json> FakeAccountService::requests() const {
  return readJSONLines(state_.path() / "requests.jsonl");
}

namespace {

// Two digits for each byte, high half first and leading zeros kept: 0x0f becomes "0f". 32 bytes
// therefore give 64 digits and a 64-byte signature 128.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string nowText() {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// Drawn anew for each proof, so two proofs made within the same second still differ.
std::string randomNonce() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

}  // namespace

SoftwareDeviceProofSource::SoftwareDeviceProofSource() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  key_ = key;
  unsigned char publicKey[32];
  // In and out value: the buffer's capacity before the call, the key's length after it. A raw
  // Ed25519 public key is 32 bytes.
  std::size_t size = sizeof publicKey;
  EVP_PKEY_get_raw_public_key(key, publicKey, &size);
  publicKey_ = hex(publicKey, size);
  // This one spelling goes into the signed texts, the proofs and the keys of deviceKeys(); a
  // difference in letter case would make the lookup or the signature fail.
  deviceID_ = *canonicalLowercaseUUID(makeUUID());
}

SoftwareDeviceProofSource::~SoftwareDeviceProofSource() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SoftwareDeviceProofSource::sign(const std::string& text) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through the
  // one-shot EVP_DigestSign, not through update calls.
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(context);
  return hex(signature, size);
}

DeviceProofResult<AccountDeviceRequestProof> SoftwareDeviceProofSource::proof(std::string_view method,
                                                                              std::string_view pathAndQuery,
                                                                              std::string_view bodySHA256,
                                                                              std::stop_token stop) {
  // Cancellation is checked before `refuse`, so a stopped call reports cancellation even when
  // refusal is switched on.
  if (stop.stop_requested()) return std::unexpected(EngineCallError{CancellationError{}});
  if (refuse) return std::unexpected(AccountClientError(AccountClientError::Kind::deviceProofUnavailable));
  // Time and nonce are taken once and used both in the signed text and in the returned proof.
  // Reading either again for the proof would leave a signature over other values.
  const std::string timestamp = nowText();
  const std::string nonce = randomNonce();
  const std::string text = velmora::testing::proof_verifier::request_text(deviceID_, method, pathAndQuery, bodySHA256,
                                                                          timestamp, nonce);
  return AccountDeviceRequestProof{deviceID_, timestamp, nonce, sign(text)};
}

// Signs the session text, which covers no method, path or body. `refuse` has no effect here.
std::string SoftwareDeviceProofSource::deviceSessionRequestJSON() const {
  const std::string issuedAt = nowText();
  const std::string nonce = randomNonce();
  const std::string signature = sign(velmora::testing::proof_verifier::session_text(deviceID_, issuedAt, nonce));
  return nlohmann::json{{"device_id", deviceID_}, {"issued_at", issuedAt}, {"nonce", nonce}, {"signature", signature}}
      .dump();
}

DeviceProofResult<AccountLoginDeviceProof> SoftwareDeviceProofSource::passwordLoginProof(std::string_view normalizedEmail,
                                                                                        std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(EngineCallError{CancellationError{}});
  // Recorded after the cancellation check and before the refusal, so a refused request is listed
  // and a cancelled one isn't.
  passwordLoginEmails.emplace_back(normalizedEmail);
  if (refuse) return std::unexpected(AccountClientError(AccountClientError::Kind::deviceProofUnavailable));
  const std::string issuedAt = nowText();
  const std::string nonce = randomNonce();
  const std::string text =
      velmora::testing::proof_verifier::password_text(deviceID_, normalizedEmail, issuedAt, nonce);
  return AccountLoginDeviceProof{deviceID_, issuedAt, nonce, sign(text)};
}

// ---- The software passkey authenticator --------------------------------------------------------------

namespace {

// Returns the 32 raw bytes, not hexadecimal digits, because WebAuthn joins and signs binary
// hashes.
std::string sha256Of(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

SoftwarePasskeyAuthenticator::SoftwarePasskeyAuthenticator(std::string productionOrigin)
    : productionOrigin_(std::move(productionOrigin)) {
  key_ = EVP_EC_gen("P-256");
  unsigned char id[16];
  RAND_bytes(id, sizeof id);
  // The length is passed explicitly since random bytes may contain zeros.
  credentialID_.assign(reinterpret_cast<const char*>(id), sizeof id);
}

SoftwarePasskeyAuthenticator::~SoftwarePasskeyAuthenticator() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

nlohmann::json SoftwarePasskeyAuthenticator::registration() const {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the DER buffer itself; it belongs to the caller and
  // is released with OPENSSL_free once copied.
  const int size = i2d_PUBKEY(static_cast<EVP_PKEY*>(key_), &der);
  const std::string publicKey(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return {{"id", AccountPasskeyBase64URL::encode(credentialID_)}, {"public_key", AccountPasskeyBase64URL::encode(publicKey)}};
}

Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> SoftwarePasskeyAuthenticator::performLogin(
    TaskHandle, AccountPasskeyLoginOptionsResponse options, std::string serverOrigin, PasskeySignInInteraction) {
  // Counted before any check, so prompts that end in an error are included.
  ++prompts;
  using Kind = PasskeyAuthorizationError::Kind;
  // Used once and then cleared: the prompt after it runs normally. It also wins over invalid
  // options, which aren't looked at in that case.
  if (nextError) {
    auto error = *nextError;
    nextError.reset();
    co_return std::unexpected(error);
  }
  const auto request = AccountPasskeyRequestOptions::make(options.publicKey);
  if (!request || !AccountPasskeyOriginPolicy::validate(request->relyingPartyID, serverOrigin, productionOrigin_))
    co_return std::unexpected(PasskeyAuthorizationError(Kind::invalidOptions));
  // An empty list of allowed credentials leaves this false and ends in noCredential.
  bool allowed = false;
  for (const auto& descriptor : request->allowedCredentials) allowed |= descriptor.id == credentialID_;
  if (!allowed) co_return std::unexpected(PasskeyAuthorizationError(Kind::noCredential));
  const nlohmann::json clientData = {{"type", "webauthn.get"},
                                     {"challenge", AccountPasskeyBase64URL::encode(request->challenge)},
                                     {"origin", serverOrigin}};
  // Serialized once: the hash below and the returned credential must use the same bytes, or the
  // signature wouldn't match.
  const std::string clientDataJSON = clientData.dump();
  // The rp id hash, user present and verified, a zero signature counter.
  const std::string authenticatorData = sha256Of(std::string(text::trim(request->relyingPartyID))) +
                                        std::string("\x05\0\0\0\0", 5);
  // The authenticator data is 37 bytes: a 32-byte hash, the flags 0x05 (bit 0 present, bit 2
  // verified) and a 4-byte counter. With the 32-byte client data hash, 69 bytes are signed.
  const std::string signed_ = authenticatorData + sha256Of(clientDataJSON);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  // With a null buffer this only reports the largest possible signature size.
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size());
  // A DER-encoded ECDSA signature varies in length, so the second call may write fewer bytes than
  // were reserved; the unused tail is cut off.
  signature.resize(length);
  EVP_MD_CTX_free(context);
  co_return AccountPasskeyAssertionCredential::fromPlatform(credentialID_, authenticatorData, clientDataJSON, signature);
}

// Fails at once without raising `prompts` or using up `nextError`.
Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> SoftwarePasskeyAuthenticator::performRegistration(
    TaskHandle, AccountPasskeyRegistrationOptionsResponse, std::string) {
  co_return std::unexpected(PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::unsupported));
}

}  // namespace velmora::mac::testing
