#pragma once
// What an app-owned supervised Gradle run may not carry: any argument or JVM-option environment
// variable that could change JVM memory behind the build-memory admission's back, and any
// indirect option file. Also the Gradle heap size texts the admitted heaps are bound with.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process/command_spec.hpp"

namespace velmora::commands {

// "JAVA_OPTS", "GRADLE_OPTS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS", trimmed,
// ASCII case ignored.
bool is_jvm_option_environment_key(std::string_view key);
// The refusals of a command whose memory could be changed outside the admitted plan.
Status validate_supervised_gradle_memory_override_surface(const process::CommandSpec& spec);

// "{n}g" for a whole number of GiB, else "{n}m" (bytes rounded up to MiB).
Result<std::string> format_gradle_heap_size(std::uint64_t bytes);
// A positive integer with one k/m/g unit (case-insensitive), optionally after "-Xmx"/"-Xms".
Result<std::uint64_t> parse_gradle_heap_size_bytes(std::string_view text);

}  // namespace velmora::commands
