#pragma once
// The heap settings of a server launch read from an Application's VM arguments: the -Xms and
// -Xmx bounds in bytes, and the user's server heap limit checked against them. The launch's
// memory settings (server_memory_monitor/server_launch_memory.hpp) are these functions; the limit setter of
// this module checks a new limit with them too. Pure; writes nothing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project::server_memory_limit {

struct ApplicationHeapBounds {
  std::optional<std::uint64_t> initial_heap_bytes;  // -Xms; none when not given
  std::optional<std::uint64_t> max_heap_bytes;      // -Xmx; none when not given
};

// Translates the Application's -Xms and -Xmx into bytes with the JVM size notation (digits with
// an optional k/m/g/t unit). As on the JVM, a later occurrence overrides an earlier one. Fails
// with the size grammar's message (labelled "Application VM_PARAMETERS"), or with
// "Application VM_PARAMETERS has -Xms greater than -Xmx" when both are given and disagree.
Result<ApplicationHeapBounds> validated_translated_application_heap_bounds(std::string_view vm_arguments);

// The server heap limit of the VM arguments in bytes, or none when no limit is set. With a
// limit, refuses indirect JVM options ("Server memory limit cannot be combined with indirect
// JVM options.") and a limit below -Xms ("Server memory limit is below the Application's Xms.
// Increase the limit or edit Xms in VM args."); the grammar errors of the limit and of the heap
// bounds pass through.
Result<std::optional<std::uint64_t>> validate_server_memory_limit(std::string_view vm_arguments);

}  // namespace velmora::project::server_memory_limit
