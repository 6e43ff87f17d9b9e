#pragma once
// This Mac's sources of device proofs, as the account client and the account flows use them. The
// engine holds the device's keys and makes every proof (engine_client/engine_device_proof_provider.hpp);
// these are the interfaces. Each call blocks until its proof is made or refused and may run on
// any thread; a stopped token ends it with a cancellation.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "account_client/account_client_error.hpp"
#include "private_state/device_proof_records.hpp"
#include "runner/engine_command.hpp"

namespace velmora::mac {

// A source's failure: the account client's `deviceProofUnavailable` for any refused or unusable
// proof, or the engine run's own failure (a cancellation among them), unchanged.
using DeviceProofFailure = std::variant<AccountClientError, EngineCallError>;

template <class T>
using DeviceProofResult = std::expected<T, DeviceProofFailure>;

bool isCancellation(const DeviceProofFailure& failure);

class AccountDeviceRequestProofProviding {
 public:
  virtual ~AccountDeviceRequestProofProviding() = default;
  // A proof of one request: its method (upper-case letters), its percent-encoded path with "?"
  // and the query when it has one, and the body's SHA-256 in lower-case hexadecimal.
  virtual DeviceProofResult<AccountDeviceRequestProof> proof(std::string_view method, std::string_view pathAndQuery,
                                                             std::string_view bodySHA256, std::stop_token stop) = 0;
};

class AccountPasswordLoginProofProviding {
 public:
  virtual ~AccountPasswordLoginProofProviding() = default;
  // A proof bound to the sign-in's address (trimmed and lower-cased by the caller).
  virtual DeviceProofResult<AccountLoginDeviceProof> passwordLoginProof(std::string_view normalizedEmail,
                                                                        std::stop_token stop) = 0;
};

class AccountDeviceRequestKeyRotationProviding {
 public:
  virtual ~AccountDeviceRequestKeyRotationProviding() = default;
  virtual DeviceProofResult<AccountDeviceRequestKeyRotationState> beginRequestSigningKeyRotation(
      std::stop_token stop) = 0;
  virtual DeviceProofResult<AccountDeviceRequestKeyRotationState> finishRequestSigningKeyRotation(
      std::string_view deviceID, std::string_view requestSigningPublicKey, std::stop_token stop) = 0;
};

class AccountDeviceSecurityProofProviding : public AccountDeviceRequestProofProviding,
                                            public AccountPasswordLoginProofProviding,
                                            public AccountDeviceRequestKeyRotationProviding {};

class AccountRegistrationDeviceClaimProviding {
 public:
  virtual ~AccountRegistrationDeviceClaimProviding() = default;
  virtual DeviceProofResult<AccountRegistrationDeviceClaim> registrationDeviceClaim(
      std::string_view normalizedEmail, std::string_view deviceID, std::string_view displayName,
      std::string_view platform, const std::optional<std::string>& appVersion,
      const std::optional<std::string>& deviceKind, std::string_view requestSigningPublicKey, std::stop_token stop) = 0;
};

}  // namespace velmora::mac
