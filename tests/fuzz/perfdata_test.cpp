// The HotSpot performance-data decoder on one snapshot of a buffer: a sample it gives adds up,
// and no space uses more than it has committed.

#include "fuzz/fuzz_target.hpp"
#include "server_memory_monitor/perfdata_format.hpp"

VELMORA_FUZZ_TARGET(perfdata) {
  const auto sample = velmora::server_memory_monitor::perfdata_format::decode(input);
  if (!sample) return;
  VELMORA_FUZZ_CHECK(sample->eden_used_bytes <= sample->eden_committed_bytes);
  VELMORA_FUZZ_CHECK(sample->survivor_used_bytes <= sample->survivor_committed_bytes);
  VELMORA_FUZZ_CHECK(sample->old_used_bytes <= sample->old_committed_bytes);
  VELMORA_FUZZ_CHECK(sample->heap_used_bytes ==
                     sample->eden_used_bytes + sample->survivor_used_bytes + sample->old_used_bytes);
  VELMORA_FUZZ_CHECK(sample->heap_committed_bytes ==
                     sample->eden_committed_bytes + sample->survivor_committed_bytes + sample->old_committed_bytes);
  VELMORA_FUZZ_CHECK(sample->heap_committed_bytes > 0);
}
