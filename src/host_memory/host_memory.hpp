#pragma once
// Memory readings for memory admission and monitoring: host swap usage, the volume that
// holds swap files, the memory of one exact process instance, and the summed memory of a
// supervised process group. Every process reading is bound to an exact identity (pid plus
// process instance id, process_scan/instance_id.hpp): a pid now held by another instance
// is an error; a process that has gone gives no reading.
//
// Linux meanings of the readings:
// - "Physical footprint" is the resident set size (VmRSS of /proc/<pid>/status); its
//   lifetime peak is VmHWM. A zombie has neither: physical 0, no peak.
// - Host swap comes from SwapTotal and SwapFree of /proc/meminfo less the zram devices of
//   /proc/swaps, whose free space is RAM (used = total - free); it is always read (a host
//   without swap reads as all zeros).
// - Swap here lives on fixed devices and files that never grow, so there is no swap
//   growth volume: macos_swap_growth_snapshot always gives none.
// - Group members are the processes whose process group is the leader's (/proc scan).
//
// All functions are synchronous and reentrant, keep no state and take no locks; they block
// only in reads of /proc. Units are bytes; sums and products fail on 64-bit overflow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::process {
struct SupervisedProcessIdentity;
}  // namespace velmora::process

namespace velmora::host_memory {

struct HostSwapUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;  // used + free == total
  friend bool operator==(const HostSwapUsage&, const HostSwapUsage&) = default;
};

struct SwapBackingVolume {
  std::uint64_t filesystem_id = 0;  // never 0
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const SwapBackingVolume&, const SwapBackingVolume&) = default;
};

// The fields of a statfs record that decide the swap volume's space.
struct SwapVolumeStatfs {
  static constexpr std::uint32_t mnt_rdonly = 0x1;
  static constexpr std::uint32_t mnt_local = 0x1000;
  std::uint64_t f_bsize = 0;
  std::uint64_t f_blocks = 0;
  std::uint64_t f_bavail = 0;
  std::uint64_t f_fsid = 0;  // read as one 64-bit value
  std::uint32_t f_flags = 0;
};

enum class PhysicalMemoryMetric : std::uint8_t { PhysicalFootprint = 0 };

struct ProcessMemorySnapshot {
  std::optional<std::uint64_t> lifetime_peak_bytes;
  std::optional<std::uint64_t> private_commit_bytes;  // never filled on this platform
  std::uint64_t physical_bytes = 0;
  PhysicalMemoryMetric physical_metric = PhysicalMemoryMetric::PhysicalFootprint;
  friend bool operator==(const ProcessMemorySnapshot&, const ProcessMemorySnapshot&) = default;
};

// Host swap usage. Always a reading here; callers still handle none (no reading).
Result<std::optional<HostSwapUsage>> macos_swap_snapshot();
// The usage checked once more (used + free == total); any error, none or inconsistency
// gives none.
std::optional<HostSwapUsage> best_effort_swap_snapshot(Result<std::optional<HostSwapUsage>> reading);
// Checks raw swap counters (total, free, used) and makes a HostSwapUsage of them.
Result<HostSwapUsage> host_swap_usage_from_counters(std::uint64_t total, std::uint64_t free, std::uint64_t used);

// Always none here (see above).
Result<std::optional<SwapBackingVolume>> macos_swap_growth_snapshot();
// None for a read-only or non-local volume; InvalidData for impossible block counts, a
// byte count that overflows, or a zero filesystem id.
Result<std::optional<SwapBackingVolume>> macos_swap_growth_from_volume(const SwapVolumeStatfs& volume);

// True when `pid` is still the instance `expected_instance`; false when the process is
// gone; InvalidData when another instance holds the pid; Other when the instance cannot
// be read although the pid exists.
Result<bool> exact_process_instance_is_current(std::int32_t pid, std::string_view expected_instance);

// The memory of exactly that instance; none when it has gone. InvalidInput for pid 0 or an
// empty instance id.
Result<std::optional<ProcessMemorySnapshot>> exact_process_snapshot(std::uint32_t pid, std::string_view instance);

// The summed memory of every member of a supervised process group, taken from two
// consecutive identical memberships (at most 4 attempts); none when the leader instance
// has gone. InvalidInput for a leader pid beyond the signed 32-bit range or an identity
// that is not well formed (pid 0, empty instance, or a recorded id other than pid).
Result<std::optional<ProcessMemorySnapshot>> supervised_process_group_snapshot(
    const process::SupervisedProcessIdentity& identity);
// The same from the identity's fields.
Result<std::optional<ProcessMemorySnapshot>> supervised_process_group_snapshot(std::uint32_t pid,
                                                                               std::string_view process_instance,
                                                                               std::int32_t session_id,
                                                                               std::int32_t process_group_id);

}  // namespace velmora::host_memory
