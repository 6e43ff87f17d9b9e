#pragma once
// What an app-owned supervised Gradle run may not carry: any argument or JVM-option environment
// variable that could change JVM memory behind the build-memory admission's back, and any
// indirect option file. Also the Gradle heap size texts the admitted heaps are bound with.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "server_memory_tuning/heap_size.hpp"

namespace velmora::commands {

// "JAVA_OPTS", "GRADLE_OPTS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS", trimmed,
// ASCII case ignored.
bool is_jvm_option_environment_key(std::string_view key);
// The refusals of a command whose memory could be changed outside the admitted plan.
Status validate_supervised_gradle_memory_override_surface(const process::CommandSpec& spec);

// The Gradle heap size texts live with the other heap size texts.
using server_memory_tuning::format_gradle_heap_size;
using server_memory_tuning::parse_gradle_heap_size_bytes;

}  // namespace velmora::commands
