#pragma once
// One bound broker compiler whose resident memory is probed: the target the host's build-memory
// admission names and the broker's probe owner answers about. It lives here, below the admission
// registry, so that both the probe client and the broker can use it.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::json {
class Value;
}  // namespace velmora::json

namespace velmora::headless_jps {

struct ActiveCompilerMemoryTarget {
  std::string project_root;
  std::string profile_digest;
  std::uint32_t broker_pid = 0;
  std::string broker_instance;
  std::uint32_t compiler_pid = 0;
  std::string compiler_instance;
  std::uint64_t full_claim_mebibytes = 0;
  std::uint64_t largest_heap_mebibytes = 0;

  // Project roots compare as paths, component by component.
  friend bool operator==(const ActiveCompilerMemoryTarget& a, const ActiveCompilerMemoryTarget& b);

  // Whether the broker and then the compiler are still exactly the named live instances; the
  // compiler is not looked at once the broker fails.
  bool processes_current() const;
};

// Strict: all eight keys required, unknown keys refused.
Result<ActiveCompilerMemoryTarget> read_active_compiler_memory_target(const json::Value& value);
nlohmann::ordered_json active_compiler_memory_target_json(const ActiveCompilerMemoryTarget& target);

}  // namespace velmora::headless_jps
