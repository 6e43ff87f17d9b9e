#pragma once
// The facts about a live server JVM that key and bound its learned profile, and the proofs
// that the process is the one the profile is about: the runtime regime of its JDK, the launch
// id the engine gave it, its heap bounds, that it runs the selected JDK's own `java` and the
// expected Zedorizid environment. Stateless; reads /proc and the JDK's files only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::server_memory_monitor {

struct RuntimeHeapBounds {
  std::optional<std::uint64_t> initial_heap_bytes;
  std::optional<std::uint64_t> max_heap_bytes;
  friend bool operator==(const RuntimeHeapBounds&, const RuntimeHeapBounds&) = default;
};

// "jdk:{canonical home}:{sha-256 of a domain tag, the home and its `release` file}".
Result<std::string> runtime_regime(const std::filesystem::path& java_home);

// The `velmora.launch.id` property when it is 32 lower-case hex digits; nothing otherwise.
std::optional<std::string> exact_launch_id(std::string_view command_line);

// -Xms/-Xmx and -XX:InitialHeapSize=/-XX:MaxHeapSize= of the command line (quotes around a
// token ignored, the later option winning); a bad value fails.
Result<RuntimeHeapBounds> runtime_heap_bounds(std::string_view command_line);
Result<std::uint64_t> parse_runtime_heap_value(std::string_view value, std::string_view option);

// The canonical home of the selected JDK when the live process of `pid` (still the instance
// `process_instance_id`) runs that JDK's bin/java.
Result<std::filesystem::path> verified_live_java_home(std::uint32_t pid, std::string_view process_instance_id,
                                                      const std::filesystem::path& java_home);
Result<std::filesystem::path> validate_live_java_executable(const std::filesystem::path& java_home,
                                                            const std::filesystem::path& live_executable);

// The command line's Zedorizid environment assignment is exactly `expected`.
Status validate_runtime_environment(std::string_view command_line, std::string_view expected);

}  // namespace velmora::server_memory_monitor
