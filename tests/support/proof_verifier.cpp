/*
 * Rebuilds the texts that a device signs and checks Ed25519 signatures over them. The request,
 * session and password texts are a tag and its parts joined by newlines, while the registration
 * text puts a length before each field. A test builds the expected text here and passes it to
 * verify() with the key and signature in hex.
 */
#include "support/proof_verifier.hpp"

#include <openssl/evp.h>

#include <memory>

#include "transfer/proof_tags.hpp"

namespace velmora::testing::proof_verifier {
namespace {

// Takes lower-case digits only: "0a" gives the byte 10 (0 * 16 + 10), while "0A" or an odd length
// gives nothing. Empty input gives an empty string, which verify() then refuses by its size.
std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    // After a non-empty first part, an empty part still keeps its line: "t", "", "n" give
    // "t\n\nn".
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

}  // namespace

std::string request_text(std::string_view device_id, std::string_view method, std::string_view path_and_query,
                         std::string_view body_sha256, std::string_view timestamp, std::string_view nonce) {
  return lines({"velmora:account-device-request:v1", device_id, method, path_and_query, body_sha256, timestamp, nonce});
}

std::string session_text(std::string_view device_id, std::string_view issued_at, std::string_view nonce) {
  return lines({transfer::kAccountDeviceSessionTag, device_id, issued_at, nonce});
}

std::string password_text(std::string_view device_id, std::string_view normalized_email, std::string_view issued_at,
                          std::string_view nonce) {
  return lines({transfer::kPasswordSignInDeviceTag, device_id, normalized_email, issued_at, nonce});
}

std::string registration_bytes(const RegistrationFields& f) {
  std::string out(transfer::kAccountRegistrationDeviceTag);
  for (const std::string_view field : {std::string_view(f.device_id), std::string_view(f.normalized_email),
                                       std::string_view(f.display_name), std::string_view(f.platform),
                                       f.app_version ? std::string_view(*f.app_version) : std::string_view(),
                                       f.device_kind ? std::string_view(*f.device_kind) : std::string_view(),
                                       std::string_view(f.request_signing_public_key), std::string_view(f.issued_at),
                                       std::string_view(f.nonce)}) {
    // The length counts bytes, so "ab" becomes "\n2:ab" and a newline inside a name cannot pass
    // for a field boundary. An absent optional field gives "\n0:", the same as an empty one.
    out += "\n" + std::to_string(field.size()) + ":";
    out += field;
  }
  return out;
}

bool verify(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex) {
  const auto key_bytes = unhex(public_key_hex);
  const auto signature = unhex(signature_hex);
  // A raw Ed25519 key is 32 bytes and a signature 64.
  if (!key_bytes || key_bytes->size() != 32 || !signature || signature->size() != 64) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes->data()),
                                  key_bytes->size()),
      EVP_PKEY_free);
  if (!key) return false;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message goes in whole. Failure can
  // be 0 or negative, hence the comparison with 1.
  return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velmora::testing::proof_verifier
