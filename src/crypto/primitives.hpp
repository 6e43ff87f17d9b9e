#pragma once
// The primitives the device identity and the age format are built on, over OpenSSL 3: HMAC and
// HKDF with SHA-256, ChaCha20-Poly1305, X25519 and Ed25519 (RFC 2104, 5869, 8439, 7748, 8032),
// and the check that 32 bytes encode a point of the Ed25519 curve. Keys and outputs are raw
// bytes; secrets come back as SecretString. Every function is pure and thread-safe; a failure of
// the library itself (out of memory) is the only way the infallible ones can fail, and they abort.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "error/result.hpp"

namespace velmora::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

using Bytes32 = std::array<unsigned char, 32>;

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);

// HKDF-SHA256 output of `length` bytes (at most 8,160).
SecretString hkdf_sha256(std::string_view input_key, std::string_view salt, std::string_view info,
                         std::size_t length);

// ChaCha20-Poly1305 under one 32-byte key, reused for many messages (the context is set up once).
// Movable, not copyable; one thread at a time.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(std::string_view key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Ciphertext and tag (plaintext size + 16 bytes) appended to `out`.
  void seal(std::span<const unsigned char, kAeadNonceSize> nonce, std::string_view plaintext, std::string& out,
            std::string_view associated_data = {});
  // The plaintext appended to `out`; false (and `out` as it was) when the tag does not verify.
  bool open(std::span<const unsigned char, kAeadNonceSize> nonce, std::string_view sealed, std::string& out,
            std::string_view associated_data = {});

 private:
  void* encrypt_ = nullptr;  // EVP_CIPHER_CTX
  void* decrypt_ = nullptr;
};

// X25519: the public key of a private scalar, and the shared secret of a private key with a
// peer's public key. A shared secret of all zeros (a peer key of small order) fails with
// "X25519 shared secret is zero".
Bytes32 x25519_public_key(std::string_view private_key);
Result<SecretString> x25519(std::string_view private_key, std::string_view peer_public_key);

// Ed25519 with the 32-byte seed as the secret key (deterministic, no pre-hash).
Bytes32 ed25519_public_key(std::string_view seed);
std::array<unsigned char, kEd25519SignatureSize> ed25519_sign(std::string_view seed, std::string_view message);
// False for a bad signature, a key that is not a point, or a signature of the wrong size.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// An Ed25519 key made once from its seed (its public half derived once), for checking that half and
// signing with it. Movable, not copyable; one thread at a time. The library wipes the key when it
// goes.
class Ed25519Key {
 public:
  explicit Ed25519Key(std::string_view seed);
  ~Ed25519Key();
  Ed25519Key(Ed25519Key&& other) noexcept;
  Ed25519Key& operator=(Ed25519Key&& other) noexcept;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  Bytes32 public_key() const;
  std::array<unsigned char, kEd25519SignatureSize> sign(std::string_view message) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// Whether the 32 bytes decompress to a point of edwards25519 (RFC 8032 5.1.3): y below p, x² a
// square, and no sign bit on x = 0. Small-order points are points too.
bool ed25519_is_valid_point(std::string_view encoded);

// `size` bytes from the operating system's random source.
Result<SecretString> random_secret(std::size_t size);

}  // namespace velmora::crypto
