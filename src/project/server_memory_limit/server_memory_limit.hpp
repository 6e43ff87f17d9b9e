#pragma once
// The server heap limit property of an Application's VM arguments (its parse is in
// parse.hpp): the JVM notation of a size, the MiB conversion and the rewrite of the property. Every failure here is the
// one message "Server memory limit must be one positive integer byte or legacy MiB value (no duplicates or
// indirection)." Pure text work: no files, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "project/server_memory_limit/parse.hpp"

namespace velmora::project::server_memory_limit {

// JVM heap-size notation: "<n>g" for whole GiB, else "<n>m" for whole MiB, else the bytes.
Result<std::string> format_heap_size(std::int64_t bytes);

// A MiB count in bytes (below 2^44, positive as a signed 64-bit product).
Result<std::int64_t> bytes(std::uint64_t mib);

// The text with its heap-limit argument replaced in place by the bytes form (or removed when
// `limit` is none); without one, a given limit is appended after one blank.
Result<std::string> replace(std::string_view vm_arguments, std::optional<std::int64_t> limit);

}  // namespace velmora::project::server_memory_limit
