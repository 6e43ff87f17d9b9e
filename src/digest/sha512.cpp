/*
 * Hashes a byte string in one OpenSSL EVP call and renders the 64 digest bytes as text.
 */
#include "digest/sha512.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace velmora::digest {

std::string sha512_hex(std::string_view bytes) {
  // Set up once, on the first call, then reused; EVP_sha512 steps in when the fetch yields null.
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return md != nullptr ? md : EVP_sha512();
  }();
  std::array<unsigned char, 64> out{};
  unsigned int length = 0;
  // Hashing memory only fails when the library itself is broken.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm, nullptr) != 1 || length != out.size()) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(128);
  for (unsigned char byte : out) {
    // High nibble first: 0xA5 becomes "a5".
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xF]);
  }
  return hex;
}

}  // namespace velmora::digest
