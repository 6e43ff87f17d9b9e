#include "engine_client/ide_discovery_disk_usage.hpp"

#include <algorithm>

#include "support/unicode.hpp"

namespace velmora::mac {

std::string IdeDiscoveryDiskUsage::storageSizeLabel(std::uint64_t bytes) {
  double v = static_cast<double>(bytes) / 1'000'000'000.0;
  const char* units[] = {"GB", "TB", "PB", "EB"};
  int unit = 0;
  for (int i = 0; i < 3 && v >= 1000; ++i) {
    v /= 1000;
    ++unit;
  }
  const int maximumFractionDigits = (v == 0 || v >= 100) ? 0 : (v >= 10 ? 1 : 2);
  // A few megabytes round to nothing at two decimals of a gigabyte: not "0 GB" for a folder or a
  // process that holds something.
  if (bytes > 0 && bytes < 5'000'000ULL) return "<0.01 GB";
  return unicode::formatDecimalPOSIX(v, 0, maximumFractionDigits) + " " + units[unit];
}

std::string IdeDiscoveryDiskUsage::storageSizeLabel(std::uint64_t bytes, bool hidesGigabyteUnit, bool roundsGigabytes) {
  // Below a gigabyte whole gigabytes say "0", or round a few hundred megabytes to "1": the general
  // label says the size with its unit, as it does past the largest gigabyte count.
  if ((!hidesGigabyteUnit && !roundsGigabytes) || bytes > 999'999'999'999ULL || bytes < 1'000'000'000ULL)
    return storageSizeLabel(bytes);
  std::uint64_t n = bytes / 1'000'000'000ULL;
  if (bytes % 1'000'000'000ULL > 499'999'999ULL) ++n;
  return std::to_string(n) + (hidesGigabyteUnit ? "" : " GB");
}

std::string IdeDiscoveryDiskUsage::usedPercentLabel() const {
  if (totalBytes == 0) return "0%";
  const double x = std::min(static_cast<double>(usedBytes) * 100.0 / static_cast<double>(totalBytes), 100.0);
  if (usedBytes != 0 && x < 0.1) return "<0.1%";
  return unicode::formatDecimalPOSIX(x, 0, 1) + "%";
}

std::optional<std::uint64_t> IdeDiscoveryDiskUsage::projectedAvailableAfterCloneBytes() const {
  if (isCloneDiskSpaceBlocked()) return std::nullopt;
  return availableBytes - usedBytes;
}

std::optional<std::uint64_t> IdeDiscoveryDiskUsage::cloneFreeSpaceWarningThresholdGib() const {
  if (isCloneDiskSpaceBlocked()) return std::nullopt;
  const std::uint64_t projected = availableBytes - usedBytes;
  for (std::uint64_t t : {5, 10, 15}) {
    if (projected <= t * 1'073'741'824ULL) return t;
  }
  return std::nullopt;
}

Decoded<IdeDiscoveryDiskUsage> IdeDiscoveryDiskUsage::decode(const json::Value& value) {
  using namespace decoding;
  auto keyed = Keyed::open(value, "IdeDiscoveryDiskUsage");
  if (!keyed) return std::unexpected(keyed.error());
  IdeDiscoveryDiskUsage out;
  auto used = keyed->required("used_bytes", integer<std::uint64_t>);
  if (!used) return std::unexpected(used.error());
  auto total = keyed->required("total_bytes", integer<std::uint64_t>);
  if (!total) return std::unexpected(total.error());
  auto available = keyed->required("available_bytes", integer<std::uint64_t>);
  if (!available) return std::unexpected(available.error());
  auto percent = keyed->required("used_percent", integer<std::uint32_t>);
  if (!percent) return std::unexpected(percent.error());
  out.usedBytes = *used;
  out.totalBytes = *total;
  out.availableBytes = *available;
  out.usedPercent = std::min<std::uint32_t>(*percent, 100);
  return out;
}

}  // namespace velmora::mac
