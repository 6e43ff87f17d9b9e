#pragma once
// One consistent observation of the host's processes read from the kernel (/proc): every
// process with its pid, parent, exact start time, executable and full command line.
//
// The reading is bracketed by two inventories: a process that ended or was replaced (its pid
// reused) meanwhile is dropped, and only it; a Java or IDE process whose credentials changed
// meanwhile fails the observation instead of being reported wrongly; an orphan given a new
// parent after its parent ended is kept with the parent it has now. A command
// line shows its arguments as `ps` shows them in a UTF-8 locale: control characters are read
// from the kernel like any other, a line feed shown as a space and any other as "?". Processes
// whose arguments cannot be read (not UTF-8, an unreadable or malformed argument area) are
// read once more through "/bin/ps" and accepted only when they agree with the kernel's
// record. Kernel threads and zombies have no command line: they appear as "[name]" and
// "[name] <defunct>", as `ps` shows them, and never go to `ps`.
//
// Consistency failures are I/O errors of kind invalid data, "incomplete native process
// observation at {site}" ({site} = file:line:column of the failing check); kernel call
// failures are operating-system errors. Never a partial observation. Blocks on /proc reads
// and on one bounded `ps` run at most.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process_scan/native_process.h"
#include "process_scan/process_observation.hpp"

namespace velmora::process_scan::macos_observation {

// The whole observation.
Result<ProcessObservation> collect();

// An observation with the inventory that closed it (by ascending pid).
struct ClosedObservation {
  ProcessObservation observation;
  std::vector<NativeProcessRecord> closing;
};

// collect(), handing back the closing inventory too. With `opening`, that inventory opens the
// reading instead of a new one: the caller passes the closing inventory of the observation
// it has just taken, with nothing read or written since, so that one reading serves as both.
// `before_closing` runs on the rows read (with their parents and start windows) just before the closing inventory, so that what it reads of them is proven by that
// inventory too; its error fails the observation.
using BeforeClosing = std::function<Status(const ProcessObservation&)>;
Result<ClosedObservation> collect_closed(std::optional<std::vector<NativeProcessRecord>> opening = std::nullopt,
                                        const BeforeClosing& before_closing = {});

// A lean reading for a caller that needs one process exactly and only a search of the others:
// the row of `pid` as an observation gives it, read through its pinned /proc/<pid> directory
// (its stat and its arguments belong to one instance, so its start identity needs no second
// reading), and the lowest other pid whose command line holds "-D<name>=<value>" as
// process_command_line_has_exact_vm_property tests it. One listing of /proc; the other
// processes' argument areas are searched as they are, and only one that names the property is
// decoded. Nothing, for the caller to take a whole observation instead, where that one would
// have gone to `ps`: the process's arguments cannot be read or are not UTF-8.
struct PinnedProcessReading {
  std::optional<ProcessRow> row;              // none when `pid` is gone, a zombie or a kernel thread
  std::optional<std::string> start_identity;  // the raw start identity the row was read with
  std::optional<std::uint32_t> other_with_property;
};
struct ExactVmPropertySearch {
  std::string_view name;
  std::string_view value;
};
Result<std::optional<PinnedProcessReading>> read_pinned_process(std::uint32_t pid,
                                                                std::optional<ExactVmPropertySearch> property);

// The native records (kernel threads included, pid 0 excluded) by ascending pid.
Result<std::vector<NativeProcessRecord>> inventory();

// Test seam: `hook` runs at the start of every inventory of this process (none: nothing runs),
// so a test can end or replace a process at a chosen point of a reading.
void set_inventory_hook(std::function<void()> hook);

// Checks a `ps` reading of `requested` pids: each row requested, once, with parent and
// start window; each requested pid without a row proven gone.
Status validate_fallback(const std::set<std::int32_t>& requested, const ProcessObservation& fallback);

// Binds each fallback row to its deferred native record (same parent, native start within
// the row's window widened by 1 s) and gives it the native start time.
Status reconcile_fallback(const std::vector<NativeProcessRecord>& deferred, ProcessObservation& fallback);

// Judges each process of both inventories (each by ascending pid): one whose pid now names
// another instance (another start time) ended and another started during the reading, so its
// row is dropped, as ended and started processes are; another parent is accepted only when
// the first parent has ended (parent_has_ended) and the row then names the parent it has now;
// other credentials change nothing a row carries. A candidate row (is_observation_candidate)
// with other credentials fails the observation, as does another parent while the first still
// runs. Keeps only processes of the second inventory.
Result<ProcessObservation> finish_observation(const std::vector<NativeProcessRecord>& first,
                                              const std::vector<NativeProcessRecord>& second,
                                              ProcessObservation observation);

// A row the scans classify and prove the identity of: a Java or IDE row.
bool is_observation_candidate(const ProcessRow& row);

// Whether a process's parent of an earlier reading, `earlier_parent` (started at
// `earlier_parent_start` in ms when that reading saw it), has ended: the inventory `later` (by
// ascending pid) holds no such instance any more or holds it as a zombie, or, where `later`
// read it still running, a reading now shows it ended. Only then may the process have another
// parent: the kernel gives an orphan a new parent when, and only when, its parent ends. Pid 0
// as the parent never ends.
bool parent_has_ended(std::int32_t earlier_parent, std::optional<std::uint64_t> earlier_parent_start,
                      const std::vector<NativeProcessRecord>& later);

// The start time of a native record in ms since the epoch, when valid.
std::optional<std::uint64_t> native_start_millis(const NativeProcessRecord& record);

VelmoraError invalid(std::source_location site = std::source_location::current());

}  // namespace velmora::process_scan::macos_observation
