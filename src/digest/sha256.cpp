/*
 * Joins the one-shot hash and the hex spelling in one call.
 */
#include "digest/sha256.hpp"

#include "digest/sha256_hasher.hpp"

namespace velmora::digest {

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace velmora::digest
