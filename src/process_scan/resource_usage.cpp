/*
 * Gathers the CPU and memory figures of one process. A policy yields the usage it carries,
 * nothing, or a live reading that runs `ps` for the CPU field; a second entry point takes the CPU
 * figure from a map filled beforehand. Both the live and the map path then fill memory through
 * add_memory_now, which relates a fresh resident size to a cached host total. A missing memory
 * figure does not discard the CPU figure.
 */
#include "process_scan/resource_usage.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "platform/proc_status.hpp"
#include "process/command_spec.hpp"
#include "process_scan/bounded_output.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

// One line about one process: a generous bound that still ends a stuck `ps`.
constexpr std::chrono::milliseconds live_ps_timeout{2000};
constexpr std::size_t live_ps_stdout_limit = 64 * 1024;
constexpr std::size_t live_ps_stderr_limit = 16 * 1024;

std::optional<std::uint64_t> read_physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// footprint * 1000 / total without overflow, at most the 32-bit maximum.
std::uint32_t memory_tenths_percent(std::uint64_t footprint, std::uint64_t total) {
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  if (total == 0) return 0;
  std::uint64_t scaled = 0;
  std::uint64_t tenths = 0;
  // Usual case, rounded down: 1 GiB of 16 GiB is 1073741824 * 1000 / 17179869184 = 62, meaning 6.2
  // %.
  if (!__builtin_mul_overflow(footprint, std::uint64_t{1000}, &scaled)) {
    tenths = scaled / total;
  } else {
    // (q * total + r) * 1000 / total = q * 1000 + r * 1000 / total, with r < total.
    const std::uint64_t q = footprint / total;
    const std::uint64_t r = footprint % total;
    // Checked before q is multiplied. At the largest q let through, 4294967, the sum can still
    // come close to 4294968000, above the 32-bit maximum, so the final clamp is needed too.
    if (q > cap / 1000) return static_cast<std::uint32_t>(cap);
    const long double rest = static_cast<long double>(r) * 1000.0L / static_cast<long double>(total);
    tenths = q * 1000 + static_cast<std::uint64_t>(rest);
  }
  return static_cast<std::uint32_t>(tenths > cap ? cap : tenths);
}

// The process's current resident memory and its share of the host's memory.
void add_memory_now(std::uint32_t pid, ProcessResourceUsage& usage) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return;
  auto memory = platform::read_proc_memory(static_cast<pid_t>(pid));
  // The outer result, the inner value and the resident size are tested in this order because each
  // dereference relies on the test before it. On failure or zero the memory fields stay as the
  // caller left them.
  if (!memory || !*memory || !(*memory)->resident_bytes || *(*memory)->resident_bytes == 0) return;
  const std::uint64_t footprint = *(*memory)->resident_bytes;
  usage.memory_bytes = footprint;
  if (const auto total = macos_physical_memory_bytes()) {
    usage.memory_tenths_percent = memory_tenths_percent(footprint, *total);
  }
}

std::optional<ProcessResourceUsage> live_usage(std::uint32_t pid) {
  auto command = process::CommandSpec("ps").append_args({"-p", std::to_string(pid), "-o", "%cpu=,%mem=,rss="});
  auto ran = run_bounded_process_output(command, live_ps_timeout, live_ps_stdout_limit, live_ps_stderr_limit);
  if (!ran || !ran->success()) return std::nullopt;

  const std::string output = text::lossy_utf8(ran->stdout_bytes);
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto first = take_unix_ps_field(line);
    // The second field only has to exist, which rejects lines that are too short; its value and
    // the rss column are not used, since memory is read separately.
    if (!first || !take_unix_ps_field(first->second)) continue;
    ProcessResourceUsage usage;
    usage.cpu_tenths_percent = parse_percent_tenths(first->first);
    add_memory_now(pid, usage);
    return usage;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> macos_physical_memory_bytes() {
  // The local static is initialised once, even under concurrent calls, so a failed read is
  // remembered as well and not retried.
  static const std::optional<std::uint64_t> bytes = read_physical_memory_bytes();
  return bytes;
}

std::optional<ProcessResourceUsage> ProcessResourceUsagePolicy::resolve(std::uint32_t pid) const {
  switch (kind) {
    case Kind::supplied:
      return supplied_usage;
    case Kind::none:
      return std::nullopt;
    case Kind::live:
      return live_usage(pid);
  }
  return std::nullopt;
}

std::optional<ProcessResourceUsage> prefetched_process_resource_usage(
    std::uint32_t pid, const std::map<std::uint32_t, ProcessResourceUsage>& usage_by_pid) {
  const auto found = usage_by_pid.find(pid);
  if (found == usage_by_pid.end()) return std::nullopt;
  // Starts from an empty usage rather than a copy, so that when the memory read fails the older
  // memory figures in the map are not passed off as current.
  ProcessResourceUsage usage;
  usage.cpu_tenths_percent = found->second.cpu_tenths_percent;
  add_memory_now(pid, usage);
  return usage;
}

}  // namespace velmora::process_scan
