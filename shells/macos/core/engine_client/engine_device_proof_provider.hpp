#pragma once
// Every device proof the account features need, from the engine, which alone holds this Mac's
// device keys: request proofs through the long-lived request-signing worker, and login proofs,
// registration claims and request-signing key rotations through one-shot "transfer" runs (20 s
// each). Every answer is checked against what was asked and against its record's rules; a
// refused or unusable one is deviceProofUnavailable, the engine run's own failure (its refusal
// exits with status 1 and its reason) passes on unchanged. Holds nothing between calls; any
// thread, any number of calls at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_client/device_proof_providing.hpp"
#include "engine_client/engine_request_signing_worker.hpp"
#include "runner/engine_command_runner.hpp"

namespace velmora::mac {

class EngineAccountDeviceRequestProofProvider final : public AccountDeviceSecurityProofProviding,
                                                      public AccountRegistrationDeviceClaimProviding {
 public:
  EngineAccountDeviceRequestProofProvider(std::string executableURL, std::string stateDirectory,
                                          std::shared_ptr<EngineCommandRunner> runner,
                                          EngineRequestSigningWorker& worker = EngineRequestSigningWorker::shared())
      : executableURL_(std::move(executableURL)),
        stateDirectory_(std::move(stateDirectory)),
        runner_(std::move(runner)),
        worker_(worker) {}

  // The engine subcommand that may sign `method` on `pathAndQuery`, or deviceProofUnavailable.
  static std::expected<std::string, AccountClientError> signingCommand(std::string_view method,
                                                                      std::string_view pathAndQuery);
  // The device id of a key-rotation path.
  static std::optional<std::string> rotationDeviceID(std::string_view path);

  DeviceProofResult<AccountDeviceRequestProof> proof(std::string_view method, std::string_view pathAndQuery,
                                                     std::string_view bodySHA256, std::stop_token stop) override;
  DeviceProofResult<AccountLoginDeviceProof> passwordLoginProof(std::string_view normalizedEmail,
                                                                std::stop_token stop) override;
  DeviceProofResult<AccountRegistrationDeviceClaim> registrationDeviceClaim(
      std::string_view normalizedEmail, std::string_view deviceID, std::string_view displayName,
      std::string_view platform, const std::optional<std::string>& appVersion,
      const std::optional<std::string>& deviceKind, std::string_view requestSigningPublicKey,
      std::stop_token stop) override;
  DeviceProofResult<AccountDeviceRequestKeyRotationState> beginRequestSigningKeyRotation(std::stop_token stop) override;
  DeviceProofResult<AccountDeviceRequestKeyRotationState> finishRequestSigningKeyRotation(
      std::string_view deviceID, std::string_view requestSigningPublicKey, std::stop_token stop) override;

 private:
  template <class Record>
  DeviceProofResult<Record> oneShot(std::vector<std::string> arguments, std::int64_t outputLimit,
                                    std::stop_token stop) const;

  std::string executableURL_;
  std::string stateDirectory_;
  std::shared_ptr<EngineCommandRunner> runner_;
  EngineRequestSigningWorker& worker_;
};

}  // namespace velmora::mac
