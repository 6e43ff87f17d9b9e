// The memory counters of /proc/<pid>/status.

#include "platform/proc_status.hpp"
#include "fuzz/fuzz_target.hpp"

VELMORA_FUZZ_TARGET(proc_status) { (void)velmora::platform::parse_proc_memory(input); }
