#include "messaging/device_proof.hpp"

#include "transfer/proofs.hpp"

namespace velmora::messaging {
namespace {

class DeviceIdentitySigner final : public DeviceRequestSigner {
 public:
  Result<AccountDeviceRequestProof> sign_request(const std::filesystem::path& device_state_dir, std::string_view path,
                                                 std::string_view body_sha256) const override {
    Result<transfer::AccountDeviceRequestProof> proof = VelmoraError::message("device request path is not a relay path");
    if (path == "/v1/events/telegram") proof = transfer::sign_telegram_notification_request(device_state_dir, body_sha256);
    if (path == "/v1/events/notifications") proof = transfer::sign_notification_relay_request(device_state_dir, body_sha256);
    if (!proof) return std::unexpected(std::move(proof.error()));
    return AccountDeviceRequestProof{std::move(proof->device_id), std::move(proof->timestamp), std::move(proof->nonce),
                                     std::move(proof->signature)};
  }
};

}  // namespace

DeviceRequestSignerRef default_device_request_signer() {
  static const DeviceRequestSignerRef signer = std::make_shared<DeviceIdentitySigner>();
  return signer;
}

}  // namespace velmora::messaging
