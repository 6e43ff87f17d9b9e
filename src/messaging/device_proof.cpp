#include "messaging/device_proof.hpp"

namespace velmora::messaging {
namespace {

class UnavailableSigner final : public DeviceRequestSigner {
 public:
  Result<AccountDeviceRequestProof> sign_request(const std::filesystem::path& /*device_state_dir*/,
                                                 std::string_view /*path*/,
                                                 std::string_view /*body_sha256*/) const override {
    return VelmoraError::message("device identity is unavailable");
  }
};

}  // namespace

DeviceRequestSignerRef default_device_request_signer() {
  static const DeviceRequestSignerRef signer = std::make_shared<UnavailableSigner>();
  return signer;
}

}  // namespace velmora::messaging
