#pragma once
// The heap settings of a server launch read from an Application's VM arguments: the -Xms and
// -Xmx bounds in bytes, and the user's server heap limit checked against them. The project's
// limit setter checks a new limit the same way, so the functions live with the limit property
// in project/server_memory_limit/heap_bounds.hpp; these are the launch's names for them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "project/server_memory_limit/heap_bounds.hpp"

namespace velmora::project {
struct IdeaRunConfiguration;
}
namespace velmora::ide_runtime {
struct IntellijJavaRuntime;
}

namespace velmora::server_memory_monitor {

using project::server_memory_limit::ApplicationHeapBounds;
using project::server_memory_limit::validate_server_memory_limit;
using project::server_memory_limit::validated_translated_application_heap_bounds;

// What sizes an Application's server heap.
struct ServerApplicationMemoryInputs {
  std::optional<std::uint64_t> xmx_bytes;
  std::optional<std::uint64_t> server_memory_limit_bytes;
  std::optional<std::string> environment;  // the structured Zedorizid environment, when confirmed
  std::uint64_t xms_bytes = 0;             // 0 when the VM arguments set none
};

// The Application's heap bounds, its server heap limit and its environment. Fails with the heap
// bound and limit failures of its VM arguments (for example "Server memory limit is below the
// Application's Xms. Increase the limit or edit Xms in VM args."). The launch surface is checked
// no further than those failures; the Java runtime does not change the result yet.
Result<ServerApplicationMemoryInputs> resolve_server_application_memory_inputs(
    const std::filesystem::path& canonical_root, const project::IdeaRunConfiguration& application,
    const ide_runtime::IntellijJavaRuntime& runtime);

}  // namespace velmora::server_memory_monitor
