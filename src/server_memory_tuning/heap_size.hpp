#pragma once
// The two texts of a JVM heap size: the one the engine writes for a launch (whole GiB as "g",
// else whole MiB as "m") and the one it reads (a positive number with a k, m or g unit, an
// optional "-Xmx"/"-Xms" in front). Pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::server_memory_tuning {

// Rounds up to whole MiB. Fails for 0 ("JVM heap size must be greater than zero") and above
// 2^64 - 2^20 ("JVM heap size is too large").
Result<std::string> format_gradle_heap_size(std::uint64_t bytes);

// "invalid JVM heap size `{}`; expected a positive integral k, m, or g value" for anything else.
Result<std::uint64_t> parse_gradle_heap_size_bytes(std::string_view text);

}  // namespace velmora::server_memory_tuning
