#pragma once
// Moving projects between devices through the transfer relay: registering this device, trusting
// a peer whose pairing code the user learned out of band, sending a project folder (zipped,
// encrypted to the peer, signed by this device) and receiving what trusted peers sent, once or
// at an interval until SIGINT. A pass handles its transfers oldest first and stops at the first
// one that is not proved: its sender trusted, its signature, its binding to this device and to
// the listed transfer id, both digests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "transfer/primitives.hpp"

namespace velmora::transfer {

Result<InitDeviceResponse> register_device(std::string_view server_url, std::string_view registration_token,
                                           const std::optional<std::filesystem::path>& state_dir);

struct TrustPeerResponse {
  std::string trusted_device;
  std::string encryption_fingerprint;
  std::string signing_fingerprint;
};

Result<TrustPeerResponse> trust_peer(std::string_view server_url, std::string_view device_id,
                                     std::string_view pairing_code,
                                     const std::optional<std::filesystem::path>& state_dir,
                                     const std::optional<std::string>& label);

struct SendProjectResponse {
  std::string transfer_id;
  std::string recipient_device_id;
  std::string project_name;
  std::string plaintext_sha256;
  std::string ciphertext_sha256;
};

Result<SendProjectResponse> send_project(std::string_view server_url, std::string_view recipient_device_id,
                                         const std::optional<std::filesystem::path>& state_dir,
                                         const std::optional<std::filesystem::path>& project_root,
                                         const std::optional<std::string>& expected_recipient_fingerprint);

// The last component as written (a trailing separator ignored) when it is UTF-8 and neither "."
// nor ".."; else "zedorizid-project".
std::string sent_project_name(const std::filesystem::path& project_root);

struct ListenRequest {
  std::string server_url;
  std::filesystem::path destination_root;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::string> expected_sender_device_id;
  std::chrono::seconds poll_interval{1};
  bool once = true;
};

struct ReceiveSummary {
  std::vector<std::filesystem::path> deployed;
  std::vector<std::string> skipped;
  std::uint64_t processed = 0;
};

Result<ReceiveSummary> listen(const ListenRequest& request);
Result<ReceiveSummary> receive_once_internal(const ListenRequest& request, const std::filesystem::path& state_dir);

std::string init_device_register_lines(const InitDeviceResponse& response);
std::string trust_peer_lines(const TrustPeerResponse& response);
std::string send_project_lines(const SendProjectResponse& response);
std::string receive_summary_lines(const ReceiveSummary& summary);

}  // namespace velmora::transfer
