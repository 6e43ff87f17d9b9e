#pragma once
// The heap settings of a server launch read from an Application's VM arguments: the -Xms and
// -Xmx bounds in bytes, and the user's server heap limit checked against them. The project's
// limit setter checks a new limit the same way, so the functions live with the limit property
// in project/server_memory_limit/heap_bounds.hpp; these are the launch's names for them.

#include "project/server_memory_limit/heap_bounds.hpp"

namespace velmora::commands {

using project::server_memory_limit::ApplicationHeapBounds;
using project::server_memory_limit::validate_server_memory_limit;
using project::server_memory_limit::validated_translated_application_heap_bounds;

}  // namespace velmora::commands
