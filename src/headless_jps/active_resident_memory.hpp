#pragma once
// The resident memory of a bound broker compiler, asked of the project's build broker.
//
// The broker does not answer resident-memory probes yet, so this answers nothing: admission
// then gives the compiler no resident credit and reserves its whole outstanding claim, which
// is the conservative reading. Never blocks.

#include <cstdint>
#include <optional>

#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {
struct ActiveCompilerMemoryTarget;
}  // namespace velmora::build_memory_admission

namespace velmora::headless_jps::active_resident_memory::native {

// Bounded by the earlier of `deadline` and 200 ms after the call.
std::optional<std::uint64_t> observe(const build_memory_admission::ActiveCompilerMemoryTarget& target,
                                     rt::Clock::time_point deadline);

}  // namespace velmora::headless_jps::active_resident_memory::native
