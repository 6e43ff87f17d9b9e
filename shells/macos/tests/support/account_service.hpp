#pragma once
// The account service of the app's tests: the fake_account_service helper in a temporary state
// folder (its per-run CA, its script, its request log), and a device-proof source of the tests'
// own that signs with a real Ed25519 key, as the engine does, so the service can verify it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_auth_state.hpp"
#include "account_client/account_client_error.hpp"
#include "account_client/device_proof_providing.hpp"
#include "store/account/passkey_authorizing.hpp"
#include "store/app_store_dependencies.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
// Readable failures: the state's case and message, never a token.
void PrintTo(const AccountAuthState& state, std::ostream* out);
}  // namespace velmora::mac

namespace velmora::mac::testing {

// The account service's form of a time `offset` from now, to the second: "2030-01-01T00:00:00Z".
std::string accountTimestampAfter(std::chrono::seconds offset);
// An ISO 8601 UTC time `offset` from now, as the service writes its deadlines.
std::string isoAfter(std::chrono::seconds offset);

// The kind of the client error a call failed with; none when it succeeded or failed otherwise.
template <class T>
std::optional<AccountClientError::Kind> clientErrorKind(const AccountResult<T>& result) {
  if (result) return std::nullopt;
  const auto* error = accountClientError(result.error());
  return error ? std::optional<AccountClientError::Kind>(error->kind()) : std::nullopt;
}

class FakeAccountService;
// Makes `d` a production store's whose account service is `service` and whose saved session lives
// in `sessions` (in memory).
void useAccountService(AppStoreDependencies& d, const FakeAccountService& service,
                       std::shared_ptr<AccountSessionStore> sessions);

class FakeAccountService {
 public:
  // Started with `script` (see tests/helpers/fake_account_service.cpp); ready when this returns.
  explicit FakeAccountService(const nlohmann::json& script = nlohmann::json::object());
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string origin() const;
  // The run's CA certificate, for SSL_CERT_FILE.
  std::filesystem::path caFile() const { return state_.path() / "ca.pem"; }
  const std::filesystem::path& stateDirectory() const { return state_.path(); }
  // Replaces the script; the next request reads it.
  void setScript(const nlohmann::json& script);
  // The requests so far, in order, as the service logged them.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir state_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// A device-proof source with a key of its own: request proofs and password-login proofs signed
// over the texts the service rebuilds. `refuse` makes every call fail as a refused proof.
class SoftwareDeviceProofSource final : public AccountDeviceRequestProofProviding,
                                        public AccountPasswordLoginProofProviding {
 public:
  SoftwareDeviceProofSource();
  ~SoftwareDeviceProofSource() override;

  const std::string& deviceID() const { return deviceID_; }
  // The request-signing public key, 64 lower-case hexadecimal digits.
  const std::string& publicKey() const { return publicKey_; }
  // {"<device id>": "<public key>"} for the service's script.
  nlohmann::json deviceKeys() const { return {{deviceID_, publicKey_}}; }

  DeviceProofResult<AccountDeviceRequestProof> proof(std::string_view method, std::string_view pathAndQuery,
                                                     std::string_view bodySHA256, std::stop_token stop) override;
  DeviceProofResult<AccountLoginDeviceProof> passwordLoginProof(std::string_view normalizedEmail,
                                                                std::stop_token stop) override;

  // The automatic sign-in request the engine would print for this device, as JSON.
  std::string deviceSessionRequestJSON() const;

  bool refuse = false;
  // The addresses password-login proofs were asked for.
  std::vector<std::string> passwordLoginEmails;

 private:
  std::string sign(const std::string& text) const;
  void* key_ = nullptr;  // EVP_PKEY
  std::string deviceID_;
  std::string publicKey_;
};

// A platform passkey prompt of our own: one P-256 credential whose assertions are real ES256
// signatures over WebAuthn authenticator data and client data, as a platform authenticator makes
// them. It checks the options and their relying party the way the app's coordinator must.
class SoftwarePasskeyAuthenticator final : public PasskeyAuthorizing {
 public:
  // `productionOrigin`: the origin whose host is the relying party.
  explicit SoftwarePasskeyAuthenticator(std::string productionOrigin);
  ~SoftwarePasskeyAuthenticator() override;

  // {"id", "public_key"} for a user's "passkeys" in the service's script.
  nlohmann::json registration() const;

  bool supportsPasskeys() const override { return true; }
  Async<PasskeyAuthorizationResult<AccountPasskeyAssertionCredential>> performLogin(
      TaskHandle task, AccountPasskeyLoginOptionsResponse options, std::string serverOrigin,
      PasskeySignInInteraction interaction) override;
  Async<PasskeyAuthorizationResult<AccountPasskeyRegistrationCredential>> performRegistration(
      TaskHandle task, AccountPasskeyRegistrationOptionsResponse options, std::string serverOrigin) override;
  bool hasWaitingAuthorization() const override { return false; }
  void cancelWaitingAuthorization() override {}

  // What the next prompt answers instead of an assertion (the user cancelling, say).
  std::optional<PasskeyAuthorizationError> nextError;
  int prompts = 0;

 private:
  std::string productionOrigin_;
  std::string credentialID_;  // bytes
  void* key_ = nullptr;       // EVP_PKEY
};

}  // namespace velmora::mac::testing
