#pragma once
// Whether a durable fence belongs to the compiler generation of a launch: the project, the IDE
// build and home, the JDK, the Java executable, the compile-server root and the generation
// fingerprint. The Application is not part of a generation.

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_records/launch_inputs.hpp"

namespace velmora::headless_jps {

// "durable broker fence belongs to a different JPS capability generation" for every mismatch.
Status validate_durable_fence_generation(const DurableBrokerFence& fence, const LaunchStatusInputs& launch);

}  // namespace velmora::headless_jps
