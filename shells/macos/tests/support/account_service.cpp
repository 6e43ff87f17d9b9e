#include "support/account_service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/proof_verifier.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {
void PrintTo(const AccountAuthState& state, std::ostream* out) {
  *out << "case " << state.value.index() << " \"" << state.message().value_or("") << "\"";
}
}  // namespace velmora::mac

namespace velmora::mac::testing {

namespace fs = std::filesystem;

FakeAccountService::FakeAccountService(const nlohmann::json& script) {
  setScript(script);
  process_ = std::make_unique<ChildProcess>(helperPath("fake_account_service"),
                                            std::vector<std::string>{"fake_account_service", state_.path().string()},
                                            std::vector<std::string>{}, state_.path() / "service.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(state_.path() / "port") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(readFile(state_.path() / "port")));
}

FakeAccountService::~FakeAccountService() = default;

std::string FakeAccountService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeAccountService::setScript(const nlohmann::json& script) {
  const fs::path partial = state_.path() / "script.json.partial";
  { std::ofstream(partial) << script.dump(); }
  fs::rename(partial, state_.path() / "script.json");
}

std::vector<nlohmann::json> FakeAccountService::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(state_.path() / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

namespace {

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
  std::size_t size = sizeof publicKey;
  EVP_PKEY_get_raw_public_key(key, publicKey, &size);
  publicKey_ = hex(publicKey, size);
  deviceID_ = *canonicalLowercaseUUID(makeUUID());
}

SoftwareDeviceProofSource::~SoftwareDeviceProofSource() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SoftwareDeviceProofSource::sign(const std::string& text) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(context);
  return hex(signature, size);
}

DeviceProofResult<AccountDeviceRequestProof> SoftwareDeviceProofSource::proof(std::string_view method,
                                                                              std::string_view pathAndQuery,
                                                                              std::string_view bodySHA256,
                                                                              std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(EngineCallError{CancellationError{}});
  if (refuse) return std::unexpected(AccountClientError(AccountClientError::Kind::deviceProofUnavailable));
  const std::string timestamp = nowText();
  const std::string nonce = randomNonce();
  const std::string text = velmora::testing::proof_verifier::request_text(deviceID_, method, pathAndQuery, bodySHA256,
                                                                          timestamp, nonce);
  return AccountDeviceRequestProof{deviceID_, timestamp, nonce, sign(text)};
}

DeviceProofResult<AccountLoginDeviceProof> SoftwareDeviceProofSource::passwordLoginProof(std::string_view normalizedEmail,
                                                                                        std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(EngineCallError{CancellationError{}});
  passwordLoginEmails.emplace_back(normalizedEmail);
  if (refuse) return std::unexpected(AccountClientError(AccountClientError::Kind::deviceProofUnavailable));
  const std::string issuedAt = nowText();
  const std::string nonce = randomNonce();
  const std::string text =
      velmora::testing::proof_verifier::password_text(deviceID_, normalizedEmail, issuedAt, nonce);
  return AccountLoginDeviceProof{deviceID_, issuedAt, nonce, sign(text)};
}

}  // namespace velmora::mac::testing
