#pragma once
// The bounded run of the scan's short-lived tools (ps, lsof) lives with the process runners; the
// scan keeps its names for it.

#include "process/bounded_output.hpp"

namespace velmora::process_scan {

using process::BoundedChildOutput;
using process::run_bounded_process_output;

}  // namespace velmora::process_scan
