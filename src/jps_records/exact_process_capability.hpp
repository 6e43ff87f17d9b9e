#pragma once
// A handle bound to one exact process instance, through which the build broker stops its
// children. The handle never reaches a later process that reuses the pid.

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::headless_jps {

class ExactUnixProcessCapability {
 public:
  virtual ~ExactUnixProcessCapability() = default;

  // Sends `signal` to the bound instance only. An instance that has already exited counts
  // as success; a failure is its display text.
  virtual std::expected<void, std::string> signal_exact(std::int32_t signal) = 0;

  // True once the bound instance has exited, false while it runs; a failure is its text.
  // Never blocks.
  virtual std::expected<bool, std::string> is_exited_exact() = 0;
};

}  // namespace velmora::headless_jps
