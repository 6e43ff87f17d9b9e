#pragma once
// The devices this one trusts for relay transfers, kept in "trusted-peers.toml" of the state
// directory (a 0600 single-link file of the user, at most 1,048,576 bytes), loaded and saved
// under the ".trusted-peers.lock" state lock. A save writes ".trusted-peers.toml.tmp-<24
// random>" , flushes it, proves the file it replaces unchanged since the load and renames it into
// place. Every public identity that enters the file is checked: the device id rule, a canonical
// age recipient of at most 1,024 bytes, a lower-case hex Ed25519 key that is a point of the curve,
// and the two fingerprints of those key texts. No two peers share a device id or a key.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "transfer/records.hpp"
#include "transfer/state_dir.hpp"

namespace velmora::transfer {

inline constexpr std::string_view kTrustedPeersFileName = "trusted-peers.toml";
inline constexpr std::size_t kMaxTrustedPeersBytes = 1'048'576;

struct TrustedPeersSnapshot {
  std::vector<TrustedPeer> peers;
  std::optional<platform::UniqueFd> file;  // the file read; none when there was none
  std::optional<struct stat> status;       // its status when it was read
};

// Takes the peers lock, loads, releases; a missing file is an empty list.
Result<std::vector<TrustedPeer>> load_trusted_peers(const std::filesystem::path& state_dir);
Result<TrustedPeersSnapshot> load_trusted_peers_unlocked(const std::filesystem::path& state_dir,
                                                         const TransferStateLock& lock);
// Opened read-only without following a link and narrowed to 0600; none when absent. Refusals:
// "trusted peers path is not a regular file", "trusted peers file is not owned by the current
// user", "trusted peers file has an unsafe link count", "trusted peers file changed while
// opening", "trusted peers file permissions are not private".
Result<std::optional<platform::UniqueFd>> open_trusted_peers_file(int directory);
Status validate_trusted_peers_metadata(const struct stat& status);
// "trusted peers file is corrupt" (not UTF-8, not the document, a peer that fails its checks),
// "trusted peers file contains duplicate identities".
Result<std::vector<TrustedPeer>> decode_trusted_peers(std::string_view bytes);
Status validate_trusted_peers_file(const std::vector<TrustedPeer>& peers);
// "trusted peer label is invalid" for a label over 256 bytes or with a control character; then
// the public identity.
Status validate_trusted_peer(const TrustedPeer& peer);
// In order: the device id rule, "peer encryption public key is invalid", "peer encryption public
// key is not canonical", "peer signing public key is invalid", "peer encryption fingerprint is
// invalid", "peer signing fingerprint is invalid", "peer encryption fingerprint does not match its
// public key", "peer signing fingerprint does not match its public key".
Status validate_transfer_public_identity(std::string_view device_id, std::string_view encryption_public_key,
                                         std::string_view signing_public_key_hex,
                                         std::string_view encryption_fingerprint, std::string_view signing_fingerprint);
// "transfer relay returned a different device id", "transfer relay returned an invalid device
// label", then the public identity.
Status validate_public_device_info(const DevicePublicInfo& info, std::string_view requested_device_id);
// Adds the peer (the list then sorted by device id) or refreshes its label and trust time; any
// other change under the same device id is "trusted peer identity conflict for device {id}".
// Returns the whole new list.
Result<std::vector<TrustedPeer>> persist_trusted_peer(const std::filesystem::path& state_dir, const TrustedPeer& peer);
// The trusted peer that sent the manifest, its keys equal to the manifest's.
Result<TrustedPeer> ensure_trusted_sender(const std::vector<TrustedPeer>& peers, const TransferManifest& manifest);
// Whether a transfer may be encrypted to the recipient: a trusted peer's keys, or else the
// expected fingerprint.
Status validate_recipient_trust(const std::vector<TrustedPeer>& peers, const DevicePublicInfo& recipient,
                                const std::optional<std::string>& expected_recipient_fingerprint);

}  // namespace velmora::transfer
