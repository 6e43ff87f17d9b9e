#pragma once
// SHA-256 of a byte string, as 64 lower-case hexadecimal characters.

#include <string>
#include <string_view>

namespace velmora::digest {

std::string sha256_hex(std::string_view bytes);

}  // namespace velmora::digest
