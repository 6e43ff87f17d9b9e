#pragma once
// The out-of-memory classes of a build's JVMs, and the classifier that names the one class a
// JVM's printed text shows. Only a Java heap failure (`HeapSpace`, `GcOverhead`) is answered by
// giving the next build more heap. Pure; callable on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::build_memory_tuning {

enum class BuildMemoryFailureKind : std::uint8_t {
  HeapSpace,
  GcOverhead,
  Metaspace,
  DirectMemory,
  NativeThread,
  ArrayLimit,
  OtherOutOfMemory,
};

// JSON names in declaration order (for json::spellings in the records that carry a class).
inline constexpr std::array<std::string_view, 7> kBuildMemoryFailureKindJsonNames = {
    "heap_space", "gc_overhead", "metaspace", "direct_memory", "native_thread", "array_limit", "other_out_of_memory"};

// The form used inside messages: the enumerator's name, such as `Metaspace`.
std::string_view display_name(BuildMemoryFailureKind kind) noexcept;

// True for HeapSpace and GcOverhead.
bool is_responsive_to_heap_growth(BuildMemoryFailureKind kind) noexcept;

// The one out-of-memory class the text shows (two different classes make OtherOutOfMemory),
// or nothing when it shows none. Lines end at "\n" (a trailing "\r" dropped); a line holding
// "OutOfMemoryError" is judged by what follows each occurrence, any other line by the GC
// overhead, direct buffer and array limit texts. Exact, case-sensitive comparisons.
std::optional<BuildMemoryFailureKind> classify_exact_build_memory_failure(std::string_view text) noexcept;

}  // namespace velmora::build_memory_tuning
