/*
 * Checks staging-disk claims one at a time and adds them up across reservation records, stopping
 * at the first invalid claim or at a sum past 64 bits.
 */
#include "build_memory_admission/managed_disk.hpp"

#include "build_memory_admission/records.hpp"

namespace velmora::build_memory_admission::managed_disk {

namespace {
VelmoraError invalid_claim() { return VelmoraError::message("invalid managed staging disk claim"); }
}  // namespace

Status Claim::validate() const {
  const std::uint64_t block = volume.block_bytes;
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 4097 & 4096 is 4096.
  // Zero would pass that test too, so the lower bound is needed.
  const bool block_valid = block >= 512 && block <= 1048576 && (block & (block - 1)) == 0;
  if (bytes == 0 || (volume.filesystem_id[0] == 0 && volume.filesystem_id[1] == 0) || !block_valid) {
    return invalid_claim();
  }
  return ok();
}

Result<std::uint64_t> total_claimed_bytes(std::span<const ReservationRecord> records) {
  std::uint64_t total = 0;
  for (const auto& record : records) {
    if (!record.managed_families || !record.managed_families->disk) continue;
    const Claim& claim = *record.managed_families->disk;
    TRY(claim.validate());
    if (__builtin_add_overflow(total, claim.bytes, &total)) {
      return VelmoraError::message("managed staging disk sum overflow");
    }
  }
  return total;
}

}  // namespace velmora::build_memory_admission::managed_disk
