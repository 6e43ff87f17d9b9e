/*
 * Adds up disk space, CPU and memory over the listed projects, and turns the sums into labels. The
 * constructor works in two passes: the entries give the space figures and the set of project keys,
 * then that set decides which scanned pids count, so the entry pass has to come first. Both passes
 * reduce repeated sightings with `unanimous` and add the results with `guardedSum`, so one missing
 * or contradictory figure makes its whole total absent instead of too small. The rest maps the
 * display modes to stored text and back, and reads and writes the preferences.
 */
#include "overview/overview_resource_totals.hpp"

#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "engine_client/ide_discovery_disk_usage.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/preference_values.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Figures = std::vector<std::optional<std::uint64_t>>;

// The first value when there is one, none is absent and all are equal.
std::optional<std::uint64_t> unanimous(const Figures& values) {
  // Testing only the front for absence is enough, because an absent later value compares unequal
  // to a present front: {5, 5} gives 5, {5, absent} gives absent.
  if (values.empty() || !values.front()) return std::nullopt;
  for (const auto& v : values) {
    if (v != values.front()) return std::nullopt;
  }
  return values.front();
}

// The sum when nothing is absent and it does not overflow; 0 for no values.
std::optional<std::uint64_t> guardedSum(const Figures& values) {
  std::uint64_t total = 0;
  for (const auto& v : values) {
    // Comparing with the room left before adding keeps the sum from wrapping; `total` never
    // exceeds the maximum, so the subtraction cannot wrap either.
    if (!v || *v > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += *v;
  }
  return total;
}

// `entry` borrows from the caller's snapshot, so an observation must not outlive the constructor
// call. `root` is the project key of the hint, or empty when there is no hint.
struct Observation {
  const ProcessScanEntry* entry;
  std::string root;
};

constexpr std::uint64_t kGigabyte = 1'000'000'000;
const std::string kUnknown = "\u2014";

std::string byteLabel(const std::optional<std::uint64_t>& bytes, bool compact) {
  if (!bytes) return kUnknown;
  // Rounds half up to whole gigabytes: 1,499,999,999 gives "1 GB", 1,500,000,000 gives "2 GB" and
  // 999,999,999,999 gives "1000 GB". Sizes outside this range use the ordinary storage label even
  // in compact form.
  if (compact && *bytes <= 999'999'999'999 && *bytes >= kGigabyte) {
    return std::to_string(*bytes / kGigabyte + (*bytes % kGigabyte > 499'999'999 ? 1 : 0)) + " GB";
  }
  return IdeDiscoveryDiskUsage::storageSizeLabel(*bytes);
}

}  // namespace

// With no entries the space total is 0, not unknown. Without a snapshot CPU and memory stay
// absent, while a snapshot in which no process matches gives 0 for both.
OverviewResourceTotals::OverviewResourceTotals(const std::vector<IdeDiscoveryEntry>& ideEntries,
                                               const std::optional<ProcessScanSnapshot>& snapshot) {
  // 1. and 2. Space per project folder, and the set of listed projects.
  std::map<std::string, Figures> usageByProject;
  bool blankRoot = false;
  for (const auto& entry : ideEntries) {
    const std::string key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    // Entries with an empty key cannot be told apart as folders, so a single one leaves the space
    // total unknown.
    if (key.empty()) blankRoot = true;
    const auto& usage = entry.fields().diskUsage;
    // An absent usage is pushed too, so that `unanimous` rejects the project instead of trusting
    // its other entries.
    usageByProject[key].push_back(usage ? std::optional(usage->usedBytes) : std::nullopt);
  }
  std::unordered_set<std::string> projects;
  Figures space;
  for (const auto& [key, usages] : usageByProject) {
    // The empty key stays out of the set; otherwise processes without a project hint, whose root
    // is empty, would match it.
    if (!key.empty()) projects.insert(key);
    space.push_back(unanimous(usages));
  }
  if (!blankRoot) spaceBytes = guardedSum(space);

  // 3. CPU and memory per pid.
  if (!snapshot) return;
  // Caches the normalized key per hint text, so processes sharing a hint normalize it once.
  std::unordered_map<std::string, std::string> keys;
  std::vector<std::uint32_t> order;
  std::unordered_map<std::uint32_t, std::vector<Observation>> byPID;
  for (const auto& p : snapshot->processes) {
    std::string root;
    if (p.projectHint) {
      auto it = keys.find(*p.projectHint);
      if (it == keys.end()) {
        it = keys.emplace(*p.projectHint, OverviewProcessGrouping::normalizedProjectPath(*p.projectHint)).first;
      }
      root = it->second;
    }
    auto& group = byPID[p.pid];
    // Must run before the push below: an empty group marks the first sighting of a pid, which
    // keeps each pid in `order` once.
    if (group.empty()) order.push_back(p.pid);
    group.push_back({&p, std::move(root)});
  }
  Figures cpu, memory;
  for (const auto pid : order) {
    const auto& group = byPID[pid];
    const Observation* relevant = nullptr;
    // One row of known kind in a listed project is enough to make the pid count; a pid without
    // such a row is skipped and does not spoil the totals.
    for (const auto& o : group) {
      if (o.entry->kind.kind() != ProcessScanKind::Case::unknown && projects.contains(o.root)) {
        relevant = &o;
        break;
      }
    }
    if (relevant == nullptr) continue;
    const auto instance = relevant->entry->processInstanceID();
    bool consistent = true;
    Figures groupCPU, groupMemory;
    // Compares all rows of the pid, not just the matching ones. Two agreeing rows of 125 tenths
    // count as 125, not 250; a row with another root, kind or instance makes both figures absent,
    // and with them both totals.
    for (const auto& o : group) {
      consistent = consistent && o.root == relevant->root && o.entry->kind == relevant->entry->kind &&
                   o.entry->processInstanceID() == instance;
      groupCPU.push_back(o.entry->cpuTenthsPercent ? std::optional<std::uint64_t>(*o.entry->cpuTenthsPercent)
                                                   : std::nullopt);
      groupMemory.push_back(o.entry->memoryBytes);
    }
    cpu.push_back(consistent ? unanimous(groupCPU) : std::nullopt);
    memory.push_back(consistent ? unanimous(groupMemory) : std::nullopt);
  }
  cpuTenthsPercent = guardedSum(cpu);
  memoryBytes = guardedSum(memory);
}

