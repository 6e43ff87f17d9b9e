#pragma once
// This device's transfer identity in memory: the public half kept in "device.toml", the secret
// half in one keychain item named by `secret_reference`. Secret members are wiped when they go.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.hpp"

namespace velmora::transfer {

struct DeviceIdentityFile {
  std::string device_id;
  std::uint64_t created_at_unix_seconds = 0;
  crypto::SecretString age_secret_key;  // "AGE-SECRET-KEY-1…"
  std::string age_public_key;           // "age1…"
  crypto::SecretString signing_secret_key_hex;
  std::string signing_public_key_hex;
  crypto::SecretString request_signing_secret_key_hex;
  std::string request_signing_public_key_hex;
  std::optional<crypto::SecretString> previous_request_signing_secret_key_hex;
  std::optional<std::string> previous_request_signing_public_key_hex;
  std::vector<std::string> superseded_secret_references;
  crypto::SecretString auth_token;
  std::optional<std::string> secret_reference;
};

// The keychain item's data.
struct DeviceIdentitySecrets {
  crypto::SecretString age_secret_key;
  crypto::SecretString signing_secret_key_hex;
  crypto::SecretString request_signing_secret_key_hex;
  std::optional<crypto::SecretString> previous_request_signing_secret_key_hex;
  std::optional<std::string> previous_request_signing_public_key_hex;
  std::vector<std::string> superseded_secret_references;
  crypto::SecretString auth_token;
};

}  // namespace velmora::transfer
