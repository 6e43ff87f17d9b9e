#pragma once
// The device proof that the relay channels send with every request: the device's Ed25519
// request-signing key over the method, the path and the body's SHA-256.
//
// The default signer is the device identity's (transfer/proofs.hpp): it loads the identity of
// the channel's device state directory for every request. Library callers (and tests) may give a
// channel a signer of their own.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::messaging {

struct AccountDeviceRequestProof {
  std::string device_id;
  std::string timestamp;
  std::string nonce;
  std::string signature;
};

class DeviceRequestSigner {
 public:
  virtual ~DeviceRequestSigner() = default;
  // Signs "POST" and `path` ("/v1/events/telegram" or "/v1/events/notifications") with the
  // body's SHA-256 (64 lowercase hexadecimal digits) with the identity in `device_state_dir`.
  // Blocks the calling thread in file reads.
  virtual Result<AccountDeviceRequestProof> sign_request(const std::filesystem::path& device_state_dir,
                                                         std::string_view path, std::string_view body_sha256) const = 0;
};

using DeviceRequestSignerRef = std::shared_ptr<const DeviceRequestSigner>;

// The signer the channels use unless given another: the device identity's, for the two relay
// paths only (any other path fails).
DeviceRequestSignerRef default_device_request_signer();

}  // namespace velmora::messaging
