#include "process_scan/macos_observation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>

#include "platform/proc_clock.hpp"
#include "platform/proc_cmdline.hpp"
#include "platform/proc_file.hpp"
#include "platform/proc_pids.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/ps_command_line.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/bounded_output.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/ps_parse.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/vm_property.hpp"
#include "text/text.hpp"

namespace velmora::process_scan::macos_observation {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t max_inventory_records = 131072;
constexpr std::size_t max_command_volume = 16 * 1024 * 1024;
// The largest argument area a process can have (the kernel's argument limit, as kern.argmax).
constexpr std::size_t kern_argmax = 2 * 1024 * 1024;
constexpr std::size_t max_joined_pids = 65536;
// The deferred-process `ps` run: its output cannot exceed the command-line volume by much.
constexpr std::chrono::milliseconds fallback_timeout{5000};
constexpr std::size_t fallback_stdout_limit = max_command_volume + 1024 * 1024;
constexpr std::size_t fallback_stderr_limit = 64 * 1024;

// kill(pid, 0) reports that nothing holds the pid.
bool proven_gone(std::int32_t pid) { return pid >= 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The first guess of the table size: the link count of /proc, which the kernel makes its
// own few entries plus every process on the host (those of other pid namespaces too), so it
// is never below what a listing finds, without listing.
Result<std::size_t> proc_entry_count() {
  struct stat status {};
  if (::stat("/proc", &status) != 0) return IoError::last();
  return static_cast<std::size_t>(status.st_nlink);
}

// The executable: the first argument whole, as `ps` shows it, so that a program in a folder
// whose name has a space ("Application Support") is not cut there; the command line's first
// token when the first argument shows as nothing.
std::string executable_of(const std::vector<std::string>& args, std::string_view command) {
  if (!args.empty()) {
    std::string shown;
    if (platform::append_argument_as_ps_shows(shown, args.front())) {
      std::string trimmed(text::trim(shown));
      if (!trimmed.empty() && command.starts_with(trimmed)) return trimmed;
    }
  }
  return std::string(first_command_token(command));
}

StartWindow window_around(std::uint64_t start) {
  return StartWindow{start >= 1000 ? start - 1000 : 0, start <= u64_max - 1000 ? start + 1000 : u64_max};
}

bool within_widened(std::uint64_t start, const StartWindow& window) {
  std::uint64_t low = window.earliest >= 1000 ? window.earliest - 1000 : 0;
  std::uint64_t high = window.latest <= u64_max - 1000 ? window.latest + 1000 : u64_max;
  return start >= low && start <= high;
}

// Reads the deferred records through "/bin/ps" and merges the agreeing rows.
Status run_fallback(const std::vector<NativeProcessRecord>& deferred, ProcessObservation& observation) {
  std::string joined;
  std::set<std::int32_t> requested;
  for (const auto& record : deferred) {
    if (!joined.empty()) joined.push_back(',');
    joined += std::to_string(record.pid);
    requested.insert(record.pid);
  }
  if (joined.size() > max_joined_pids) return invalid();
  std::uint64_t before = unix_time_millis_now();
  auto ran = run_bounded_process_output(
      process::CommandSpec("/bin/ps").append_args({"-p", joined, "-o", "pid=,ppid=,etime=,args="}), fallback_timeout,
      fallback_stdout_limit, fallback_stderr_limit);
  std::uint64_t after = unix_time_millis_now();
  if (!ran) {
    if (ran.error().as<VelmoraError::Io>()) return ran.error();
    return invalid();  // timed out or too much output: no trustworthy reading
  }
  ProcessObservation fallback =
      parse_unix_ps_observation_with_elapsed(text::lossy_utf8(ran->stdout_bytes), before, after);
  if (!ran->success() && !std::all_of(requested.begin(), requested.end(), proven_gone)) return invalid();
  TRY(validate_fallback(requested, fallback));
  TRY(reconcile_fallback(deferred, fallback));
  for (auto& row : fallback.rows) {
    observation.parents[row.pid] = fallback.parents.at(row.pid);
    observation.start_windows[row.pid] = fallback.start_windows.at(row.pid);
    observation.rows.push_back(std::move(row));
  }
  return ok();
}

}  // namespace

VelmoraError invalid(std::source_location site) {
  std::string file = site.file_name();
  if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  return VelmoraError::Io{IoError::custom(IoKind::invalid_data, "incomplete native process observation at " + file +
                                                                    ":" + std::to_string(site.line()) + ":" +
                                                                    std::to_string(site.column()))};
}

std::optional<std::uint64_t> native_start_millis(const NativeProcessRecord& record) {
  if (record.start_seconds == 0 || record.start_seconds < 0 || record.start_microseconds < 0 ||
      record.start_microseconds > 999999) {
    return std::nullopt;
  }
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(record.start_seconds), std::uint64_t{1000}, &millis)) {
    return std::nullopt;
  }
  if (__builtin_add_overflow(millis, static_cast<std::uint64_t>(record.start_microseconds) / 1000, &millis)) {
    return std::nullopt;
  }
  return millis;
}

