#pragma once
// Random bytes from the kernel's cryptographic source (getrandom), for temporary-file
// suffixes, epochs and identities. Blocks only until the source is seeded at boot.

#include <cstddef>
#include <span>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// Fills `out` completely; fails only when the source does.
Status fill_random(std::span<unsigned char> out);

// `bytes` random bytes as 2 × `bytes` lowercase hexadecimal digits.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace velmora::platform
