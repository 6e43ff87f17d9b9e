#include "headless_jps/active_resident_memory.hpp"

namespace velmora::headless_jps::active_resident_memory::native {

std::optional<std::uint64_t> observe(const build_memory_admission::ActiveCompilerMemoryTarget&, rt::Clock::time_point) {
  return std::nullopt;
}

}  // namespace velmora::headless_jps::active_resident_memory::native
