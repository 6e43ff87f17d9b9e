#pragma once
// The clock facts that turn a process's start (clock ticks since boot, from its stat
// record) into an identity and a wall-clock time.
//
// Each value is read once per process and then reused, so two readings of one process's
// start always agree: the boot id (/proc/sys/kernel/random/boot_id) and the boot-time
// offset CLOCK_REALTIME - CLOCK_BOOTTIME (never the whole-second btime of /proc/stat).

#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// The kernel's random id of this boot (36 characters, lowercase UUID form).
Result<std::string> boot_id();

// sysconf(_SC_CLK_TCK).
std::uint64_t clock_ticks_per_second() noexcept;

// Nanoseconds from the Unix epoch to this boot, as measured once per process.
std::int64_t boot_time_offset_nanos() noexcept;

// A process start (ticks since boot) as Unix time. Nothing when it does not fit 64 bits.
std::optional<std::int64_t> start_time_unix_nanos(std::uint64_t start_ticks) noexcept;
std::optional<std::int64_t> start_time_unix_millis(std::uint64_t start_ticks) noexcept;

}  // namespace velmora::platform
