#pragma once
// SHA-512 (FIPS 180-4) of a byte string, as 128 lower-case hexadecimal characters.

#include <string>
#include <string_view>

namespace velmora::digest {

std::string sha512_hex(std::string_view bytes);

}  // namespace velmora::digest