std::string OverviewResourceTotals::cpuLabel(bool compact) const {
  if (!cpuTenthsPercent) return kUnknown;
  const std::uint64_t tenths = *cpuTenthsPercent;
  // Rounds half up on the last digit: 125 tenths read "13%" here and "12.5%" in the full form
  // below, where 120 reads "12%".
  if (compact) return std::to_string(tenths / 10 + (tenths % 10 >= 5 ? 1 : 0)) + "%";
  if (tenths % 10 == 0) return std::to_string(tenths / 10) + "%";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

std::string OverviewResourceTotals::memoryLabel(bool compact) const { return byteLabel(memoryBytes, compact); }
std::string OverviewResourceTotals::spaceLabel(bool compact) const { return byteLabel(spaceBytes, compact); }

std::string_view rawValue(OverviewResourceTotalsMode mode) {
  switch (mode) {
    case OverviewResourceTotalsMode::overall:
      return "overall";
    case OverviewResourceTotalsMode::perCategory:
      return "per-category";
    case OverviewResourceTotalsMode::none:
      break;
  }
  return "none";
}

std::string_view title(OverviewResourceTotalsMode mode) {
  switch (mode) {
    case OverviewResourceTotalsMode::overall:
      return "Overall";
    case OverviewResourceTotalsMode::perCategory:
      return "Per category";
    case OverviewResourceTotalsMode::none:
      break;
  }
  return "None";
}

// The match is exact and case-sensitive, so callers normalize stored text first, as `load` does.
std::optional<OverviewResourceTotalsMode> overviewResourceTotalsModeFromRawValue(std::string_view text) {
  for (const auto mode : kOverviewResourceTotalsModes) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

// Trimming and lower-casing let " Overall " load as `overall`; absent or unrecognized text gives
// the default.
OverviewResourceTotalsMode OverviewResourceTotalsPreference::load(const UserDefaults& defaults) {
  const auto text = storedText(defaults, storageKey);
  if (!text) return defaultValue;
  return overviewResourceTotalsModeFromRawValue(unicode::lowercased(text::trim(*text))).value_or(defaultValue);
}

void OverviewResourceTotalsPreference::persist(OverviewResourceTotalsMode mode, UserDefaults& defaults) {
  defaults.set(storageKey, std::string(rawValue(mode)));
}

bool OverviewDetailedMetricsPreference::load(const UserDefaults& defaults) {
  return storedBoolean(defaults, storageKey).value_or(false);
}
void OverviewDetailedMetricsPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }
bool OverviewLightningSwitchPreference::load(const UserDefaults& defaults) {
  return storedBoolean(defaults, storageKey).value_or(false);
}
void OverviewLightningSwitchPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

}  // namespace velmora::mac
