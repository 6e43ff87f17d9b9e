/*
 * Holds the one shared stop flag, which starts out false.
 */
#include "build_accelerator/watch_stop.hpp"

namespace velmora::build_accelerator::watch {

std::atomic<bool> STOP_REQUESTED{false};

}  // namespace velmora::build_accelerator::watch
