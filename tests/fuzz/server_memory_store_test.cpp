// The server memory tuning store through the strict JSON reader: a snapshot that reads and
// passes its checks is written again and must read back the same.

#include "fuzz/fuzz_target.hpp"
#include "server_memory_tuning/records.hpp"

namespace tuning = velmora::server_memory_tuning;

VELMORA_FUZZ_TARGET(server_memory_store) {
  const auto snapshot = tuning::read_snapshot_text(input);
  if (!snapshot || !snapshot->validate()) return;
  const auto written = tuning::snapshot_file_text(*snapshot);
  VELMORA_FUZZ_CHECK(written.has_value());
  if (!written) return;
  const auto again = tuning::read_snapshot_text(*written);
  VELMORA_FUZZ_CHECK(again.has_value());
  if (again) VELMORA_FUZZ_CHECK(*again == *snapshot);
}
