/*
 * Answers three questions from /proc through a C interface: which processes exist, what one
 * process instance consumes, and which candidate processes hold the listeners on a port. The
 * inventory takes one stat reading per process, while the other two calls read, work and then read
 * again, refusing a result if the process or listeners changed in between. Start ticks tie a pid
 * to one process instance, and socket inodes tie a listener to a descriptor. No state is kept
 * between calls.
 */
#include "process_scan/native_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_clock.hpp"
#include "platform/proc_file.hpp"
#include "platform/proc_stat.hpp"
#include "platform/proc_status.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/unique_fd.hpp"
#include "text/decimal.hpp"

namespace {

using velmora::VelmoraError;
using velmora::platform::ProcStat;
using velmora::platform::UniqueFd;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// An error that carries no system errno becomes EIO, so a caller that sees -1 still finds an errno
// that means failure.
int errno_of(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>(); io && io->error.os_errno) return *io->error.os_errno;
  return EIO;
}

// -1 with errno on a failed read; 0 when the process is gone; 1 with `out` filled.
int read_stat(pid_t pid, ProcStat& out) {
  auto stat = velmora::platform::read_proc_stat(pid);
  if (!stat) {
    errno = errno_of(stat.error());
    return -1;
  }
  if (!*stat) return 0;
  out = std::move(**stat);
  return 1;
}

// One process of the table: its stat record, read with one read (the kernel renders it whole
// for one instance), and the owner /proc gives it, from the same open file. The status text,
// the only place the real uid is written, costs the kernel more to render than the rest of
// the record together, so both uid fields hold that owner (see the header). A kernel thread
// runs with the kernel's own credentials (uid 0). -1 with errno, 0 when gone, 1 with `out`
// filled.
int read_record(int proc_fd, const char* name, pid_t pid, NativeProcessRecord& out) {
  // Leaves 26 characters for the name beside "/stat" and the terminator, ample for a decimal pid.
  // A truncated path is refused, not opened.
  char path[32];
  const int written = std::snprintf(path, sizeof path, "%s/stat", name);
  if (written <= 0 || static_cast<std::size_t>(written) >= sizeof path) {
    errno = EINVAL;
    return -1;
  }
  // The descriptor stays open for the fstat below, so the owner and the stat text come from the
  // same /proc entry even if the pid is reused meanwhile.
  const UniqueFd fd(::openat(proc_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // ENOENT and ESRCH mean the process ended after its directory entry was listed. Returning 0 lets
  // the inventory skip it instead of failing the whole table.
  if (!fd) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  char buffer[4096];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  if (n == 0) return 0;  // gone between open and read
  const auto parsed = velmora::platform::parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (!parsed || parsed->pid != pid) {
    errno = EINVAL;
    return -1;
  }
  const ProcStat& read = *parsed;
  std::uint32_t owner = 0;
  if (!read.is_kernel_thread()) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
    owner = status.st_uid;
  }
  const auto nanos = velmora::platform::start_time_unix_nanos(read.start_ticks);
  if (!nanos) {
    errno = EOVERFLOW;
    return -1;
  }
  // Division truncates toward zero, so a start before the epoch needs its remainder made positive.
  // For -1 ns this gives 0 and -1 first, then -1 second and 999999999 ns, stored as 999999
  // microseconds.
  std::int64_t seconds = *nanos / 1'000'000'000;
  std::int64_t rest = *nanos % 1'000'000'000;
  if (rest < 0) {
    --seconds;
    rest += 1'000'000'000;
  }
  out = NativeProcessRecord{seconds,
                            rest / 1000,
                            read.pid,
                            read.ppid,
                            owner,
                            owner,
                            read.is_kernel_thread() ? 1u : 0u,
                            read.is_zombie() ? 1u : 0u,
                            read.start_ticks,
                            {}};
  const std::size_t length = std::min(read.comm.size(), sizeof out.name - 1);
  std::memcpy(out.name, read.comm.data(), length);
  out.name[length] = '\0';
  return 1;
}

// Rejects names that do not parse as a positive number, which is how the inventory passes over
// /proc entries that are not processes. The output pid is untouched on failure.
bool parse_pid(const char* name, pid_t& pid) {
  const auto parsed = velmora::text::parse_decimal<pid_t>(name);
  if (!parsed || *parsed <= 0) return false;
  pid = *parsed;
  return true;
}

// ---- listener owners ----

using ListenerKey = velmora::platform::TcpListener;

// Also bounds the result: one owner at most is written per listener, so an output array of this
// size cannot overflow.
constexpr std::size_t max_listeners = 32;
constexpr std::size_t max_candidates = 64;
constexpr std::size_t max_descriptors = 65536;
constexpr double time_budget_seconds = 0.1;

// Address classes, combined per owner: an owner must be reachable through 127.0.0.1.
constexpr unsigned class_ipv4_loopback = 1;
constexpr unsigned class_wildcard = 2;
constexpr unsigned class_ipv6_loopback = 4;

// Returns 0 for an address outside the accepted classes, which makes capture refuse the whole
// port. For family 4 only the first four address bytes count.
unsigned address_class(const ListenerKey& key) {
  static constexpr std::uint8_t zero[16] = {};
  static constexpr std::uint8_t ipv4_loopback[4] = {127, 0, 0, 1};
  static constexpr std::uint8_t ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (key.family == 4) {
    if (std::memcmp(key.address, ipv4_loopback, 4) == 0) return class_ipv4_loopback;
    if (std::memcmp(key.address, zero, 4) == 0) return class_wildcard;
    return 0;
  }
  if (std::memcmp(key.address, zero, 16) == 0) return class_wildcard;
  if (std::memcmp(key.address, ipv6_loopback, 16) == 0) return class_ipv6_loopback;
  return 0;
}

// Zero doubles as the failure value, which the listener search checks before it starts its time
// budget.
double monotonic_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The current listeners on `port`, sorted: 1 with at least one, 0 with none, -1 when unusable
// (also for a listener reachable from outside the machine, or too many).
int capture(std::uint16_t port, std::vector<ListenerKey>& out) {
  auto listeners = velmora::platform::read_tcp_listeners(port);
  if (!listeners) return -1;
  out = std::move(*listeners);
  if (out.empty()) return 0;
  if (out.size() > max_listeners) return -1;
  for (const ListenerKey& key : out) {
    if (address_class(key) == 0) return -1;
  }
  return 1;
}

// A pid of 0 means that no holder of the listener has been found yet.
struct Owner {
  pid_t pid = 0;
  int fd = -1;
};

// Remembers which instance of a candidate was searched, so that a pid reused during the search is
// noticed afterwards.
struct CandidateReading {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool owns = false;
};

// Records which captured listeners `pid`'s descriptors hold. -1 when a socket shows up in two
// descriptors or the budget runs out; 0 otherwise (an unreadable or oversized table is
// skipped).
int search_candidate(pid_t pid, const std::vector<ListenerKey>& keys, std::vector<Owner>& owners, double started) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DirPtr dir(::opendir(path.c_str()));
  // An unreadable table adds no owners. A listener left without one makes the caller fail once all
  // candidates are searched.
  if (!dir) return 0;
  // Matches are applied only after the whole table has been walked, so a table abandoned for its
  // size leaves the owners unchanged.
  std::vector<std::pair<std::size_t, int>> found;  // entry index, descriptor
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto parsed_fd = velmora::text::parse_decimal<int>(entry->d_name);
    if (!parsed_fd) continue;
    const int fd = *parsed_fd;
    if (++seen > max_descriptors) return 0;
    // Reading the clock at every 32nd descriptor bounds a long walk without paying for a clock
    // call each time.
    if (seen % 32 == 0 && monotonic_seconds() - started > time_budget_seconds) return -1;
    const auto inode = velmora::platform::socket_inode(::dirfd(dir.get()), entry->d_name);
    if (!inode) continue;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].inode == *inode) found.emplace_back(i, fd);
    }
  }
  for (const auto& [index, fd] : found) {
    // The earlier holder may be another descriptor of this process or a previous candidate; both
    // are refused.
    if (owners[index].pid != 0) return -1;  // one socket, two descriptors
    owners[index] = Owner{pid, fd};
  }
  return 0;
}

}  // namespace

