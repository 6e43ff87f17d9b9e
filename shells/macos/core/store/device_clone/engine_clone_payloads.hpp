#pragma once
// The engine's reports of a clone: what "transfer prepare-account-clone" prepared (the ciphertext
// file, its digests and size, the signed manifest, the fingerprints, an optional database outcome)
// and what "transfer apply-account-clone" applied; and the sanitiser that makes an engine database
// message safe to send to the account service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account_devices/account_clone_transfer.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct EnginePreparedClonePayload {
  std::string payloadVersion;
  std::optional<std::string> ciphertextFilePath = {};
  std::string ciphertextSHA256;
  std::string plaintextSHA256;
  AccountDeviceCloneTransferManifest manifest;
  std::string manifestSignature;
  std::string sourceTransferFingerprint;
  std::string targetTransferFingerprint;
  std::uint64_t sizeBytes = 0;
  std::optional<std::uint64_t> chunkSizeBytes = {};
  std::optional<std::string> databaseTransferStatus = {};
  std::optional<std::string> databaseTransferMessage = {};
  bool operator==(const EnginePreparedClonePayload&) const = default;
  static Decoded<EnginePreparedClonePayload> decode(const json::Value& value);
};

struct EngineAppliedClonePayload {
  std::optional<std::string> deployedPath = {};
  std::optional<std::string> plaintextSHA256 = {};
  std::optional<std::string> databaseTransferStatus = {};
  std::optional<std::string> databaseTransferMessage = {};
  bool operator==(const EngineAppliedClonePayload&) const = default;
  static Decoded<EngineAppliedClonePayload> decode(const json::Value& value);
};

// One line of single spaces, at most 180 characters, or "Not available" when it names a path,
// a URL, a command or a secret; none when blank.
std::optional<std::string> sanitizedDatabaseTransferMessage(const std::optional<std::string>& message);

}  // namespace velmora::mac
