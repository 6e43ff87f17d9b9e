#pragma once
// The account client's device calls: register this Mac, rotate its request-signing key, list,
// read, rename and unlink the account's devices, and publish this Mac's session snapshot. Each
// builds one request (15-second time-out, the publication 5 s), carries the bearer token and a
// device proof (every path under "/v1/account/devices" needs one), sends it once and returns the
// decoded answer or the client's error, with the call's secrets scrubbed from any server message.
// They sit beside the client rather than inside it because the device records live above it.

#include <stop_token>
#include <string_view>

#include "account_client/account_client.hpp"
#include "account_devices/account_device.hpp"
#include "private_state/device_proof_records.hpp"

namespace velmora::mac::AccountDeviceEndpoints {

inline constexpr std::string_view devicesPath = "/v1/account/devices";
inline constexpr std::string_view registerPath = "/v1/account/devices/register";
inline constexpr std::string_view sessionPath = "/v1/account/devices/session";

// The requests before the proof step.
AccountResult<AccountHTTPRequest> makeRegisterDeviceURLRequest(const AccountClient& client,
                                                               const AccountDeviceRegisterRequest& request,
                                                               std::string_view accessToken);
// Refuses (deviceProofUnavailable) a device id that is not a canonical lower-case UUID, keys that
// are not two different 64-digit lower-case hexadecimal texts, or a password empty or over 256 bytes.
AccountResult<AccountHTTPRequest> makeDeviceRequestSigningKeyRotationURLRequest(
    const AccountClient& client, std::string_view deviceID, const AccountDeviceRequestKeyRotationRequest& rotation,
    std::string_view accessToken);
AccountResult<AccountHTTPRequest> makeRenameDeviceURLRequest(const AccountClient& client, std::string_view id,
                                                             const AccountDeviceRenameRequest& rename,
                                                             std::string_view accessToken);
AccountHTTPRequest makeUnlinkDeviceURLRequest(const AccountClient& client, std::string_view id,
                                              std::string_view accessToken);
AccountResult<AccountHTTPRequest> makePublishDeviceSessionURLRequest(const AccountClient& client,
                                                                     const AccountDeviceSessionPublishRequest& request,
                                                                     std::string_view accessToken);

AccountResult<AccountDeviceResponseEnvelope> registerDevice(const AccountClient& client,
                                                            const AccountDeviceRegisterRequest& request,
                                                            std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceResponseEnvelope> rotateDeviceRequestSigningKey(
    const AccountClient& client, std::string_view deviceID, const AccountDeviceRequestKeyRotationRequest& rotation,
    std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceListResponse> listDevices(const AccountClient& client, std::string_view accessToken,
                                                     std::stop_token stop = {});
AccountResult<AccountDeviceResponseEnvelope> getDevice(const AccountClient& client, std::string_view id,
                                                       std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceResponseEnvelope> renameDevice(const AccountClient& client, std::string_view id,
                                                          std::string_view displayName, std::string_view accessToken,
                                                          std::stop_token stop = {});
// Any 2xx answer succeeds; its body is not read.
AccountResult<std::monostate> unlinkDevice(const AccountClient& client, std::string_view id,
                                           std::string_view accessToken, std::stop_token stop = {});
AccountResult<AccountDeviceResponseEnvelope> publishDeviceSession(const AccountClient& client,
                                                                  const AccountDeviceSessionPublishRequest& request,
                                                                  std::string_view accessToken,
                                                                  std::stop_token stop = {});

}  // namespace velmora::mac::AccountDeviceEndpoints
