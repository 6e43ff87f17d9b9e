#pragma once
// The engine's probes for a prepared compiler's pre-write health check: the generation
// rediscovered from disk, the project's server activity and the JPS ownership scan; and what a
// request's run asks of the process scanner besides.

#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_compiler/request_boundary_probes.hpp"
#include "jps_ownership/standalone_jps_ownership.hpp"

namespace velmora::headless_jps {

RequestBoundaryProbes request_boundary_probes();

// The scan's owners as a run reads them, in scan order.
PreparedJpsBuild::OwnershipScan run_ownership_scan(const StandaloneJpsOwnershipScan& scan);

// The probes above, the ownership proof and the standalone ownership scan; the request peak's
// sampler is host memory's and left to the caller.
PreparedJpsBuild::RunServices request_run_services();

}  // namespace velmora::headless_jps
