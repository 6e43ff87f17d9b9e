#pragma once
// Host memory readings on Linux, standing in for the macOS system values:
// - host total ("hw.memsize"): MemTotal of /proc/meminfo, capped by the smallest
//   `memory.max` of this process's cgroup v2 and its ancestors (the cgroup2 mount is found
//   in /proc/self/mountinfo, the cgroup in /proc/self/cgroup). "max", or a value of 2^62 or
//   more, is no limit. cgroup v1 limits are not read. This is the one host-total function:
//   memory plans and the admission telemetry must agree on it exactly;
// - available physical memory: MemAvailable; under a cgroup limit the smaller of it and
//   limit - (memory.current - inactive_file) of the limiting cgroup; never above the total;
// - swap: SwapTotal and SwapFree less every zram device of /proc/swaps (a zram device's
//   free space is RAM, not backing);
// - swap traffic: pswpin and pswpout of /proc/vmstat (pages);
// - pressure: PSI avg10 of /proc/pressure/memory, or of the limiting cgroup's
//   memory.pressure under a cgroup limit.
//
// Every reader takes the roots it reads under (fixture trees in tests); the plain forms read
// this host. All are synchronous, take no lock, and block only in small reads.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/result.hpp"

namespace velmora::platform {

struct LinuxMemoryRoots {
  std::filesystem::path proc{"/proc"};
  // The file-system root that mount points of /proc/self/mountinfo are resolved under.
  std::filesystem::path root{"/"};
};

// A cgroup v2 limit of this process: the directory of the cgroup whose memory.max is the
// smallest on the way from our cgroup to the mount, and that limit.
struct CgroupMemoryLimit {
  std::filesystem::path directory;
  std::uint64_t limit_bytes = 0;
};

// Nothing when there is no cgroup v2 mount, no v2 cgroup line, or no limit on the way.
Result<std::optional<CgroupMemoryLimit>> cgroup_memory_limit(const LinuxMemoryRoots& roots);

// The host total in bytes. Fails when MemTotal is missing, unreadable or 0.
Result<std::uint64_t> read_physical_memory_bytes(const LinuxMemoryRoots& roots);
// The same for this host, read once per process (a failure is not kept, so the next call
// reads again).
Result<std::uint64_t> read_physical_memory_bytes();

// Available physical memory in bytes (see above), at most `total_bytes`.
Result<std::uint64_t> read_available_physical_bytes(const LinuxMemoryRoots& roots, std::uint64_t total_bytes);

struct SwapCounters {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};
// SwapTotal and SwapFree less the zram devices of /proc/swaps.
Result<SwapCounters> read_swap_counters(const LinuxMemoryRoots& roots);

struct SwapTrafficPages {
  std::uint64_t swapped_in = 0;   // pswpin
  std::uint64_t swapped_out = 0;  // pswpout
};
Result<SwapTrafficPages> read_swap_traffic_pages(const LinuxMemoryRoots& roots);

// PSI thresholds (avg10 in hundredths of a percent): Critical at full avg10 >= 5.00,
// Warning at some avg10 >= 10.00, else Normal.
inline constexpr std::uint64_t kPsiCriticalFullAvg10Hundredths = 500;
inline constexpr std::uint64_t kPsiWarningSomeAvg10Hundredths = 1000;

enum class MemoryPressureLevel : std::uint8_t { Normal, Warning, Critical, Unknown };
// Unknown when the pressure file is missing or unreadable. Never fails.
MemoryPressureLevel read_memory_pressure(const LinuxMemoryRoots& roots);

// The readings above in one pass (meminfo and the cgroup read once). Swap and swap traffic
// are absent when unreadable; only an unreadable available amount fails.
struct HostMemoryReading {
  std::uint64_t available_physical_bytes = 0;
  std::optional<SwapCounters> swap;
  std::optional<SwapTrafficPages> swap_traffic;
  MemoryPressureLevel pressure = MemoryPressureLevel::Unknown;
};
Result<HostMemoryReading> read_host_memory(const LinuxMemoryRoots& roots, std::uint64_t total_bytes);

// The page size in bytes; 0 or below from the system is an error.
Result<std::uint64_t> page_size_bytes();

}  // namespace velmora::platform