extern "C" int64_t vl_process_inventory(NativeProcessRecord* records, size_t capacity) {
  DirPtr dir(::opendir("/proc"));
  if (!dir) return -1;
  const int proc_fd = ::dirfd(dir.get());
  std::size_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on failure. Only an errno cleared beforehand tells
    // them apart, since calls made during the previous round may have left one set.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return -1;
      break;
    }
    pid_t pid = 0;
    if (!parse_pid(entry->d_name, pid)) continue;
    NativeProcessRecord record{};
    const int r = read_record(proc_fd, entry->d_name, pid, record);
    if (r < 0) return -1;
    if (r == 0) continue;
    // Checked after the record is read, so a process that has vanished takes no room. A table of
    // exactly `capacity` processes succeeds, and one more fails.
    if (count >= capacity || records == nullptr) {
      errno = EOVERFLOW;
      return -1;
    }
    records[count++] = record;
  }
  if (count == 0) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int64_t>(count);
}

extern "C" int vl_process_resources(int32_t pid, int32_t expected_ppid, int64_t expected_start_millis,
                                    NativeProcessResources* resources) {
  if (pid <= 0 || resources == nullptr) return 0;
  const auto same_instance = [&](const ProcStat& stat) {
    return stat.pid == pid && stat.ppid == expected_ppid && !stat.is_zombie() &&
           velmora::platform::start_time_unix_millis(stat.start_ticks) == expected_start_millis;
  };
  ProcStat before;
  ProcStat after;
  if (read_stat(pid, before) != 1 || !same_instance(before)) return 0;
  auto memory = velmora::platform::read_proc_memory(pid);
  if (!memory || !*memory || !(*memory)->resident_bytes) return 0;
  timespec now{};
  // Start ticks count from boot, so the clock must include time spent suspended. CLOCK_MONOTONIC
  // leaves that out and would make the elapsed time too short.
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  // The memory reading lies between two stat readings. An equal start stamp shows that the pid was
  // not reused in between, which would mix two processes' figures.
  if (read_stat(pid, after) != 1 || !same_instance(after) || after.start_ticks != before.start_ticks) {
    return 0;
  }
  // procps: (utime + stime) * 1000 / Hz, over the whole seconds elapsed since the start.
  const std::uint64_t hz = velmora::platform::clock_ticks_per_second();
  const std::uint64_t uptime = static_cast<std::uint64_t>(now.tv_sec);
  const std::uint64_t started = after.start_ticks / hz;
  // A process younger than a whole second can give 0 here; its usage then stays 0 and the division
  // is skipped. With 100 ticks per second, a start at tick 50000 and an uptime of 600 s, 100 s
  // have elapsed; 3000 CPU ticks then give 3000000 / 100 / 100 = 300.
  const std::uint64_t elapsed = uptime > started ? uptime - started : 0;
  std::uint64_t usage = 0;
  if (elapsed > 0) {
    std::uint64_t ticks = 0;
    std::uint64_t scaled = 0;
    if (__builtin_add_overflow(after.utime_ticks, after.stime_ticks, &ticks) ||
        __builtin_mul_overflow(ticks, std::uint64_t{1000}, &scaled)) {
      return 0;
    }
    usage = scaled / hz / elapsed;
  }
  if (usage > std::numeric_limits<std::uint32_t>::max()) return 0;
  // Rounds down to whole KiB: 5000 bytes become 4096. Output is written only from here on, after
  // the last check that can fail.
  resources->resident_bytes = *(*memory)->resident_bytes / 1024 * 1024;
  resources->cpu_usage = static_cast<std::uint32_t>(usage);
  return 1;
}

