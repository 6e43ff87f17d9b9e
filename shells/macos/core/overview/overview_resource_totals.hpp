#pragma once
// The three totals above the overview's cards (CPU, memory and disk space of the listed projects),
// each shown as unknown rather than estimated when its parts disagree or are missing, and the three
// display preferences of the overview.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "platform/user_defaults.hpp"

namespace velmora::mac {

struct OverviewResourceTotals {
  std::optional<std::uint64_t> cpuTenthsPercent;
  std::optional<std::uint64_t> memoryBytes;
  std::optional<std::uint64_t> spaceBytes;
  bool operator==(const OverviewResourceTotals&) const = default;

  OverviewResourceTotals() = default;
  // Each process counts once per pid; a project folder counts once however many entries it has.
  OverviewResourceTotals(const std::vector<IdeDiscoveryEntry>& ideEntries,
                         const std::optional<ProcessScanSnapshot>& snapshot);

  // "—" for an unknown figure.
  std::string cpuLabel(bool compact) const;
  std::string memoryLabel(bool compact) const;
  std::string spaceLabel(bool compact) const;
};

enum class OverviewResourceTotalsMode { overall, perCategory, none };
inline constexpr std::array<OverviewResourceTotalsMode, 3> kOverviewResourceTotalsModes{
    OverviewResourceTotalsMode::overall, OverviewResourceTotalsMode::perCategory, OverviewResourceTotalsMode::none};
std::string_view rawValue(OverviewResourceTotalsMode mode);
std::string_view title(OverviewResourceTotalsMode mode);
std::optional<OverviewResourceTotalsMode> overviewResourceTotalsModeFromRawValue(std::string_view text);

namespace OverviewResourceTotalsPreference {
inline const std::string storageKey = "overviewResourceTotalsMode.v1";
inline constexpr OverviewResourceTotalsMode defaultValue = OverviewResourceTotalsMode::overall;
OverviewResourceTotalsMode load(const UserDefaults& defaults);
void persist(OverviewResourceTotalsMode mode, UserDefaults& defaults);
}  // namespace OverviewResourceTotalsPreference

namespace OverviewDetailedMetricsPreference {
inline const std::string storageKey = "showsOverviewDetailedMetrics.v1";
inline constexpr bool defaultValue = false;
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
}  // namespace OverviewDetailedMetricsPreference

namespace OverviewLightningSwitchPreference {
inline const std::string storageKey = "showsOverviewLightningSwitch.v1";
inline constexpr bool defaultValue = false;
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
}  // namespace OverviewLightningSwitchPreference

}  // namespace velmora::mac
