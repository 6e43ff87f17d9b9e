// The discovery cache file through the strict JSON reader: its reduced view, and the full
// snapshot, which must read back the same after it is written again.

#include "fuzz/fuzz_target.hpp"
#include "ide_discovery/cache.hpp"
#include "ide_discovery/records.hpp"

namespace discovery = velmora::ide_discovery;

VELMORA_FUZZ_TARGET(discovery_cache) {
  (void)discovery::read_cached_ide_discovery_snapshot(input);
  const auto snapshot = discovery::read_ide_discovery_snapshot(input);
  if (!snapshot) return;
  const std::string written = discovery::to_json_text(*snapshot, false);
  const auto again = discovery::read_ide_discovery_snapshot(written);
  VELMORA_FUZZ_CHECK(again.has_value());
  if (again) VELMORA_FUZZ_CHECK(*again == *snapshot);
}
