// The memory counters of /proc/<pid>/status.

#include "fuzz/fuzz_target.hpp"
#include "platform/proc_status.hpp"

VELMORA_FUZZ_TARGET(proc_status) { (void)velmora::platform::parse_proc_memory(input); }
