#pragma once
// The size of a JVM -Xmx or -Xms option, and the build-memory policy's heap range.
// Pure functions; every message names the setting through the caller's label.

#include <cstdint>
#include <string_view>

#include "error/result.hpp"

namespace velmora::build_memory_policy {

struct JvmMemorySize {
  std::uint64_t bytes = 0;      // the exact size
  std::uint64_t mebibytes = 0;  // bytes / 1 MiB, rounded up
};

// The size written after the option name (`-Xmx` or `-Xms`, shown in the messages): decimal
// digits with an optional unit letter k, m, g or t in either case. Fails on an empty, zero,
// malformed or overflowing size; for `-Xmx` also below 256 MiB or outside the heap range.
Result<JvmMemorySize> parse_jvm_memory_size(std::string_view value, std::string_view label, std::string_view option);

// The size grammar of parse_jvm_memory_size alone, without the -Xmx heap-range checks.
Result<JvmMemorySize> translate_jvm_memory_size(std::string_view value, std::string_view label,
                                                std::string_view option);

// The mebibytes when 256 <= mebibytes <= 131072, else "{label} must be between 256 and 131072 MiB".
Result<std::uint64_t> validate_heap_range(std::uint64_t mebibytes, std::string_view label);

}  // namespace velmora::build_memory_policy
