#include "process_scan/ps_observation.hpp"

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
constexpr std::chrono::milliseconds ps_timeout{10000};
constexpr std::size_t ps_stdout_limit = 64 * 1024 * 1024;
constexpr std::size_t ps_stderr_limit = 64 * 1024;

Result<BoundedChildOutput> run_ps(const char* columns) {
  return run_bounded_process_output(process::CommandSpec("ps").append_args({"-axo", columns}), ps_timeout,
                                    ps_stdout_limit, ps_stderr_limit);
}

std::map<std::uint32_t, std::string> identities_of(const ProcessObservation& observation,
                                                   const std::map<std::uint32_t, std::string>* earlier) {
  std::map<std::uint32_t, std::string> identities;
  for (const ProcessRow& row : observation.rows) {
    if (!could_have_process_instance_identity(row)) continue;
    if (row.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) continue;
    if (earlier && !earlier->contains(row.pid)) continue;
    auto identity = current_raw_process_identity(static_cast<std::int32_t>(row.pid));
    if (!identity) continue;
    if (earlier && earlier->at(row.pid) != *identity) continue;
    identities.emplace(row.pid, std::move(*identity));
  }
  return identities;
}

}  // namespace

Result<ProcessObservation> collect_process_observation() {
  if (auto native = macos_observation::collect()) return std::move(*native);
  std::uint64_t before = unix_time_millis_now();
  BoundedChildOutput ran = TRY(run_ps("pid=,ppid=,etime=,args="));
  std::uint64_t after = unix_time_millis_now();
  if (!ran.success()) return collect_unix_process_observation_without_start_time();
  return parse_unix_ps_observation_with_elapsed(text::lossy_utf8(ran.stdout_bytes), before, after);
}

Result<ProcessObservation> collect_unix_process_observation_without_start_time() {
  BoundedChildOutput ran = TRY(run_ps("pid=,ppid=,args="));
  if (!ran.success()) {
    return VelmoraError::CommandFailed{"ps", ran.exit_code, text::lossy_utf8(ran.stderr_bytes)};
  }
  return parse_unix_ps_observation_without_start_time(text::lossy_utf8(ran.stdout_bytes));
}

Result<std::pair<ProcessObservation, std::map<std::uint32_t, std::string>>>
collect_process_rows_with_stable_start_identities() {
  ProcessObservation first = TRY(collect_process_observation());
  std::map<std::uint32_t, std::string> earlier = identities_of(first, nullptr);
  ProcessObservation second = TRY(collect_process_observation());
  std::map<std::uint32_t, std::string> stable = identities_of(second, &earlier);
  return std::pair{std::move(second), std::move(stable)};
}

}  // namespace velmora::process_scan
