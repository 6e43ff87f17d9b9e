#pragma once
// The engine's probes for a prepared compiler's pre-write health check: the generation
// rediscovered from disk, the project's server activity and the JPS ownership scan.

#include "headless_jps/request_boundary_probes.hpp"

namespace velmora::process_scan {

headless_jps::RequestBoundaryProbes request_boundary_probes();

}  // namespace velmora::process_scan
