// The schema snapshot file reader: any text either fails as a Json error or reads into a snapshot
// whose written form reads back equal.

#include "database/generator/snapshot.hpp"
#include "fuzz/fuzz_target.hpp"

VELMORA_FUZZ_TARGET(schema_snapshot) {
  const auto snapshot = velmora::database::generator::parse_snapshot(input);
  if (!snapshot) {
    VELMORA_FUZZ_CHECK(snapshot.error().is<velmora::VelmoraError::Json>());
    return;
  }
  const auto written = velmora::database::generator::render_snapshot(*snapshot);
  VELMORA_FUZZ_CHECK(written.has_value());
  const auto again = velmora::database::generator::parse_snapshot(*written);
  VELMORA_FUZZ_CHECK(again.has_value() && *again == *snapshot);
}
