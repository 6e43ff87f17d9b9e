#pragma once
// The staging-disk claim of a managed preparation: bytes claimed on one volume, kept in the
// reservation record's managed families so every process that reads the registry sees it.

#include <array>
#include <cstdint>
#include <span>

#include "error/result.hpp"

namespace velmora::build_memory_admission {
struct ReservationRecord;
}  // namespace velmora::build_memory_admission

namespace velmora::build_memory_admission::managed_disk {

struct Volume {
  std::array<std::int32_t, 2> filesystem_id{};  // not both zero
  std::uint64_t device = 0;
  std::uint64_t block_bytes = 0;  // a power of two from 512 to 1048576
  friend bool operator==(const Volume&, const Volume&) = default;
};

struct Claim {
  Volume volume;
  std::uint64_t bytes = 0;  // non-zero
  friend bool operator==(const Claim&, const Claim&) = default;

  // "invalid managed staging disk claim" unless bytes, filesystem id and block size hold.
  Status validate() const;
};

// The staging bytes claimed by all records; "invalid managed staging disk claim" for an
// invalid claim, "managed staging disk sum overflow" on overflow.
Result<std::uint64_t> total_claimed_bytes(std::span<const ReservationRecord> records);

}  // namespace velmora::build_memory_admission::managed_disk
