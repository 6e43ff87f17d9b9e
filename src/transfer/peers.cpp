/*
 * Keeps the list of devices the user trusts and decides whether a sender or recipient matches it.
 * Bytes from disk pass through a UTF-8 check, the parser and the validators before a caller sees a
 * peer, and a changed list passes the same validators before it is written. Loading and saving
 * share one lock, with the file status from the load handed on to the replacement. The trust
 * checks at the end do no file work: they compare keys with a list the caller has already loaded,
 * so they are only as current as that list.
 */
#include "transfer/peers.hpp"

#include <algorithm>
#include <set>

#include "crypto/age.hpp"
#include "crypto/primitives.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/primitives.hpp"
#include "transfer/private_file.hpp"
#include "transfer/state_files.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

// The shared private-file code takes its name, limit and error texts from this table, so metadata
// checks, opening, reading and replacing all report in terms of the peers file.
constexpr private_file::Texts kPeersFile = {
    .name = kTrustedPeersFileName,
    .not_regular = "trusted peers path is not a regular file",
    .not_owned = "trusted peers file is not owned by the current user",
    .unsafe_links = "trusted peers file has an unsafe link count",
    .changed_opening = "trusted peers file changed while opening",
    .not_private = "trusted peers file permissions are not private",
    .too_large = "trusted peers file is too large",
    .changed_loading = "trusted peers file changed while loading",
    .changed_saving = "trusted peers file changed while saving",
    .reserve_failed = "failed to reserve a private trusted peers file",
    .max_bytes = kMaxTrustedPeersBytes,
    .reopen_compares_version = true,
};

VelmoraError message(std::string text) { return VelmoraError::message(std::move(text)); }

// The limit counts bytes, not characters: 128 two-byte characters fit, 129 do not.
bool is_valid_label(std::string_view label) { return label.size() <= 256 && !text::has_control_or_invalid(label); }

bool is_lower_sha256(std::string_view value) { return value.size() == 64 && text::is_lower_hex(value); }

}  // namespace

Status validate_trusted_peers_metadata(const struct stat& status) {
  return private_file::validate_metadata(status, kPeersFile);
}

Result<std::optional<UniqueFd>> open_trusted_peers_file(int directory) { return private_file::open(directory, kPeersFile); }

