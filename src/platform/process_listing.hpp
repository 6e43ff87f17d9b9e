#pragma once
// Every process of the host with its command line as "ps -axo pid=,args=" shows it, read from
// /proc in place of a `ps` run: the same rows (every process /proc lists, kernel threads and
// zombies included) and the same text (arguments joined by spaces as `ps` shows them in a UTF-8
// locale; a process without arguments "[name]", a zombie "[name] <defunct>"). Only a process
// whose arguments this reading cannot show exactly (not UTF-8, a rewritten argument area, a
// name with control characters, an unreadable file) is left to `ps`: its pid is handed back.
// A process that ends during the reading is left out, as `ps` leaves it out. Blocks on /proc
// reads only: one directory listing and, per process, its argument area and, when that is
// empty, its stat record (for a kernel thread of the thread's last listing, the stat record alone).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace velmora::platform {

struct ListedProcess {
  std::uint32_t pid = 0;
  std::string command_line;
  bool operator==(const ListedProcess&) const = default;
};

struct ProcessListing {
  std::vector<ListedProcess> rows;          // by ascending pid, the order `ps` lists them in
  std::vector<std::uint32_t> shown_by_ps;  // ascending; processes whose line only `ps` can give
};

enum class ListingScope {
  every_process,
  // The kernel's own processes are left out: kthreadd and what it runs (its kernel threads, and
  // the helper programs the kernel starts through it), most of a host's processes and never a
  // program a user started. Those of them that /proc shows when the reading starts are left
  // out; a process that takes the pid of one that ends meanwhile may be left out with it, as
  // one that starts during a reading may be.
  user_processes,
};

// Fails with an I/O error when /proc cannot be listed, and with "process listing exceeded its
// limit of {} bytes" when the command lines together pass `volume_limit` bytes.
Result<ProcessListing> list_process_command_lines(std::size_t volume_limit,
                                                  ListingScope scope = ListingScope::every_process);

}  // namespace velmora::platform