extern "C" int vl_tcp_listener_owners(uint16_t port, const int32_t* candidates, size_t candidate_count, int32_t* owners,
                                      size_t owner_capacity) {
  if (owner_capacity < max_listeners || candidates == nullptr || owners == nullptr || port == 0 ||
      candidate_count < 1 || candidate_count > max_candidates) {
    return -1;
  }
  const double started = monotonic_seconds();
  if (started == 0) return -1;
  const auto over_budget = [&] { return monotonic_seconds() - started > time_budget_seconds; };

  std::vector<ListenerKey> first;
  // Passes on 0 for a port without listeners and -1 for a failed capture.
  if (const int r = capture(port, first); r < 1) return r;
  std::vector<Owner> found(first.size());
  std::vector<CandidateReading> readings;
  const auto all_owned = [&] {
    return std::all_of(found.begin(), found.end(), [](const Owner& o) { return o.pid != 0; });
  };
  // Every candidate is searched, not only until each listener has an owner: /proc cannot
  // tell that a socket is shared with another process, so a second holder among the
  // candidates must be seen to be refused.
  for (std::size_t i = 0; i < candidate_count; ++i) {
    if (over_budget()) return -1;
    const pid_t pid = candidates[i];
    if (pid < 1) return -1;
    const auto searched = [&](const CandidateReading& r) { return r.pid == pid; };
    // Searching the same pid twice would find its own sockets already owned and refuse them as
    // shared.
    if (std::any_of(readings.begin(), readings.end(), searched)) continue;  // listed twice
    ProcStat stat;
    if (read_stat(pid, stat) != 1) continue;
    // The start stamp is taken before the descriptor search, so comparing it again later covers
    // the whole search.
    readings.push_back(CandidateReading{pid, stat.start_ticks, false});
    if (search_candidate(pid, first, found, started) < 0) return -1;
  }
  if (!all_owned()) return -1;

  std::vector<ListenerKey> second;
  // Both captures are sorted, so a plain comparison detects a listener that was added, removed or
  // replaced.
  if (capture(port, second) != 1 || second != first) return -1;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string dir = "/proc/" + std::to_string(found[i].pid) + "/fd";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    const auto inode = velmora::platform::socket_inode(dir_fd, std::to_string(found[i].fd).c_str());
    ::close(dir_fd);
    // A descriptor that was closed or now refers to something else fails here, since an empty
    // result never equals an inode.
    if (inode != first[i].inode) return -1;
  }
  for (auto& reading : readings) {
    reading.owns = std::any_of(found.begin(), found.end(), [&](const Owner& o) { return o.pid == reading.pid; });
    // Candidates that own nothing may exit meanwhile without spoiling the answer.
    if (!reading.owns) continue;
    ProcStat stat;
    if (read_stat(reading.pid, stat) != 1 || stat.pid != reading.pid || stat.start_ticks != reading.start_ticks) {
      return -1;
    }
  }
  if (over_budget()) return -1;

  std::size_t written = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const pid_t owner = found[i].pid;
    // An owner of several listeners is written once, at the position of its first.
    if (std::find(owners, owners + written, owner) != owners + written) continue;
    unsigned classes = 0;
    for (std::size_t j = 0; j < first.size(); ++j) {
      if (found[j].pid == owner) classes |= address_class(first[j]);
    }
    if ((classes & (class_ipv4_loopback | class_wildcard)) == 0) return -1;
    owners[written++] = owner;
  }
  return static_cast<int>(written);
}
