#pragma once
// Incremental SHA-256 for callers that hash bytes as they stream past (file ranges, lines
// read piece by piece). Digests are the 32 raw bytes, compared as values.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of a byte string.
Sha256Digest sha256(std::string_view bytes);

// A digest as 64 lower-case hexadecimal characters.
std::string to_hex(const Sha256Digest& digest);

// One running SHA-256. finish() returns the digest of everything fed since construction
// or the last finish(), and starts over. Not thread-safe; movable, not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();
  // An independent hasher holding the same state, for callers that feed tentatively and keep the
  // result only when everything they fed was good.
  Sha256Hasher clone() const;

 private:
  void* context_ = nullptr;  // SHA256_CTX, kept out of this header
};

}  // namespace velmora::digest
