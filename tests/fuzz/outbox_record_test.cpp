// A generic notification outbox manifest through the strict JSON reader, then its checks and
// the message of each eligible adapter.

#include "fuzz/fuzz_target.hpp"
#include "messaging/durable_outbox.hpp"

VELMORA_FUZZ_TARGET(outbox_record) {
  const auto manifest = velmora::messaging::parse_generic_manifest(input);
  if (!manifest) return;
  const auto adapters = manifest->validate();
  if (!adapters) return;
  for (const auto adapter : *adapters) (void)manifest->message(adapter);
}
