#pragma once
// The text forms of the state directory's files (internal to src/transfer): "device.toml" in its
// current and legacy forms, the keychain item's JSON, and "trusted-peers.toml". Readers answer
// nothing (or a fixed fault) for text that is not exactly their form; they never quote the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "error/result.hpp"
#include "transfer/identity.hpp"
#include "transfer/records.hpp"

namespace velmora::transfer::state_files {

struct PersistedDeviceIdentityFile {
  std::int64_t schema_version = 2;
  std::string device_id;
  std::uint64_t created_at_unix_seconds = 0;
  std::string age_public_key;
  std::string signing_public_key_hex;
  std::string request_signing_public_key_hex;
  std::string secret_reference;
};

struct LegacyDeviceIdentityFile {
  std::string device_id;
  std::uint64_t created_at_unix_seconds = 0;
  crypto::SecretString age_secret_key;
  std::string age_public_key;
  crypto::SecretString signing_secret_key_hex;
  std::string signing_public_key_hex;
  crypto::SecretString auth_token;
};

// Exactly the seven keys of each form, with their types; anything else is nothing. The secret
// texts of the parsed document are wiped before the reader returns.
std::optional<PersistedDeviceIdentityFile> read_persisted_identity(std::string_view text);
std::optional<LegacyDeviceIdentityFile> read_legacy_identity(std::string_view text);
// One "key = value" line per key, in order; the TOML encode error for a text that is not UTF-8.
Result<std::string> write_persisted_identity(const PersistedDeviceIdentityFile& file);

// The keychain item's compact JSON (members in order, absent and empty ones left out), and its
// strict reader (unknown or repeated members, wrong types: nothing). Both wipe what they held.
crypto::SecretString write_secrets(const DeviceIdentitySecrets& secrets);
std::optional<DeviceIdentitySecrets> read_secrets(std::string_view json);

enum class PeersFault { corrupt };
// The `peers` array of tables; keys a peer does not know are skipped, a missing or mistyped key is
// the fault. The checks of the peers' values are the caller's.
std::expected<std::vector<TrustedPeer>, PeersFault> read_trusted_peers(std::string_view text);
Result<std::string> write_trusted_peers(const std::vector<TrustedPeer>& peers);

}  // namespace velmora::transfer::state_files
