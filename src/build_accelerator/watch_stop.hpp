#pragma once
// The engine-wide stop request of the Build Accelerator watch: its termination-signal handler
// sets it, and short-lived tool runs read it (acquire) to give up early.

#include <atomic>

namespace velmora::build_accelerator::watch {

extern std::atomic<bool> STOP_REQUESTED;

}  // namespace velmora::build_accelerator::watch
