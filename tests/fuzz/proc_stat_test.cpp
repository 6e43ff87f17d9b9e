// The /proc/<pid>/stat parser.

#include "platform/proc_stat.hpp"
#include "fuzz/fuzz_target.hpp"

VELMORA_FUZZ_TARGET(proc_stat) {
  const auto stat = velmora::platform::parse_proc_stat(input);
  // The name is only one field of the line, so it must be shorter.
  if (stat) VELMORA_FUZZ_CHECK(stat->comm.size() < input.size());
}
