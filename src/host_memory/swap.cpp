/*
 * Turns raw swap counters and volume block counts into checked byte figures. Swap readings pass
 * through host_swap_usage_from_counters, which accepts only counters that add up, and
 * best_effort_swap_snapshot applies the same check to a finished reading. The volume calculation
 * works purely on the record handed to it.
 */
#include <fmt/format.h>

#include <string_view>

#include "host_memory/host_memory.hpp"
#include "platform/host_memory_linux.hpp"

namespace velmora::host_memory {

namespace {

IoError invalid_data(std::string text) { return IoError::custom(IoKind::invalid_data, std::move(text)); }

IoError overflows_byte_count(std::string_view what) {
  return invalid_data(fmt::format("{} from the operating system overflows a byte count", what));
}

}  // namespace

Result<HostSwapUsage> host_swap_usage_from_counters(std::uint64_t total, std::uint64_t free, std::uint64_t used) {
  std::uint64_t sum = 0;
  // A wrapped sum could match total by accident: used 2^64 - 1 plus free 2 wraps to 1. The
  // overflow test therefore comes before the comparison.
  if (__builtin_add_overflow(used, free, &sum)) return invalid_data("host swap usage overflows its total byte count");
  if (sum != total) {
    return invalid_data(
        fmt::format("host swap usage is inconsistent: {} used bytes plus {} free bytes does not equal {} total bytes",
                    used, free, total));
  }
  // The fields run total, used, free while the parameters run total, free, used; all are plain
  // 64-bit numbers, so a mix-up would compile unnoticed.
  return HostSwapUsage{total, used, free};
}

Result<std::optional<HostSwapUsage>> macos_swap_snapshot() {
  const auto counters = TRY(platform::read_swap_counters(platform::LinuxMemoryRoots{}));
  // Free above total leaves used at 0, and the consistency check names the three values.
  const std::uint64_t used =
      counters.free_bytes <= counters.total_bytes ? counters.total_bytes - counters.free_bytes : 0;
  // Total 100 and free 30 give used 70 and pass. Total 100 and free 130 give used 0, and 0 + 130
  // is then refused against 100.
  return std::optional<HostSwapUsage>(
      TRY(host_swap_usage_from_counters(counters.total_bytes, counters.free_bytes, used)));
}

std::optional<HostSwapUsage> best_effort_swap_snapshot(Result<std::optional<HostSwapUsage>> reading) {
  if (!reading || !*reading) return std::nullopt;
  const HostSwapUsage usage = **reading;
  // HostSwapUsage is a plain struct that does not enforce its own sum, so a reading from elsewhere
  // is tested before it is passed on.
  if (!host_swap_usage_from_counters(usage.total_bytes, usage.free_bytes, usage.used_bytes)) return std::nullopt;
  return usage;
}

Result<std::optional<SwapBackingVolume>> macos_swap_growth_snapshot() { return std::optional<SwapBackingVolume>(); }

Result<std::optional<SwapBackingVolume>> macos_swap_growth_from_volume(const SwapVolumeStatfs& volume) {
  const bool local = (volume.f_flags & SwapVolumeStatfs::mnt_local) != 0;
  const bool read_only = (volume.f_flags & SwapVolumeStatfs::mnt_rdonly) != 0;
  // Decided first, so a volume that does not qualify gives none even if its block counts are
  // impossible.
  if (!local || read_only) return std::optional<SwapBackingVolume>();
  // Keeps available from exceeding total: 1000 blocks of 4096 bytes with 250 available give
  // 4096000 and 1024000 bytes.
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
