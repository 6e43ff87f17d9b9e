#pragma once
// A project's size on disk and the space of its volume, with the app's decimal byte-size labels
// (the same text on every machine) and the free-space checks of a clone.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct IdeDiscoveryDiskUsage {
  std::uint64_t usedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint32_t usedPercent = 0;  // a decoded value above 100 is stored as 100

  bool operator==(const IdeDiscoveryDiskUsage&) const = default;

  // Decimal units: "0 GB", "1.23 GB", "15 GB", "1.5 TB".
  static std::string storageSizeLabel(std::uint64_t bytes);
  // Whole decimal gigabytes (half up) below 1000 GB, unless both flags are false.
  static std::string storageSizeLabel(std::uint64_t bytes, bool hidesGigabyteUnit, bool roundsGigabytes);

  std::string usedSizeLabel() const { return storageSizeLabel(usedBytes); }
  std::string usedPercentLabel() const;
  std::optional<std::uint64_t> projectedAvailableAfterCloneBytes() const;
  bool isCloneDiskSpaceBlocked() const { return availableBytes < usedBytes; }
  std::optional<std::uint64_t> cloneFreeSpaceWarningThresholdGib() const;

  static Decoded<IdeDiscoveryDiskUsage> decode(const json::Value& value);
};

}  // namespace velmora::mac
