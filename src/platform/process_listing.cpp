#include "platform/process_listing.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/proc_file.hpp"
#include "platform/proc_pids.hpp"
#include "platform/proc_stat.hpp"
#include "platform/ps_command_line.hpp"

namespace velmora::platform {
namespace {

// The largest argument area a process can have (the kernel's argument limit), and one byte more
// to see an area that passes it.
constexpr std::size_t kListedAreaBound = 2 * 1024 * 1024 + 1;

// A process name `ps` prints unchanged: valid UTF-8 without control characters.
bool name_shows_unchanged(std::string_view name) {
  std::string shown;
  return append_argument_as_ps_shows(shown, name) && shown == name;
}

enum class Reading { Row, Gone, ForPs };

// The pids that were kernel threads at this thread's last listing. Most of a host's processes are
// kernel threads, and their line comes from the stat record alone: reading it first spares the
// argument area, which a kernel thread never has. Only the order of the reads depends on it.
thread_local std::unordered_set<std::uint32_t> last_kernel_threads;

// The line of a process without arguments from its stat record: "[name]", or "[name] <defunct>".
Reading read_named_line(int proc_fd, const std::string& base, std::string& line, bool& kernel_thread) {
  std::array<char, 1024> buffer{};
  const auto got = read_proc_record_at(proc_fd, (base + "/stat").c_str(), buffer);
  if (!got) return Reading::ForPs;
  if (!*got) return Reading::Gone;
  const auto stat = parse_proc_stat(std::string_view(buffer.data(), **got));
  if (!stat || !name_shows_unchanged(stat->comm)) return Reading::ForPs;
  kernel_thread = stat->is_kernel_thread();
  line = named_command_as_ps_shows(stat->comm, stat->state == 'Z');
  return Reading::Row;
}

// The line of one process: its arguments, or, without any, its name from its stat record.
Reading read_listed_line(int proc_fd, std::string_view pid, bool was_kernel_thread, std::string& line,
                         bool& kernel_thread) {
  const std::string base(pid);
  kernel_thread = false;
  if (was_kernel_thread) {
    // Still a kernel thread (the pid may have been taken by another process meanwhile): its stat
    // record is all there is to read.
    const Reading named = read_named_line(proc_fd, base, line, kernel_thread);
    if (named != Reading::Row || kernel_thread) return named;
    kernel_thread = false;
  }
  const auto area = read_proc_argument_area_at(proc_fd, (base + "/cmdline").c_str(), kListedAreaBound);
  if (!area) return Reading::ForPs;
  if (!*area) return Reading::Gone;
  if (!(*area)->empty()) {
    const auto arguments = parse_process_argument_area(**area);
    auto command = arguments ? command_line_as_ps_shows(*arguments) : std::nullopt;
    if (!command) return Reading::ForPs;
    line = std::move(*command);
    return Reading::Row;
  }
  return read_named_line(proc_fd, base, line, kernel_thread);
}

}  // namespace

Result<ProcessListing> list_process_command_lines(std::size_t volume_limit, ListingScope scope) {
  ProcessListing listing;
  std::size_t volume = 0;
  bool too_large = false;
  std::unordered_set<std::uint32_t> kernel_threads;
  kernel_threads.reserve(last_kernel_threads.size());
  const std::unordered_set<std::uint32_t> left_out =
      scope == ListingScope::user_processes ? kernel_own_pids() : std::unordered_set<std::uint32_t>();
  TRY(for_each_proc_pid([&](int proc_fd, const char* name, std::uint32_t pid) {
    if (left_out.contains(pid)) return ProcVisit::next;
    std::string line;
    bool kernel_thread = false;
    const Reading reading = read_listed_line(proc_fd, name, last_kernel_threads.contains(pid), line, kernel_thread);
    if (kernel_thread) kernel_threads.insert(pid);
    switch (reading) {
      case Reading::Gone:
        return ProcVisit::next;
      case Reading::ForPs:
        listing.shown_by_ps.push_back(pid);
        return ProcVisit::next;
      case Reading::Row:
        break;
    }
    volume += line.size();
    if (volume > volume_limit) {
      too_large = true;
      return ProcVisit::stop;
    }
    listing.rows.push_back(ListedProcess{pid, std::move(line)});
    return ProcVisit::next;
  }));
  last_kernel_threads = std::move(kernel_threads);
  if (too_large) {
    return VelmoraError::message(fmt::format("process listing exceeded its limit of {} bytes", volume_limit));
  }
  // /proc lists processes by ascending pid; kept so, whatever the directory's order.
  std::ranges::sort(listing.rows, {}, &ListedProcess::pid);
  std::ranges::sort(listing.shown_by_ps);
  return listing;
}

}  // namespace velmora::platform
