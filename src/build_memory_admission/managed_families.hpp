#pragma once
// The helper process families of a managed preparation: one entry per helper attempt that
// bound a private process group, a bit set of attempts closed without one, and the optional
// staging-disk claim. Attempt numbers 0 to 63 are unique across both, so one claim has at
// most 64 helper attempts.

#include <cstdint>
#include <optional>
#include <vector>

#include "build_memory_admission/bindings.hpp"
#include "build_memory_admission/managed_disk.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission::managed_families {

struct Family {
  std::uint64_t attempt = 0;  // 0 to 63
  SupervisedProcessGroupBinding group;
  bool terminal = false;  // the helper family has ended
  friend bool operator==(const Family&, const Family&) = default;
};

struct Families {
  std::vector<Family> entries;
  std::uint64_t closed_unbound = 0;  // bit n: attempt n closed without binding a group
  std::optional<managed_disk::Claim> disk;
  friend bool operator==(const Families&, const Families&) = default;

  // The first refusal of the rules for this value inside `record`: the managed claim shape,
  // at most 64 attempts, the disk claim, and per entry its group and uniqueness.
  Status validate(const ReservationRecord& record) const;
};

}  // namespace velmora::build_memory_admission::managed_families
