#pragma once
// Feeds one stable file into a fingerprint: [display name as a text,] its 68-byte revision, then
// its raw bytes. All or nothing: on any failure the caller's hasher is exactly as before the call.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps::fingerprint_stream {

Result<StableFingerprintFileRevision> append(FingerprintHasher& hasher, const std::filesystem::path& path,
                                             std::string_view label, std::uint64_t max_bytes, bool allow_empty);
Result<StableFingerprintFileRevision> append(FingerprintHasher& hasher, const std::filesystem::path& path,
                                             std::string_view label, std::uint64_t max_bytes, bool allow_empty,
                                             std::string_view display_name);

}  // namespace velmora::headless_jps::fingerprint_stream
