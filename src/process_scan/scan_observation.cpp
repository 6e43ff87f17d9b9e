#include "process_scan/scan_observation.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "process_scan/bounded_output.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/macos_observation.hpp"
#include "process_scan/macos_resources.hpp"
#include "process_scan/native_process.h"
#include "process_scan/ps_observation.hpp"
#include "process_scan/row_filters.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

constexpr std::string_view kUsageColumns = "pid=,ppid=,etime=,%cpu=,%mem=,rss=,args=";
constexpr std::size_t kMaxJoinedPids = 65536;
// A listing of a busy host stays far below these; the deadline (kPsTimeout) keeps a stuck
// `ps` from stalling the app's poll.
constexpr std::size_t kPsStdoutLimit = 64 * 1024 * 1024;
constexpr std::size_t kPsStderrLimit = 64 * 1024;

bool fits_pid(std::uint32_t pid) {
  return pid > 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

std::optional<std::string> raw_identity(std::uint32_t pid) {
  if (!fits_pid(pid)) return std::nullopt;
  return current_raw_process_identity(static_cast<std::int32_t>(pid));
}

struct Sample {
  std::optional<std::uint32_t> cpu;
  bool ended = false;  // the instance has ended since it was observed: no figure, none from `ps` either
};

// The CPU figure of a candidate row, read from the kernel for its exact instance. A candidate
// that has ended since the observation (reaped, a zombie or ending) has none, and `ps` would
// show it only as "<defunct>" or not at all. One given a new parent since (its parent ended)
// is read with the parent it has now; the closing inventory proves that change.
Sample sample_cpu(const ProcessRow& row, std::uint32_t parent) {
  if (!row.start_time_ms || !fits_pid(row.pid) || !fits_pid(parent) ||
      *row.start_time_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return {};
  }
  const auto pid = static_cast<std::int32_t>(row.pid);
  const auto start = static_cast<std::int64_t>(*row.start_time_ms);
  NativeProcessResources resources{};
  if (vl_process_resources(pid, static_cast<std::int32_t>(parent), start, &resources) == 1)
    return {resources.cpu_usage};
  auto stat = platform::read_proc_stat(pid);
  if (!stat) return {};
  if (!*stat) return {std::nullopt, ::kill(pid, 0) != 0 && errno == ESRCH};
  if (platform::start_time_unix_millis((*stat)->start_ticks) != start) return {};  // another instance: `ps` judges
  if ((*stat)->has_ended()) return {std::nullopt, true};
  if ((*stat)->ppid > 0 && static_cast<std::uint32_t>((*stat)->ppid) != parent &&
      vl_process_resources(pid, (*stat)->ppid, start, &resources) == 1) {
    return {resources.cpu_usage};
  }
  return {};
}

struct Chosen {
  ProcessObservation observation;
  std::map<std::uint32_t, ProcessResourceUsage> usage;
};

// CPU figures of the candidate rows of `native`, into `usage`: from the kernel, and for those
// the kernel won't give from one `ps` run that must agree with the kernel's rows.
Status sample_candidates(const ProcessObservation& native, std::map<std::uint32_t, ProcessResourceUsage>& usage) {
  std::vector<std::uint32_t> deferred;
  for (const ProcessRow& row : native.rows) {
    if (!could_be_java_runtime_row(row) && !could_be_ide_row(row)) continue;
    auto parent = native.parents.find(row.pid);
    if (parent == native.parents.end()) return macos_resources::invalid();
    const Sample sample = sample_cpu(row, parent->second);
    if (sample.cpu) {
      usage[row.pid].cpu_tenths_percent = *sample.cpu;
    } else if (!sample.ended) {
      deferred.push_back(row.pid);
    }
  }
  if (deferred.empty()) return ok();

  std::string joined;
  std::set<std::int32_t> requested_signed;
  std::set<std::uint32_t> requested;
  for (std::uint32_t pid : deferred) {
    if (!joined.empty()) joined.push_back(',');
    joined += std::to_string(pid);
    requested.insert(pid);
    requested_signed.insert(static_cast<std::int32_t>(pid));
  }
  if (joined.size() > kMaxJoinedPids) return macos_resources::invalid();
  std::uint64_t before = unix_time_millis_now();
  auto ran = run_bounded_process_output(
      process::CommandSpec("/bin/ps").append_args({"-p", joined, "-o", std::string(kUsageColumns)}), kPsTimeout,
      kPsStdoutLimit, kPsStderrLimit);
  if (!ran) return std::move(ran).error();
  std::uint64_t after = unix_time_millis_now();
  ResourceObservation fallback =
      parse_unix_ps_observation_with_elapsed_and_resource_usage(text::lossy_utf8(ran->stdout_bytes), before, after);
  TRY(macos_observation::validate_fallback(requested_signed, fallback.observation));
  if (!ran->success()) {
    for (std::uint32_t pid : deferred) {
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return macos_resources::invalid();
    }
  }
  return macos_resources::merge_fallback(native, fallback.observation, fallback.usage, requested, usage);
}

// Native rows and CPU figures; any inconsistency fails the whole path (its error is dropped
// by the caller, which then reads `ps`). `opening`: the closing inventory of the observation
// taken just before, with nothing read since, which opens this one. The figures are taken
// before the observation's closing inventory, which then proves them with the rows: a row
// whose process ended or was replaced since is dropped with its figure, and one whose parent
// ended names the parent it has now.
Result<Chosen> native_resource_path(std::optional<std::vector<NativeProcessRecord>> opening) {
  Chosen out;
  out.observation =
      TRY(macos_observation::collect_closed(std::move(opening), [&](const ProcessObservation& native) {
        return sample_candidates(native, out.usage);
      })).observation;
  std::erase_if(out.usage, [&](const auto& item) { return !out.observation.parents.contains(item.first); });
  return out;
}

Result<Chosen> whole_table_from_ps() {
  std::uint64_t before = unix_time_millis_now();
  BoundedChildOutput ran =
      TRY(run_bounded_process_output(process::CommandSpec("ps").append_args({"-axo", std::string(kUsageColumns)}),
                                     kPsTimeout, kPsStdoutLimit, kPsStderrLimit));
  std::uint64_t after = unix_time_millis_now();
  if (ran.success()) {
    ResourceObservation parsed =
        parse_unix_ps_observation_with_elapsed_and_resource_usage(text::lossy_utf8(ran.stdout_bytes), before, after);
    return Chosen{std::move(parsed.observation), std::move(parsed.usage)};
  }
  return Chosen{TRY(collect_unix_process_observation_without_start_time()), {}};
}

bool wants_verified_identity(const ProcessRow& row) {
  return (row.command.find("-Dgw.port") != std::string::npos && could_be_java_runtime_row(row)) ||
         could_be_ide_row(row) || could_be_related_runtime_row(row);
}

}  // namespace

Result<ScanObservation> observe_processes_for_scan() {
  ClosedProcessObservation first = TRY(collect_closed_process_observation());
  const std::map<std::uint32_t, std::string> raw = raw_start_identities_of(first.observation, first.closing);

  // The first observation's closing inventory opens the native path's: nothing is read between.
  auto native = native_resource_path(std::move(first.closing));
  Chosen chosen = native ? std::move(*native) : TRY(whole_table_from_ps());

  ScanObservation out;
  for (const ProcessRow& row : chosen.observation.rows) {
    if (!wants_verified_identity(row)) continue;
    auto remembered = raw.find(row.pid);
    if (remembered == raw.end()) continue;
    auto again = raw_identity(row.pid);
    if (again && *again == remembered->second) out.verified_identities.emplace(row.pid, std::move(*again));
  }
  out.rows = std::move(chosen.observation.rows);
  out.parents = std::move(chosen.observation.parents);
  out.start_windows = std::move(chosen.observation.start_windows);
  out.usage = std::move(chosen.usage);
  return out;
}

}  // namespace velmora::process_scan