namespace {
std::function<void()>& inventory_hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void set_inventory_hook(std::function<void()> hook) { inventory_hook() = std::move(hook); }

Result<std::vector<NativeProcessRecord>> inventory() {
  if (const auto& hook = inventory_hook()) hook();
  std::size_t n = TRY(proc_entry_count());
  if (n >= 130945) return invalid();
  const std::size_t first_capacity = n + 128;
  std::vector<NativeProcessRecord> records;
  for (std::size_t factor = 1;; factor *= 2) {
    std::size_t capacity = first_capacity * factor;
    if (factor > 8 || capacity > max_inventory_records) return invalid();
    records.assign(capacity, NativeProcessRecord{});
    std::int64_t count = vl_process_inventory(records.data(), records.size());
    if (count < 0 && errno != EOVERFLOW) return IoError::last();
    if (count == 0) return invalid();
    if (count > 0 && static_cast<std::size_t>(count) < capacity) {
      records.resize(static_cast<std::size_t>(count));
      break;
    }
  }
  std::erase_if(records, [](const NativeProcessRecord& r) { return r.pid == 0; });
  if (std::any_of(records.begin(), records.end(), [](const NativeProcessRecord& r) { return r.pid < 0; })) {
    return invalid();
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  if (std::adjacent_find(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.pid == b.pid; }) !=
      records.end()) {
    return invalid();
  }
  return records;
}

namespace {

// The command line of a record whose arguments are not read: a kernel thread "[name]", a
// zombie "[name] <defunct>", as `ps` shows them.
std::string named_command(const NativeProcessRecord& record) {
  return platform::named_command_as_ps_shows(std::string_view(record.name, ::strnlen(record.name, sizeof record.name)),
                                             record.zombie != 0);
}

// The command line of a live process, read once. A process that ended since the inventory
// read it gives nothing; so does one that has not (the caller tells the two apart).
std::optional<std::pair<std::string, std::string>> read_command_line(std::int32_t pid) {
  auto area = platform::read_proc_cmdline(pid, kern_argmax);
  if (!area || !*area) return std::nullopt;
  auto args = parse_process_argument_area(**area);
  if (!args) return std::nullopt;
  auto command = platform::command_line_as_ps_shows(*args);
  if (!command) return std::nullopt;
  std::string executable = executable_of(*args, *command);
  return std::pair{std::move(executable), std::move(*command)};
}

// Whether the instance of `record` has ended since the inventory read it: reaped (nothing
// holds its pid, or another instance does), a zombie now, or on its way to becoming one.
bool ended_since(const NativeProcessRecord& record) {
  auto stat = platform::read_proc_stat(record.pid);
  if (!stat) return false;
  if (!*stat) return proven_gone(record.pid);
  // Another instance on the pid: this one has ended, and the closing inventory drops the pid.
  return (*stat)->start_ticks != record.start_ticks || (*stat)->has_ended();
}

Result<ClosedObservation> observe_from(std::vector<NativeProcessRecord> first, const BeforeClosing& before_closing) {
  ProcessObservation observation;
  std::vector<NativeProcessRecord> deferred;
  std::size_t volume = 0;
  for (const NativeProcessRecord& record : first) {
    std::string command;
    std::string executable;
    if (record.kernel_thread != 0 || record.zombie != 0) {
      command = named_command(record);
      executable = first_command_token(command);
    } else if (auto line = read_command_line(record.pid)) {
      executable = std::move(line->first);
      command = std::move(line->second);
    } else if (ended_since(record)) {
      continue;  // ended during the reading, like one the closing inventory no longer holds
    } else {
      deferred.push_back(record);
      continue;
    }
    volume += command.size();
    if (volume > max_command_volume) return invalid();
    auto start = native_start_millis(record);
    if (!start) return invalid();
    if (executable.empty()) return invalid();
    if (record.ppid < 0) return invalid();
    auto pid = static_cast<std::uint32_t>(record.pid);
    observation.parents[pid] = static_cast<std::uint32_t>(record.ppid);
    observation.start_windows[pid] = window_around(*start);
    observation.rows.push_back(ProcessRow{pid, start, std::move(executable), std::move(command)});
  }
  if (!deferred.empty()) TRY(run_fallback(deferred, observation));
  if (before_closing) TRY(before_closing(observation));
  std::vector<NativeProcessRecord> second = TRY(inventory());
  ProcessObservation finished = TRY(finish_observation(first, second, std::move(observation)));
  return ClosedObservation{std::move(finished), std::move(second)};
}

}  // namespace

namespace {

// The row of one process, with its raw start identity, through its pinned directory under
// /proc (`proc_fd`): none when it is gone, a zombie or a kernel thread. The outer nothing (an
// unreadable or undecodable reading) asks for a whole observation instead.
std::optional<std::optional<std::pair<ProcessRow, std::string>>> read_pinned_row(int proc_fd, const char* name,
                                                                                 std::int32_t pid) {
  using Row = std::optional<std::pair<ProcessRow, std::string>>;
  const platform::UniqueFd dir(::openat(proc_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ESRCH) return Row();
    return std::nullopt;
  }
  const auto stat = platform::read_proc_stat_at(dir.get(), pid);
  if (!stat) return std::nullopt;
  if (!*stat || (*stat)->is_kernel_thread() || (*stat)->is_zombie()) return Row();
  const auto area = platform::read_proc_argument_area_at(dir.get(), "cmdline", kern_argmax + 1);
  if (!area) return std::nullopt;
  if (!*area) return Row();  // reaped meanwhile
  const auto args = parse_process_argument_area(**area);
  if (!args) return std::nullopt;
  auto command = platform::command_line_as_ps_shows(*args);
  if (!command) return std::nullopt;
  const auto start = platform::start_time_unix_millis((*stat)->start_ticks);
  auto identity = platform::raw_start_identity((*stat)->start_ticks);
  std::string executable = executable_of(*args, *command);
  if (!start || *start <= 0 || !identity || executable.empty()) return std::nullopt;
  ProcessRow row{static_cast<std::uint32_t>(pid), static_cast<std::uint64_t>(*start), std::move(executable),
                 std::move(*command)};
  return Row(std::pair{std::move(row), std::move(*identity)});
}

}  // namespace

Result<std::optional<PinnedProcessReading>> read_pinned_process(std::uint32_t pid,
                                                                std::optional<ExactVmPropertySearch> property) {
  const std::string needle = property ? "-D" + std::string(text::trim(property->name)) + "=" : std::string();
  PinnedProcessReading reading;
  bool unreadable = false;  // the caller takes a whole observation instead
  // The kernel's own processes have no arguments: the search passes them by.
  const std::unordered_set<std::uint32_t> kernel_own =
      property && needle.size() > 3 ? platform::kernel_own_pids() : std::unordered_set<std::uint32_t>();
  TRY(platform::for_each_proc_pid([&](int proc_fd, const char* name, std::uint32_t listed) {
    using platform::ProcVisit;
    if (listed == pid) {
      auto row = read_pinned_row(proc_fd, name, static_cast<std::int32_t>(pid));
      if (!row) {
        unreadable = true;
        return ProcVisit::stop;
      }
      if (*row) {
        reading.row = std::move((*row)->first);
        reading.start_identity = std::move((*row)->second);
      }
      return ProcVisit::next;
    }
    if (!property || needle.size() <= 3 || kernel_own.contains(listed)) return ProcVisit::next;
    if (reading.other_with_property && *reading.other_with_property < listed) return ProcVisit::next;
    const std::string path = std::string(name) + "/cmdline";
    const auto area = platform::read_proc_argument_area_at(proc_fd, path.c_str(), kern_argmax + 1);
    if (!area) {
      unreadable = true;
      return ProcVisit::stop;
    }
    if (!*area || (*area)->find(needle) == std::string::npos) return ProcVisit::next;
    const auto args = parse_process_argument_area(**area);
    const auto command = args ? platform::command_line_as_ps_shows(*args) : std::nullopt;
    if (!command) {
      unreadable = true;
      return ProcVisit::stop;
    }
    if (process_command_line_has_exact_vm_property(*command, property->name, property->value)) {
      reading.other_with_property = listed;
    }
    return ProcVisit::next;
  }));
  if (unreadable) return std::optional<PinnedProcessReading>();
  return std::optional(std::move(reading));
}

Result<ProcessObservation> collect() {
  ClosedObservation closed = TRY(collect_closed());
  return std::move(closed.observation);
}

Result<ClosedObservation> collect_closed(std::optional<std::vector<NativeProcessRecord>> opening,
                                        const BeforeClosing& before_closing) {
  if (opening) return observe_from(std::move(*opening), before_closing);
  return observe_from(TRY(inventory()), before_closing);
}

Status validate_fallback(const std::set<std::int32_t>& requested, const ProcessObservation& fallback) {
  std::set<std::int32_t> seen;
  for (const ProcessRow& row : fallback.rows) {
    if (row.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return invalid();
    auto pid = static_cast<std::int32_t>(row.pid);
    if (!requested.contains(pid)) return invalid();
    if (!seen.insert(pid).second) return invalid();
    if (!fallback.parents.contains(row.pid) || !fallback.start_windows.contains(row.pid)) return invalid();
  }
  for (std::int32_t pid : requested) {
    if (!seen.contains(pid) && !proven_gone(pid)) return invalid();
  }
  return ok();
}

Status reconcile_fallback(const std::vector<NativeProcessRecord>& deferred, ProcessObservation& fallback) {
  for (ProcessRow& row : fallback.rows) {
    auto record = std::find_if(deferred.begin(), deferred.end(), [&](const auto& r) {
      return r.pid >= 0 && static_cast<std::uint32_t>(r.pid) == row.pid;
    });
    if (record == deferred.end()) return invalid();
    auto start = native_start_millis(*record);
    if (!start || record->ppid < 0) return invalid();
    auto parent = fallback.parents.find(row.pid);
    if (parent == fallback.parents.end() || parent->second != static_cast<std::uint32_t>(record->ppid)) {
      return invalid();
    }
    auto window = fallback.start_windows.find(row.pid);
    if (window == fallback.start_windows.end()) return invalid();
    if (!within_widened(*start, window->second)) return invalid();
    row.start_time_ms = *start;
  }
  return ok();
}

bool parent_has_ended(std::int32_t earlier_parent, std::optional<std::uint64_t> earlier_parent_start,
                      const std::vector<NativeProcessRecord>& later) {
  if (earlier_parent <= 0) return false;  // the kernel's own children are never reparented
  auto found = std::lower_bound(later.begin(), later.end(), earlier_parent,
                                [](const NativeProcessRecord& r, std::int32_t pid) { return r.pid < pid; });
  if (found == later.end() || found->pid != earlier_parent) return true;
  // Unseen by the earlier reading (ended before it got there), or another instance now.
  if (!earlier_parent_start || native_start_millis(*found) != earlier_parent_start) return true;
  if (found->zombie != 0) return true;
  // The inventory reads one process after another: it may have read the parent just before it
  // ended and the child just after. Only a reading now that shows the parent ended settles it.
  auto stat = platform::read_proc_stat(earlier_parent);
  if (!stat) return false;
  if (!*stat) return proven_gone(earlier_parent);
  return (*stat)->start_ticks != found->start_ticks || (*stat)->has_ended();
}

bool is_observation_candidate(const ProcessRow& row) { return could_be_java_runtime_row(row) || could_be_ide_row(row); }

Result<ProcessObservation> finish_observation(const std::vector<NativeProcessRecord>& first,
                                              const std::vector<NativeProcessRecord>& second,
                                              ProcessObservation observation) {
  std::map<std::int32_t, const NativeProcessRecord*> earlier;
  for (const auto& record : first) earlier[record.pid] = &record;
  std::map<std::int32_t, const NativeProcessRecord*> later;
  for (const auto& record : second) later[record.pid] = &record;
  std::map<std::uint32_t, const ProcessRow*> rows;
  for (const ProcessRow& row : observation.rows) rows.emplace(row.pid, &row);
  const auto candidate = [&](std::int32_t pid) {
    auto row = rows.find(static_cast<std::uint32_t>(pid));
    return row != rows.end() && is_observation_candidate(*row->second);
  };
  std::set<std::uint32_t> replaced;
  for (const auto& record : first) {
    auto found = later.find(record.pid);
    if (found == later.end()) continue;
    const NativeProcessRecord& now = *found->second;
    const auto pid = static_cast<std::uint32_t>(record.pid);
    if (now.start_seconds != record.start_seconds || now.start_microseconds != record.start_microseconds) {
      // The pid was reused: one process ended and another started during the reading, and the
      // row may belong to either. It is dropped, as each of them would be, and nothing else.
      replaced.insert(pid);
      continue;
    }
    // The credentials of an instance change nothing a row carries, except for a candidate.
    if ((now.real_uid != record.real_uid || now.effective_uid != record.effective_uid) && candidate(record.pid)) {
      return invalid();
    }
    if (now.ppid == record.ppid) continue;
    // An orphan is given a new parent only once its parent has ended: the process itself is
    // unchanged, and its row names the parent it has now.
    auto parent = earlier.find(record.ppid);
    const auto parent_start = parent == earlier.end() ? std::nullopt : native_start_millis(*parent->second);
    if (now.ppid < 0 || !parent_has_ended(record.ppid, parent_start, second)) return invalid();
    if (auto entry = observation.parents.find(pid); entry != observation.parents.end()) {
      entry->second = static_cast<std::uint32_t>(now.ppid);
    }
  }
  auto kept = [&](std::uint32_t pid) {
    return pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
           later.contains(static_cast<std::int32_t>(pid)) && !replaced.contains(pid);
  };
  std::erase_if(observation.rows, [&](const ProcessRow& row) { return !kept(row.pid); });
  std::erase_if(observation.parents, [&](const auto& entry) { return !kept(entry.first); });
  std::erase_if(observation.start_windows, [&](const auto& entry) { return !kept(entry.first); });
  std::sort(observation.rows.begin(), observation.rows.end(),
            [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });
  return observation;
}

}  // namespace velmora::process_scan::macos_observation
