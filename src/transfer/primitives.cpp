/*
 * Checks and converts the texts behind device identities, manifests and the transfer server
 * address, keeping no state between calls. Signing and verifying both pass their key through the
 * same hex decoder and both work on the payload's JSON as to_json writes it, so a change in that
 * output breaks every signature made before it. The server URL is taken apart, each part is
 * checked, and the result is built again from the checked parts.
 */
#include "transfer/primitives.hpp"

#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "crypto/primitives.hpp"
#include "digest/sha256.hpp"
#include "platform/random.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "transfer/pairing.hpp"
#include "url/loopback.hpp"
#include "url/url.hpp"

namespace velmora::transfer {
namespace {

// Every URL refusal but the HTTPS rule ends in this one message, whichever part was at fault.
VelmoraError invalid_url() { return VelmoraError::message("transfer server URL is invalid"); }

bool is_device_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The WHATWG serialisation of an IPv6 address: lower-case words without leading zeros, the first
// longest run of two or more zero words written "::".
std::optional<std::string> normalized_ipv6(std::string_view bracketed) {
  // inet_pton takes the bare address, so the first and last characters, the brackets, are cut off.
  const std::string bare(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, bare.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> words{};
  // The bytes are in network order: 0x20 then 0x01 gives the word 0x2001.
  for (std::size_t i = 0; i < 8; ++i) words[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // A start of 8 means that no run was found; the writing loop stops at 7 and so never meets it.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a lone zero word stays
    // "0".
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    // 2001:db8:0:0:1:0:0:1 has runs of two at words 2 and 5. The first wins, and the word before
    // it has already written one colon, so one more gives "2001:db8::1:0:0:1". A run at word 0 has
    // no colon before it and writes both.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", words[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

Result<std::string> validate_lowercase_sha256(std::string_view value, std::string_view label) {
  if (value.size() != 64 || !text::is_lower_hex(value)) return VelmoraError::message(std::string(label) + " is invalid");
  return std::string(value);
}

Result<std::string> random_token(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 4 * 32> draws{};
  while (out.size() < length) {
    // One fill serves 32 candidates; a failed fill drops the characters gathered so far.
    TRY(platform::fill_random(draws));
    for (std::size_t i = 0; i + 4 <= draws.size() && out.size() < length; i += 4) {
      const std::uint32_t value = (std::uint32_t{draws[i]} << 24) | (std::uint32_t{draws[i + 1]} << 16) |
                                  (std::uint32_t{draws[i + 2]} << 8) | draws[i + 3];
      // The shift leaves 0 to 63. A first byte of 0x04 gives 1, "B"; 0xFC gives 63 and is dropped.
      // Folding 62 and 63 back into range would make two characters twice as likely as the others.
      const std::uint32_t index = value >> 26;
      if (index < kAlphabet.size()) out += kAlphabet[index];
    }
  }
  return out;
}

Result<crypto::SecretString> decode_fixed_hex(std::string_view text, std::string_view field) {
  // Checked before decoding, so no half-decoded secret is ever left unwiped.
  if (auto fault = text::hex_fault(text)) return VelmoraError::message(fmt::format("invalid {}: {}", field, *fault));
  // Two digits make a byte, so 62 digits are reported as "got 31".
  if (text.size() != 64) {
    return VelmoraError::message(fmt::format("invalid {}: expected 32 bytes, got {}", field, text.size() / 2));
  }
  crypto::SecretString bytes(std::string(32, '\0'));
  const auto nibble = [](char c) {
    // Correct only for hex digits, which the check above ensures. Setting bit 0x20 folds upper
    // case to lower: "4F" gives 4 and 15, the byte 0x4F.
    return static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  for (std::size_t i = 0; i < 32; ++i) {
    bytes.mutable_bytes()[i] = static_cast<unsigned char>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  }
  return bytes;
}

Result<std::string> validate_device_id(std::string_view text) {
  bool valid = !text.empty() && text.size() <= 128;
  for (const char c : text) valid = valid && is_device_id_character(c);
  if (!valid) return VelmoraError::message("device id contains unsupported characters: " + std::string(text));
  return std::string(text);
}

Result<std::string> sign_payload(const TransferSignedPayload& payload, std::string_view signing_secret_key_hex) {
  const crypto::SecretString seed = TRY(decode_fixed_hex(signing_secret_key_hex, "signing secret key"));
  const auto signature = crypto::ed25519_sign(seed.view(), to_json(payload));
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

Status verify_manifest_signature(const TransferManifest& manifest, const TrustedPeer& peer) {
  const crypto::SecretString key = TRY(decode_fixed_hex(peer.signing_public_key_hex, "peer signing public key"));
  // A key of the right length can still be no curve point; it gets its own message instead of
  // looking like a bad signature.
  if (!crypto::ed25519_is_valid_point(key.view())) {
    return VelmoraError::message("invalid peer signing key: not a point of the Ed25519 curve");
  }
  auto signature = text::decode_hex(manifest.signature_hex);
  if (!signature) return VelmoraError::message("invalid manifest signature: " + signature.error());
  if (signature->size() != crypto::kEd25519SignatureSize) {
    return VelmoraError::message(
        fmt::format("invalid manifest signature: expected 64 bytes, got {}", signature->size()));
  }
  if (!crypto::ed25519_verify(key.view(), to_json(manifest.signed_payload), *signature)) {
    return VelmoraError::message("manifest signature verification failed: signature does not match");
  }
  return ok();
}

InitDeviceResponse device_response(DeviceIdentityFile identity, std::string state_dir) {
  InitDeviceResponse out;
  // The fingerprints and the pairing code are computed before the moves below, which leave the
  // identity's strings unspecified.
  out.encryption_fingerprint = sha256_hex(identity.age_public_key);
  out.signing_fingerprint = sha256_hex(identity.signing_public_key_hex);
  out.pairing_code = device_pairing_code(identity.device_id, identity.age_public_key, identity.signing_public_key_hex);
  out.device_id = std::move(identity.device_id);
  out.state_dir = std::move(state_dir);
  out.encryption_public_key = std::move(identity.age_public_key);
  out.signing_public_key_hex = std::move(identity.signing_public_key_hex);
  out.request_signing_public_key_hex = std::move(identity.request_signing_public_key_hex);
  return out;
}

Result<std::string> validated_transfer_server_url(std::string_view text) {
  auto parsed = url::parse_url(text::trim(text));
  if (!parsed) return invalid_url();
  const url::Url& u = *parsed;
  // Slashes at both ends are ignored: "///" becomes empty and passes, while "/a/" leaves "a" and
  // is refused.
  std::string_view path = u.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (u.host.empty() || !path.empty() || !u.username.empty() || u.password || u.query || u.fragment ||
      (u.scheme != "https" && u.scheme != "http")) {
    return invalid_url();
  }
  std::string host = u.host;
  // Normalised before the loopback test, so that [0:0:0:0:0:0:0:1] is judged, and returned, as
  // [::1].
  if (host.starts_with('[')) {
    auto normalized = normalized_ipv6(host);
    if (!normalized) return invalid_url();
    host = std::move(*normalized);
  }
  if (u.scheme != "https" && !url::is_loopback_host(host, true)) {
    return VelmoraError::message("transfer server URL must use HTTPS outside loopback");
  }
  std::string out = u.scheme + "://" + host;
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

}  // namespace velmora::transfer
