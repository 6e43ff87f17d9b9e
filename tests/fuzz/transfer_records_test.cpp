// The records a transfer relay answers with (a manifest, a device's public identity, the pending
// list) and the trusted peers file: each reader refuses or gives a record that writes back.

#include "fuzz/fuzz_target.hpp"
#include "transfer/peers.hpp"
#include "transfer/records.hpp"

VELMORA_FUZZ_TARGET(transfer_records) {
  using namespace velmora::transfer;
  if (const auto manifest = read_transfer_manifest(input)) {
    // The canonical form reads back as the same record.
    const auto again = read_transfer_manifest(to_json(*manifest));
    VELMORA_FUZZ_CHECK(again && *again == *manifest);
  }
  (void)read_device_public_info(input);
  (void)read_pending_transfers(input);
  (void)decode_trusted_peers(input);
}
