#pragma once
// Reading the server heap limit property of an Application's VM arguments:
// `-Dvelmora.server.maxHeapBytes=<bytes>` or the legacy `-Dvelmora.server.maxHeapMiB=<MiB>`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project::server_memory_limit {

inline constexpr std::string_view kBytesProperty = "velmora.server.maxHeapBytes";
inline constexpr std::string_view kMibProperty = "velmora.server.maxHeapMiB";
inline constexpr std::string_view kLimitGrammarMessage =
    "Server memory limit must be one positive integer byte or legacy MiB value (no duplicates or indirection).";

// The limit in bytes (1 to 2^63 - 1), none when neither property is present. Fails with
// kLimitGrammarMessage on unbalanced quotes, a second heap-limit argument, a value that is not
// plain decimal digits, or a size out of range. Pure.
Result<std::optional<std::uint64_t>> parse_bytes(std::string_view vm_arguments);

}  // namespace velmora::project::server_memory_limit
