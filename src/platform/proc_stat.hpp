#pragma once
// Facts about one process from /proc/<pid>/stat.
//
// The command name (field 2) may hold any bytes, spaces and parentheses included, so the
// fields after it are parsed from the LAST ')' of the line. Times are in clock ticks
// (clock_ticks_per_second()); `start_ticks` counts from boot (see proc_clock.hpp).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

// The flag of a kernel thread in `flags` (PF_KTHREAD). Kernel threads have no command line.
inline constexpr std::uint32_t proc_flag_kernel_thread = 0x00200000;
// The flag of a process that is ending (PF_EXITING): its memory, command line included, goes
// before it becomes a zombie.
inline constexpr std::uint32_t proc_flag_exiting = 0x00000004;

struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // without the parentheses, as the kernel keeps it (at most 15 bytes for user processes)
  char state = '?';  // 'R', 'S', 'D', 'Z' (zombie), 'T', 't', 'X', 'I', ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint32_t flags = 0;
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // start time, clock ticks since boot
  std::uint64_t vsize_bytes = 0;
  std::int64_t rss_pages = 0;

  bool is_zombie() const noexcept { return state == 'Z' || state == 'X' || state == 'x'; }
  bool is_kernel_thread() const noexcept { return (flags & proc_flag_kernel_thread) != 0; }
  // Ended or ending: a zombie, or on its way to becoming one.
  bool has_ended() const noexcept { return is_zombie() || (flags & proc_flag_exiting) != 0; }
};

// Parses the text of a stat file; nothing when it is malformed.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Reads /proc/<pid>/stat. Nothing when the process does not exist (or has been reaped
// meanwhile); an I/O error when the file cannot be read otherwise; InvalidData when its
// text is malformed. Never blocks beyond the read of one small /proc file.
Result<std::optional<ProcStat>> read_proc_stat(pid_t pid);

// The same through an open /proc/<pid> directory (see read_proc_file_at): nothing once that
// process has been reaped, whoever holds the pid now.
Result<std::optional<ProcStat>> read_proc_stat_at(int dir_fd, pid_t pid);

}  // namespace velmora::platform
