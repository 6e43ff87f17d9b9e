#pragma once
// The JVM's size notation for -Xmx and -Xms: decimal digits with an optional unit letter.
// It sits below the project model and the build-memory policy, which both read JVM sizes.
// Pure; every message names the setting through the caller's label and option.

#include <cstdint>
#include <string_view>

#include "error/result.hpp"

namespace velmora::jvm_memory_size {

struct JvmMemorySize {
  std::uint64_t bytes = 0;      // the exact size
  std::uint64_t mebibytes = 0;  // bytes / 1 MiB, rounded up
};

// The size written after the option name (`-Xmx` or `-Xms`, shown in the messages): decimal
// digits with an optional unit letter k, m, g or t in either case. Fails on an empty, zero,
// malformed or overflowing size. No heap-range checks.
Result<JvmMemorySize> translate_jvm_memory_size(std::string_view value, std::string_view label,
                                                std::string_view option);

}  // namespace velmora::jvm_memory_size
