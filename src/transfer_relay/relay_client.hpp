#pragma once
// The transfer relay's HTTP calls. Each call validates the base URL, opens its own client and
// sends one request with the device's relay token as bearer credential. A call connects within
// 10 s and gives up when the transfer stays below 1 KiB/s for 60 s; whole archives move, so there
// is no fixed total. A refusal becomes "transfer request failed with status {code reason}: {body}"
// with at most 4,096 bytes of the body and its control characters replaced, since the text
// comes from a remote peer and goes to a terminal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "http/client.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

inline constexpr std::size_t kRelayErrorBodyLimit = 4'096;
// An upload or download is held whole in memory; a relay cannot make us hold more than this.
inline constexpr std::uint64_t kRelayPayloadLimit = 4'294'967'296;

http::ClientSettings relay_client_settings();

Result<http::Response> ensure_success_status(http::Response response);
// The refusal text of a body: lossy UTF-8, cut to 4,096 bytes at a character boundary, control
// characters (ESC included) as U+FFFD.
std::string relay_error_body(std::string_view body);

Status post_device_registration(std::string_view server_url, std::string_view registration_token,
                                const RegisterDeviceBody& body);
// The device's public identity, checked against the requested id.
Result<DevicePublicInfo> fetch_public_device(std::string_view server_url, std::string_view auth_token,
                                             std::string_view device_id);
// Exactly two parts: "manifest" (the compact JSON) and "payload" named "project.age".
Status upload_transfer(std::string_view server_url, std::string_view auth_token, const TransferManifest& manifest,
                       std::string_view ciphertext);
Result<std::vector<PendingTransferInfo>> fetch_pending_transfers(std::string_view server_url,
                                                                 std::string_view auth_token);
Result<TransferManifest> fetch_manifest(std::string_view server_url, std::string_view auth_token,
                                        std::string_view transfer_id);
Result<std::string> fetch_payload(std::string_view server_url, std::string_view auth_token,
                                  std::string_view transfer_id);
Status acknowledge_transfer(std::string_view server_url, std::string_view auth_token, std::string_view transfer_id);

}  // namespace velmora::transfer
