/*
 * Derives a short code from a device's public identity, and checks an entered code by deriving it
 * again from the peer's record.
 */
#include "transfer/pairing.hpp"

#include "digest/sha256_hasher.hpp"
#include "text/text.hpp"
#include "transfer/proof_tags.hpp"

namespace velmora::transfer {

std::string device_pairing_code(std::string_view device_id, std::string_view encryption_public_key,
                                std::string_view signing_public_key_hex) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string text(kDevicePairingTag);
  for (const std::string_view part : {device_id, encryption_public_key, signing_public_key_hex}) {
    text += '\n';
    text += part;
  }
  const digest::Sha256Digest digest = digest::sha256(text);
  std::string code;
  for (int symbol = 0; symbol < 16; ++symbol) {
    if (symbol > 0 && symbol % 4 == 0) code += '-';
    unsigned value = 0;
    for (int bit = 0; bit < 5; ++bit) {
      // Bits are taken from the high end of each byte. Symbol 1 covers bits 5 to 9: the low three
      // bits of byte 0, then the high two of byte 1. The last symbol ends at bit 79, so 10 digest
      // bytes are used.
      const int at = symbol * 5 + bit;
      value = (value << 1) | ((digest[static_cast<std::size_t>(at / 8)] >> (7 - at % 8)) & 1u);
    }
    code += kAlphabet[value];
  }
  return code;
}

Status validate_peer_pairing_code(const DevicePublicInfo& peer, std::string_view entered) {
  if (text::trim(entered) != device_pairing_code(peer.device_id, peer.encryption_public_key, peer.signing_public_key_hex)) {
    return VelmoraError::message("peer pairing code mismatch");
  }
  return ok();
}

}  // namespace velmora::transfer
