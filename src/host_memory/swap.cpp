#include <fmt/format.h>

#include <string_view>

#include "host_memory/host_memory.hpp"
#include "platform/proc_file.hpp"
#include "text/decimal.hpp"

namespace velmora::host_memory {

namespace {

IoError invalid_data(std::string text) { return IoError::custom(IoKind::invalid_data, std::move(text)); }

IoError overflows_byte_count(std::string_view what) {
  return invalid_data(fmt::format("{} from the operating system overflows a byte count", what));
}

// The value of a "Name:   N kB" line of /proc/meminfo, in KiB.
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto newline = text.find('\n', at);
    std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
    at = newline == std::string_view::npos ? text.size() : newline + 1;
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto kib = text::take_decimal<std::uint64_t>(line);
    if (!kib || line != " kB") return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

}  // namespace

Result<HostSwapUsage> host_swap_usage_from_counters(std::uint64_t total, std::uint64_t free, std::uint64_t used) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(used, free, &sum)) return invalid_data("host swap usage overflows its total byte count");
  if (sum != total) {
    return invalid_data(
        fmt::format("host swap usage is inconsistent: {} used bytes plus {} free bytes does not equal {} total bytes",
                    used, free, total));
  }
  return HostSwapUsage{total, used, free};
}

Result<std::optional<HostSwapUsage>> macos_swap_snapshot() {
  auto text = TRY(platform::read_proc_file("/proc/meminfo", 64 * 1024));
  if (!text) return IoError::custom(IoKind::not_found, "/proc/meminfo is unavailable");
  const auto total_kib = meminfo_kib(*text, "SwapTotal");
  const auto free_kib = meminfo_kib(*text, "SwapFree");
  if (!total_kib || !free_kib) return invalid_data("/proc/meminfo had no readable swap totals");
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  if (__builtin_mul_overflow(*total_kib, std::uint64_t{1024}, &total)) return overflows_byte_count("host swap total");
  if (__builtin_mul_overflow(*free_kib, std::uint64_t{1024}, &free)) return overflows_byte_count("host swap free");
  // Free above total leaves used at 0, and the consistency check names the three values.
  const std::uint64_t used = free <= total ? total - free : 0;
  return std::optional<HostSwapUsage>(TRY(host_swap_usage_from_counters(total, free, used)));
}

std::optional<HostSwapUsage> best_effort_swap_snapshot(Result<std::optional<HostSwapUsage>> reading) {
  if (!reading || !*reading) return std::nullopt;
  const HostSwapUsage usage = **reading;
  if (!host_swap_usage_from_counters(usage.total_bytes, usage.free_bytes, usage.used_bytes)) return std::nullopt;
  return usage;
}

Result<std::optional<SwapBackingVolume>> macos_swap_growth_snapshot() { return std::optional<SwapBackingVolume>(); }

Result<std::optional<SwapBackingVolume>> macos_swap_growth_from_volume(const SwapVolumeStatfs& volume) {
  const bool local = (volume.f_flags & SwapVolumeStatfs::mnt_local) != 0;
  const bool read_only = (volume.f_flags & SwapVolumeStatfs::mnt_rdonly) != 0;
  if (!local || read_only) return std::optional<SwapBackingVolume>();
  if (volume.f_bsize == 0 || volume.f_blocks == 0 || volume.f_bavail > volume.f_blocks) {
    return invalid_data("macOS swap backing volume had invalid block counts");
  }
  SwapBackingVolume out;
  if (__builtin_mul_overflow(volume.f_blocks, volume.f_bsize, &out.total_bytes)) {
    return overflows_byte_count("swap backing volume total");
  }
  if (__builtin_mul_overflow(volume.f_bavail, volume.f_bsize, &out.available_bytes)) {
    return overflows_byte_count("swap backing volume available");
  }
  if (volume.f_fsid == 0) return invalid_data("macOS swap backing volume had no filesystem identity");
  out.filesystem_id = volume.f_fsid;
  return std::optional<SwapBackingVolume>(out);
}

}  // namespace velmora::host_memory
