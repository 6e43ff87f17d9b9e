/*
 * Checks a device's two public transfer keys against their fingerprints and derives a pairing code
 * from the keys and the device id. Both ways of making an identity end in the same checks.
 * Expected codes and typed codes are grouped by the same helper, so matching them comes down to
 * comparing two strings.
 */
#include "account_devices/device_transfer_identity.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "transfer/proof_tags.hpp"

namespace velmora::mac {

namespace {

// Upper-case digits are refused, so a key has one accepted spelling and therefore one fingerprint.
bool isLowerHexKey(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Four groups of four joined by "-".
std::string groupedPairingSymbols(std::string_view symbols) {
  std::string code;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // Dashes go before symbols 4, 8 and 12, counted from 0, so 16 symbols give 19 characters with
    // none at either end.
    if (i > 0 && i % 4 == 0) code += '-';
    code += symbols[i];
  }
  return code;
}

}  // namespace

std::string AccountDeviceTransferIdentity::fingerprint(std::string_view keyText) { return digest::sha256_hex(keyText); }

std::optional<AccountDeviceTransferIdentity> AccountDeviceTransferIdentity::make(std::string_view encryptionPublicKey,
                                                                                 std::string_view signingPublicKey,
                                                                                 std::string_view encryptionFingerprint,
                                                                                 std::string_view signingFingerprint) {
  const std::string_view encryption = text::trim(encryptionPublicKey);
  const std::string_view signing = text::trim(signingPublicKey);
  if (encryption.empty() || !isLowerHexKey(signing, 64)) return std::nullopt;
  if (!AccountDeviceTransferFingerprints::isFingerprint(encryptionFingerprint) ||
      !AccountDeviceTransferFingerprints::isFingerprint(signingFingerprint))
    return std::nullopt;
  // Each hash covers the trimmed key text, not decoded key bytes, so white space around a key does
  // not change the outcome.
  if (fingerprint(encryption) != encryptionFingerprint || fingerprint(signing) != signingFingerprint)
    return std::nullopt;
  return AccountDeviceTransferIdentity{
      std::string(encryption), std::string(signing),
      AccountDeviceTransferFingerprints{std::string(encryptionFingerprint), std::string(signingFingerprint)}};
}

std::optional<AccountDeviceTransferIdentity> AccountDeviceTransferIdentity::make(const AccountDevice& device) {
  if (!device.transferEncryptionPublicKey || !device.transferSigningPublicKey ||
      !device.transferEncryptionFingerprint || !device.transferSigningFingerprint)
    return std::nullopt;
  return make(*device.transferEncryptionPublicKey, *device.transferSigningPublicKey,
              *device.transferEncryptionFingerprint, *device.transferSigningFingerprint);
}

std::optional<std::string> AccountDevicePairingCode::normalized(std::string_view code) {
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  // The root locale makes the upper-casing independent of the user's language settings.
  upper.toUpper(icu::Locale::getRoot());
  std::string kept;
  for (int32_t i = 0; i < upper.length();) {
    const UChar32 scalar = upper.char32At(i);
    // Moves by whole code point, so a character stored as a surrogate pair is read once and not as
    // two halves.
    i = upper.moveIndex32(i, 1);
    if (scalar == '-' || u_isUWhiteSpace(scalar)) continue;
    // The range test must come before the narrowing cast: U+0141 cut to one byte is 0x41, which
    // would pass as "A".
    if (scalar > 0x7F || alphabet.find(static_cast<char>(scalar)) == std::string_view::npos) return std::nullopt;
    kept += static_cast<char>(scalar);
    // Stops at the 17th symbol, so a long paste is not collected to its end.
    if (kept.size() > 16) return std::nullopt;
  }
  if (kept.size() != 16) return std::nullopt;
  return groupedPairingSymbols(kept);
}

std::optional<std::string> AccountDevicePairingCode::expected(std::string_view deviceID,
                                                              const AccountDeviceTransferIdentity& identity) {
  // Hashing the canonical id gives the same code whichever letter case the caller's id has.
  const auto canonical = canonicalLowercaseUUID(deviceID);
  if (!canonical) return std::nullopt;
  // The engine derives the same code from the same text: its tag, then each part after a line feed.
  std::string input(transfer::kDevicePairingTag);
  // The order and the line feeds are part of the code's definition; changing either changes the
  // codes, and the two sides no longer agree.
  for (const std::string_view part : {std::string_view(*canonical), std::string_view(identity.encryptionPublicKey),
                                      std::string_view(identity.signingPublicKey)}) {
    input += '\n';
    input += part;
  }
  const auto digest = digest::sha256(input);
  std::string symbols;
  // Takes 16 times 5 bits, the first 80 bits (10 bytes) of the digest, highest bit first. With
  // leading bytes 0xB7 0x50, the bits 10110 give 22, "P", and the next five, 11101, span both
  // bytes and give 29, "X". Five bits never exceed 31, so the index stays inside the 32-symbol
  // alphabet.
  for (int symbol = 0; symbol < 16; ++symbol) {
    unsigned value = 0;
    for (int bit = 0; bit < 5; ++bit) {
      const int at = symbol * 5 + bit;
      value = (value << 1) | ((static_cast<unsigned>(digest[static_cast<std::size_t>(at / 8)]) >> (7 - at % 8)) & 1u);
    }
    symbols += alphabet[value];
  }
  return groupedPairingSymbols(symbols);
}

std::optional<std::string> AccountDevicePairingCode::expected(const AccountDevice& device) {
  const auto identity = AccountDeviceTransferIdentity::make(device);
  if (!identity) return std::nullopt;
  return expected(device.id, *identity);
}

bool AccountDevicePairingCode::matches(std::string_view typed, const std::optional<std::string>& expectedCode) {
  const auto code = normalized(typed);
  return code && expectedCode && *code == *expectedCode;
}

}  // namespace velmora::mac
