// The HotSpot performance-data decoder on one snapshot of a buffer.

#include "fuzz/fuzz_target.hpp"
#include "server_memory_monitor/perfdata_format.hpp"

VELMORA_FUZZ_TARGET(perfdata) { (void)velmora::server_memory_monitor::perfdata_format::decode(input); }
