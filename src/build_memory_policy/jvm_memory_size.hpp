#pragma once
// The size of a JVM -Xmx or -Xms option, and the build-memory policy's heap range.
// Pure functions; every message names the setting through the caller's label.

#include <cstdint>
#include <string_view>

#include "error/result.hpp"
#include "jvm_memory_size/jvm_memory_size.hpp"

namespace velmora::build_memory_policy {

// The policy's heap range, inclusive, in MiB.
inline constexpr std::uint64_t kMinHeapMebibytes = 256;
inline constexpr std::uint64_t kMaxHeapMebibytes = 131072;

using jvm_memory_size::JvmMemorySize;
using jvm_memory_size::translate_jvm_memory_size;

// The size written after the option name (`-Xmx` or `-Xms`, shown in the messages), as
// translate_jvm_memory_size reads it; for `-Xmx` it must also be at least 256 MiB ("{option}
// in {label} must be at least 256 MiB") and lie in the heap range (label "{option} in {label}").
Result<JvmMemorySize> parse_jvm_memory_size(std::string_view value, std::string_view label, std::string_view option);

// The mebibytes when 256 <= mebibytes <= 131072, else "{label} must be between 256 and 131072 MiB".
Result<std::uint64_t> validate_heap_range(std::uint64_t mebibytes, std::string_view label);

// A plain whole number of MiB: Unicode white space around it and one leading "+" allowed, else
// "{label} must be a positive integral MiB value"; then the heap range under the same label.
Result<std::uint64_t> parse_heap_mebibytes(std::string_view text, std::string_view label);

}  // namespace velmora::build_memory_policy
