/*
 * Gathers the process table, from the kernel observation when that succeeds and otherwise from ps,
 * which has a simpler listing of its own to fall back on. It also reads start identities, which
 * tell a process from a later one that was given the same pid. The strictest form takes two
 * observations and reports an identity as stable only when a fresh read after the second still
 * equals the one from the first. A failed kernel observation just leads to ps, while failures of
 * ps reach the caller.
 */
#include "process_scan/ps_observation.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "process_scan/bounded_output.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/macos_observation.hpp"
#include "process_scan/ps_parse.hpp"
#include "process_scan/row_filters.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

// A full-table listing of a busy host stays far below these.
constexpr std::size_t ps_stdout_limit = 64 * 1024 * 1024;
constexpr std::size_t ps_stderr_limit = 64 * 1024;

// The "=" after each column name gives it an empty heading, so ps prints no header line and the
// output starts with a process.
Result<BoundedChildOutput> run_ps(const char* columns, std::chrono::milliseconds timeout = kPsTimeout) {
  return run_bounded_process_output(process::CommandSpec("ps").append_args({"-axo", columns}), timeout, ps_stdout_limit,
                                    ps_stderr_limit);
}

// Pids are passed on as signed 32-bit values. One above 2147483647 would turn negative in that
// cast, so this is tested before casting.
bool fits_pid(std::uint32_t pid) { return pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()); }

// The table from `ps`, for when the kernel observation cannot be proven consistent.
Result<ProcessObservation> whole_table_from_ps() {
  // The clock is read on both sides of the run because ps takes its elapsed times somewhere in
  // between; the parser needs both ends to bound each start.
  std::uint64_t before = unix_time_millis_now();
  BoundedChildOutput ran = TRY(run_ps("pid=,ppid=,etime=,args="));
  std::uint64_t after = unix_time_millis_now();
  // Only a non-zero exit leads to the listing with fewer columns. A ps that could not start or ran
  // out of time has already returned its error through TRY.
  if (!ran.success()) return collect_unix_process_observation_without_start_time();
  return parse_unix_ps_observation_with_elapsed(text::lossy_utf8(ran.stdout_bytes), before, after);
}

}  // namespace

Result<ProcessObservation> collect_process_observation() {
  if (auto native = macos_observation::collect()) return std::move(*native);
  return whole_table_from_ps();
}

Result<ClosedProcessObservation> collect_closed_process_observation() {
  if (auto native = macos_observation::collect_closed()) {
    return ClosedProcessObservation{std::move(native->observation), std::move(native->closing)};
  }
  return ClosedProcessObservation{TRY(whole_table_from_ps()), std::nullopt};
}

std::map<std::uint32_t, std::string> raw_start_identities_of(
    const ProcessObservation& observation, const std::optional<std::vector<NativeProcessRecord>>& closing) {
  std::map<std::uint32_t, std::string> identities;
  for (const ProcessRow& row : observation.rows) {
    if (!could_have_process_instance_identity(row) || !fits_pid(row.pid)) continue;
    const auto pid = static_cast<std::int32_t>(row.pid);
    std::optional<std::string> identity;
    if (closing) {
      // The binary search needs closing in ascending pid order. It yields the first pid not below
      // the wanted one, so the equality test is required: with pids 10 and 30, a search for 20
      // lands on 30 and is refused. A pid missing here gets no identity and is not read live.
      auto record = std::lower_bound(closing->begin(), closing->end(), pid,
                                     [](const NativeProcessRecord& r, std::int32_t p) { return r.pid < p; });
      if (record != closing->end() && record->pid == pid) identity = platform::raw_start_identity(record->start_ticks);
    } else {
      identity = current_raw_process_identity(pid);
    }
    if (identity) identities.emplace(row.pid, std::move(*identity));
  }
  return identities;
}

Result<ProcessObservation> collect_unix_process_observation_without_start_time(std::chrono::milliseconds timeout) {
  BoundedChildOutput ran = TRY(run_ps("pid=,ppid=,args=", timeout));
  // There is no simpler listing left to try, so a non-zero exit becomes an error here.
  if (!ran.success()) {
    return VelmoraError::CommandFailed{"ps", ran.exit_code, text::lossy_utf8(ran.stderr_bytes)};
  }
  return parse_unix_ps_observation_without_start_time(text::lossy_utf8(ran.stdout_bytes));
}

Result<std::pair<ProcessObservation, std::map<std::uint32_t, std::string>>>
collect_process_rows_with_stable_start_identities() {
  ClosedProcessObservation first = TRY(collect_closed_process_observation());
  // This has to be computed before first.closing is moved into the second observation below.
  const std::map<std::uint32_t, std::string> earlier = raw_start_identities_of(first.observation, first.closing);
  // A kernel observation's closing inventory opens the second one: nothing is read between.
  ProcessObservation second;
  if (auto native = first.closing ? macos_observation::collect_closed(std::move(first.closing))
                                  : macos_observation::collect_closed()) {
    second = std::move(native->observation);
  } else {
    second = TRY(whole_table_from_ps());
  }
  std::map<std::uint32_t, std::string> stable;
  for (const ProcessRow& row : second.rows) {
    auto remembered = earlier.find(row.pid);
    // A pid that is new in the second observation has no earlier identity and is left out of the
    // map. So is one whose identity changed in between. Their rows still stay in the returned
    // observation.
    if (remembered == earlier.end() || !could_have_process_instance_identity(row) || !fits_pid(row.pid)) continue;
    auto identity = current_raw_process_identity(static_cast<std::int32_t>(row.pid));
    if (identity && *identity == remembered->second) stable.emplace(row.pid, std::move(*identity));
  }
  return std::pair{std::move(second), std::move(stable)};
}

}  // namespace velmora::process_scan