// Checks run from form to meaning and stop at the first failure. The fingerprints are compared
// with the keys only after both keys and both fingerprints are well formed, so a mismatch message
// means two valid but unrelated values.
Status validate_transfer_public_identity(std::string_view device_id, std::string_view encryption_public_key,
                                         std::string_view signing_public_key_hex,
                                         std::string_view encryption_fingerprint, std::string_view signing_fingerprint) {
  TRY(validate_device_id(device_id));
  // The cap comes before parsing, so an oversized text is refused without being parsed.
  if (encryption_public_key.size() > 1'024) return message("peer encryption public key is invalid");
  const auto recipient = crypto::age::parse_recipient(encryption_public_key);
  if (!recipient) return message("peer encryption public key is invalid");
  // Printing the parsed key must give back the same text. Peers are compared and fingerprinted by
  // text, so a second spelling of one key would otherwise count as another key.
  if (recipient->text() != encryption_public_key) return message("peer encryption public key is not canonical");
  const auto key = text::decode_hex(signing_public_key_hex);
  // The order matters: the test of `key` must precede its dereference in the point check.
  if (signing_public_key_hex.size() != 64 || !text::is_lower_hex(signing_public_key_hex) || !key ||
      !crypto::ed25519_is_valid_point(*key)) {
    return message("peer signing public key is invalid");
  }
  if (!is_lower_sha256(encryption_fingerprint)) return message("peer encryption fingerprint is invalid");
  if (!is_lower_sha256(signing_fingerprint)) return message("peer signing fingerprint is invalid");
  // The hash covers the key's text, not its decoded bytes. The signing fingerprint below likewise
  // hashes the 64 hex characters rather than the 32 bytes they stand for.
  if (encryption_fingerprint != sha256_hex(encryption_public_key)) {
    return message("peer encryption fingerprint does not match its public key");
  }
  if (signing_fingerprint != sha256_hex(signing_public_key_hex)) {
    return message("peer signing fingerprint does not match its public key");
  }
  return ok();
}

Status validate_trusted_peer(const TrustedPeer& peer) {
  if (peer.label && !is_valid_label(*peer.label)) return message("trusted peer label is invalid");
  return validate_transfer_public_identity(peer.device_id, peer.encryption_public_key, peer.signing_public_key_hex,
                                           peer.encryption_fingerprint, peer.signing_fingerprint);
}

Status validate_public_device_info(const DevicePublicInfo& info, std::string_view requested_device_id) {
  // A valid identity for some other device is still the wrong answer, so the id asked for is
  // compared first.
  if (info.device_id != requested_device_id) return message("transfer relay returned a different device id");
  if (info.display_name && !is_valid_label(*info.display_name)) {
    return message("transfer relay returned an invalid device label");
  }
  return validate_transfer_public_identity(info.device_id, info.encryption_public_key, info.signing_public_key_hex,
                                           info.encryption_fingerprint, info.signing_fingerprint);
}

Status validate_trusted_peers_file(const std::vector<TrustedPeer>& peers) {
  // The sets hold views into `peers`, which must stay unchanged while they are in use.
  std::set<std::string_view> ids, encryption_keys, signing_keys;
  for (const TrustedPeer& peer : peers) {
    if (!validate_trusted_peer(peer)) return message("trusted peers file is corrupt");
    // Each value must be unique by itself: two peers with different ids but one signing key are
    // refused, because a key has to point to a single device.
    if (!ids.insert(peer.device_id).second || !encryption_keys.insert(peer.encryption_public_key).second ||
        !signing_keys.insert(peer.signing_public_key_hex).second) {
      return message("trusted peers file contains duplicate identities");
    }
  }
  return ok();
}

Result<std::vector<TrustedPeer>> decode_trusted_peers(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return message("trusted peers file is corrupt");
  auto peers = state_files::read_trusted_peers(bytes);
  // The parser's own error is dropped, so callers see one message for unreadable text and
  // unreadable records alike.
  if (!peers) return message("trusted peers file is corrupt");
  TRY(validate_trusted_peers_file(*peers));
  return std::move(*peers);
}

Result<TrustedPeersSnapshot> load_trusted_peers_unlocked(const std::filesystem::path& state_dir,
                                                         const TransferStateLock& lock) {
  // The file is reached through the lock's directory descriptor while callers name a path.
  // Checking the path before and after the work ties the result to the directory they named.
  TRY(lock.revalidate_state_directory_path(state_dir));
  auto file = TRY(open_trusted_peers_file(lock.directory()));
  TrustedPeersSnapshot snapshot;
  // No file means nobody is trusted yet: the snapshot stays empty and this is not an error.
  if (!file) {
    TRY(lock.revalidate_state_directory_path(state_dir));
    return snapshot;
  }
  snapshot.status = TRY(private_file::status_of(file->get()));
  const std::string bytes = TRY(private_file::read_stable(lock.directory(), file->get(), kPeersFile));
  snapshot.peers = TRY(decode_trusted_peers(bytes));
  TRY(lock.revalidate_state_directory_path(state_dir));
  // The snapshot takes over the descriptor, so the file that was read stays open for as long as
  // the snapshot lives.
  snapshot.file = std::move(file);
  return snapshot;
}

Result<std::vector<TrustedPeer>> load_trusted_peers(const std::filesystem::path& state_dir) {
  const TransferStateLock lock = TRY(acquire_transfer_state_lock(state_dir, kTrustedPeersLock));
  TrustedPeersSnapshot snapshot = TRY(load_trusted_peers_unlocked(state_dir, lock));
  // The lock ends with this function. The returned list is a copy that a later change to the file
  // does not update, so code that means to write must use the unlocked loader under its own lock.
  return std::move(snapshot.peers);
}

Result<std::vector<TrustedPeer>> persist_trusted_peer(const std::filesystem::path& state_dir, const TrustedPeer& peer) {
  // A bad peer is refused before the lock is taken or the file is read.
  TRY(validate_trusted_peer(peer));
  const TransferStateLock lock = TRY(acquire_transfer_state_lock(state_dir, kTrustedPeersLock));
  TrustedPeersSnapshot snapshot = TRY(load_trusted_peers_unlocked(state_dir, lock));
  std::vector<TrustedPeer> peers = std::move(snapshot.peers);
  const auto same_id = std::find_if(peers.begin(), peers.end(), [&](const TrustedPeer& p) { return p.device_id == peer.device_id; });
  if (same_id != peers.end()) {
    // A known id may not change its keys or fingerprints through this call. When they match, the
    // new record replaces the old one, which is how a label is updated.
    if (same_id->encryption_public_key != peer.encryption_public_key ||
        same_id->signing_public_key_hex != peer.signing_public_key_hex ||
        same_id->encryption_fingerprint != peer.encryption_fingerprint ||
        same_id->signing_fingerprint != peer.signing_fingerprint) {
      return message("trusted peer identity conflict for device " + peer.device_id);
    }
    *same_id = peer;
  } else {
    peers.push_back(peer);
    // Sorting by device id makes the order independent of when peers were added. A replaced peer
    // needs no sort because its id is unchanged.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const TrustedPeer& a, const TrustedPeer& b) { return a.device_id < b.device_id; });
  }
  // The search above looks at ids only. This catches a new id that brings a key already held by
  // another peer, before anything is written.
  TRY(validate_trusted_peers_file(peers));
  const std::string text = TRY(state_files::write_trusted_peers(peers));
  // The same limit is in kPeersFile for loading, so a list too big to be read back is not saved.
  if (text.size() > kMaxTrustedPeersBytes) return message("trusted peers file is too large");
  TRY(lock.revalidate_state_directory_path(state_dir));
  TRY(private_file::replace(lock.directory(), text, snapshot.status, kPeersFile));
  // An error from this check comes after the replacement, so a failed call does not prove that the
  // old file is still in place.
  TRY(lock.revalidate_state_directory_path(state_dir));
  return peers;
}

// Compares the keys the manifest names with the stored ones and returns a copy of the stored
// record. It verifies no signature; that is separate work for the caller.
Result<TrustedPeer> ensure_trusted_sender(const std::vector<TrustedPeer>& peers, const TransferManifest& manifest) {
  const std::string& sender = manifest.signed_payload.sender_device_id;
  const auto found = std::find_if(peers.begin(), peers.end(), [&](const TrustedPeer& p) { return p.device_id == sender; });
  if (found == peers.end()) {
    return message("sender " + sender + " is not trusted; run transfer trust-device with the peer's out-of-band pairing code");
  }
  if (manifest.sender_signing_public_key_hex != found->signing_public_key_hex) {
    return message("sender signing key mismatch for device " + sender);
  }
  if (manifest.sender_encryption_public_key != found->encryption_public_key) {
    return message("sender encryption key mismatch for device " + sender);
  }
  return *found;
}

Status validate_recipient_trust(const std::vector<TrustedPeer>& peers, const DevicePublicInfo& recipient,
                                const std::optional<std::string>& expected_recipient_fingerprint) {
  const std::string& id = recipient.device_id;
  const auto found = std::find_if(peers.begin(), peers.end(), [&](const TrustedPeer& p) { return p.device_id == id; });
  // A stored peer decides the matter alone: its keys must match, and an expected fingerprint
  // passed along is not consulted.
  if (found != peers.end()) {
    if (recipient.encryption_public_key != found->encryption_public_key) {
      return message("recipient encryption key mismatch for device " + id);
    }
    if (recipient.signing_public_key_hex != found->signing_public_key_hex) {
      return message("recipient signing key mismatch for device " + id);
    }
    return ok();
  }
  if (expected_recipient_fingerprint) {
    // For an unknown recipient the fingerprint field is compared as given;
    // validate_public_device_info is what ties that field to the encryption key, so it has to run
    // on the record first.
    if (*expected_recipient_fingerprint != recipient.encryption_fingerprint) {
      return message("recipient fingerprint mismatch for device " + id);
    }
    return ok();
  }
  return message("recipient " + id + " is not trusted; run transfer trust-device first or pass --expected-recipient-fingerprint");
}

}  // namespace velmora::transfer
