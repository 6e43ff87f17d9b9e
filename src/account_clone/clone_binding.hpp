#pragma once
// The checks that keep an account clone payload to its one clone request, its expected source
// and this Mac: the prepare request's bounds and the size of what prepare returns; on apply the
// manifest's binding to the request and both account devices, the expected source peer (so the
// signature must be the expected key's), the target fingerprints and the plaintext digest rule.
// Pure comparisons; every failure is a message error and changes nothing.

#include <optional>
#include <string>
#include <string_view>

#include "account_clone/clone_records.hpp"
#include "error/result.hpp"
#include "transfer/identity.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer {

Status validate_account_clone_request_metadata(const PrepareClonePayloadRequest& request);
Status validate_bounded_account_clone_metadata(const ClonePreparedFilePayload& payload);
Status verify_clone_manifest_binding(const TransferSignedPayload& payload, std::string_view clone_request_id,
                                     std::string_view source_account_device_id,
                                     std::string_view target_account_device_id);
Result<TrustedPeer> expected_clone_source_peer(std::string_view source_account_device_id,
                                               std::string_view expected_source_signing_public_key,
                                               std::string_view expected_source_transfer_fingerprint,
                                               const std::optional<std::string>& payload_source_transfer_fingerprint,
                                               const TransferManifest& manifest);
Status verify_clone_fingerprints(const CloneDownloadedPayload& payload, const DeviceIdentityFile& identity);
Status verify_clone_v2_target_encryption_fingerprints(std::string_view expected_target_transfer_fingerprint,
                                                      const std::optional<std::string>& payload_target_fingerprint,
                                                      const DeviceIdentityFile& identity);
Status verify_clone_plaintext_digest(const TransferSignedPayload& payload,
                                     const std::optional<std::string>& payload_plaintext_sha256,
                                     std::string_view computed_plaintext_sha256);

// 1 to `max` bytes (0 to `max` when `allow_empty`) and no control character.
bool is_bounded_clone_text(std::string_view text, std::size_t max, bool allow_empty = false);
bool is_lower_hex_digest(std::string_view text);

}  // namespace velmora::transfer
