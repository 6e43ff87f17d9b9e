// The app's device proofs from the real engine: the request-signing worker and the one-shot signers
// on an identity the engine made in a temporary state folder, each answer verified the way the
// account service verifies it.

#include <gtest/gtest.h>

#include <map>

#include "engine_client/engine_device_proof_provider.hpp"
#include "support/mac_test_support.hpp"
#include "support/proof_verifier.hpp"

namespace velmora::mac {
namespace {

namespace verifier = velmora::testing::proof_verifier;
using Kind = AccountClientError::Kind;

const std::string kDeviceID = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kEmptyBodySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class EngineDeviceProofs : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineCommandRunRequest init;
    init.executableURL = testing::engineBinary();
    // Account proofs need a UUID for the device, as the account's device identity gives it.
    init.arguments = {"transfer", "init-device", "--state-dir", state, "--device-id", kDeviceID};
    const auto ran = runner->run(init);
    ASSERT_TRUE(ran) << describe(ran.error());
    // One key=value line each.
    std::string_view rest = ran->stdout;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const auto equals = line.find('=');
      identity.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    ASSERT_EQ(identity.count("device_id"), 1u) << ran->stdout;
    deviceID = identity.at("device_id");
    ASSERT_EQ(deviceID, kDeviceID);
    requestKey = identity.at("request_signing_public_key_hex");
  }

  template <class T>
  static bool unavailable(const DeviceProofResult<T>& result) {
    const auto* error = result ? nullptr : std::get_if<AccountClientError>(&result.error());
    return error && error->kind() == Kind::deviceProofUnavailable;
  }
  template <class T>
  static std::string failure(const DeviceProofResult<T>& result) {
    if (result) return "";
    if (const auto* error = std::get_if<AccountClientError>(&result.error())) return error->description();
    return describe(std::get<EngineCallError>(result.error()));
  }
  static const EngineCommandError::NonZeroExit* nonZeroExit(const DeviceProofFailure& error) {
    const auto* engine = std::get_if<EngineCallError>(&error);
    const auto* command = engine ? std::get_if<EngineCommandError>(engine) : nullptr;
    return command ? command->as<EngineCommandError::NonZeroExit>() : nullptr;
  }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  std::string state = (dir.path() / "state").string();
  std::shared_ptr<EngineCommandRunner> runner = std::make_shared<EngineCommandRunner>();
  EngineRequestSigningWorker worker{std::chrono::seconds(20), std::chrono::seconds(60)};
  EngineAccountDeviceRequestProofProvider provider{testing::engineBinary(), state, runner, worker};
  std::map<std::string, std::string> identity;
  std::string deviceID;
  std::string requestKey;
};

TEST_F(EngineDeviceProofs, TheWorkerSignsEveryRequestTheAppRoutesToItInOneProcess) {
  const struct {
    std::string method, pathAndQuery;
  } signable[] = {
      {"GET", "/v1/account/me"},
      {"PATCH", "/v1/account/profile?fields=name"},
      {"POST", "/v1/account/devices"},
      {"POST", "/v1/auth/registration-continuations/status"},
      {"POST", "/v1/auth/password-recovery-requests"},
      {"POST", "/v1/events/telegram"},
      {"GET", "/v1/telegram/actions/next?client_id=" + deviceID},
  };
  std::uint64_t generation = 0;
  for (const auto& request : signable) {
    const auto proof = provider.proof(request.method, request.pathAndQuery, kEmptyBodySHA256, {});
    ASSERT_TRUE(proof) << request.pathAndQuery << ": " << failure(proof);
    EXPECT_EQ(proof->deviceID, deviceID);
    EXPECT_TRUE(verifier::verify(requestKey,
                                 verifier::request_text(deviceID, request.method, request.pathAndQuery,
                                                        kEmptyBodySHA256, proof->timestamp, proof->nonce),
                                 proof->signature))
        << request.pathAndQuery;
    if (generation == 0) generation = worker.generation();
    EXPECT_EQ(worker.generation(), generation) << request.pathAndQuery;
  }

  // The engine's narrower Telegram rule answers with no proof: that request alone fails, and the
  // same process signs the next one.
  EXPECT_TRUE(unavailable(provider.proof("PATCH", "/v1/telegram/sessions", kEmptyBodySHA256, {})));
  ASSERT_TRUE(provider.proof("GET", "/v1/account/me", kEmptyBodySHA256, {}));
  EXPECT_EQ(worker.generation(), generation);
}

TEST_F(EngineDeviceProofs, OneShotSignersAnswerWhatWasAskedAndTheEnginesRefusalsPassOn) {
  const auto login = provider.passwordLoginProof("Ann@Example.com", {});
  ASSERT_TRUE(login) << failure(login);
  EXPECT_TRUE(verifier::verify(requestKey,
                               verifier::password_text(deviceID, "ann@example.com", login->issuedAt, login->nonce),
                               login->signature));

  const auto claim = provider.registrationDeviceClaim("ann@example.com", deviceID, "Ann's Mac", "macOS", "2.4.0",
                                                      std::nullopt, requestKey, {});
  ASSERT_TRUE(claim) << failure(claim);
  verifier::RegistrationFields fields{deviceID,     "ann@example.com", "Ann's Mac",     "macOS",     "2.4.0",
                                      std::nullopt, requestKey,        claim->issuedAt, claim->nonce};
  EXPECT_TRUE(verifier::verify(requestKey, verifier::registration_bytes(fields), claim->signature));
  // The engine signs with its own key; a claim for another one is refused although the run succeeded.
  EXPECT_TRUE(unavailable(provider.registrationDeviceClaim("ann@example.com", deviceID, "Ann's Mac", "macOS",
                                                           std::nullopt, std::nullopt, std::string(64, 'a'), {})));

  // A fresh identity already has its own request key: nothing to rotate, and finishing confirms it.
  const auto begun = provider.beginRequestSigningKeyRotation({});
  ASSERT_TRUE(begun) << failure(begun);
  EXPECT_EQ(*begun, (AccountDeviceRequestKeyRotationState{deviceID, false, std::nullopt, requestKey}));
  const auto finished = provider.finishRequestSigningKeyRotation(deviceID, requestKey, {});
  ASSERT_TRUE(finished) << failure(finished);
  EXPECT_EQ(*finished, *begun);

  // The rotation request's proof runs the one-shot signer, which refuses while no rotation is
  // pending: its exit and reason reach the caller as the run reported them.
  const auto rotation =
      provider.proof("POST", "/v1/account/devices/" + deviceID + "/request-signing-key-rotation", kEmptyBodySHA256, {});
  ASSERT_FALSE(rotation);
  const auto* exit = nonZeroExit(rotation.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 1);
  EXPECT_NE(exit->stderr.find("account device request key rotation is not pending"), std::string::npos) << exit->stderr;
}

}  // namespace
}  // namespace velmora::mac
