#pragma once
// The overview's grouping of scanned processes under discovered projects, and the two keys the
// whole app uses for per-project and per-server state:
// - the project key (`normalizedProjectPath`): one normalization of a project root path;
// - the lifecycle key (`lifecycleKey`): the project key, one NUL character and the trimmed
//   Application name.
// Everything here is a pure value computation; the process lists keep the scan's order and the
// groups the order of the entries they were built from.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "overview/project_runtime_status.hpp"
#include "support/url.hpp"

namespace velmora::mac {

struct OverviewIDEGroup {
  IdeDiscoveryEntry ide;
  std::vector<ProcessScanEntry> servers;
  std::vector<ProcessScanEntry> relatedProcesses;
  const std::string& id() const { return ide.id(); }
  bool operator==(const OverviewIDEGroup&) const = default;
};

struct OverviewProductSection {
  std::string id;  // the lower-cased product name
  std::string productName;
  std::vector<OverviewIDEGroup> ideGroups;
  bool operator==(const OverviewProductSection&) const = default;
};

// The scanned processes bucketed by the project key of their project hint.
class OverviewProcessIndex {
 public:
  OverviewProcessIndex() = default;
  explicit OverviewProcessIndex(const std::vector<ProcessScanEntry>& processes);
  OverviewProcessIndex(const std::vector<ProcessScanEntry>& processes,
                       const std::function<std::string(std::string_view)>& normalize);

  // The project's servers that belong to the entry's Application (none when the entry's
  // Application is not one of its selectable Applications).
  std::vector<ProcessScanEntry> servers(const IdeDiscoveryEntry& ide, const std::string& projectKey) const;
  std::vector<ProcessScanEntry> servers(const IdeDiscoveryEntry& ide) const;
  const std::vector<ProcessScanEntry>& relatedProcesses(const std::string& projectKey) const;

  std::vector<ProcessScanEntry> zedorizidServers;
  std::unordered_map<std::string, std::vector<ProcessScanEntry>> serverBuckets;
  std::unordered_map<std::string, std::vector<ProcessScanEntry>> relatedProcessBuckets;
};

struct OverviewProcessPresentation {
  OverviewProcessPresentation() = default;
  explicit OverviewProcessPresentation(std::optional<ProcessScanSnapshot> snapshot);
  std::optional<ProcessScanSnapshot> snapshot;
  OverviewProcessIndex index;
};

// The card's view of its display server: the port it shows and, once ready, the address to open.
struct OverviewServerEndpoint {
  std::string port;
  std::optional<Url> readyURL;
  bool operator==(const OverviewServerEndpoint&) const = default;
};

// The process whose CPU and memory a card shows, and its label ("Build" for a build helper).
struct OverviewResourceMetricsSource {
  ProcessScanEntry entry;
  std::optional<std::string> phaseLabel;
  bool operator==(const OverviewResourceMetricsSource&) const = default;
};

struct OverviewProcessGrouping {
  OverviewProcessGrouping() = default;
  OverviewProcessGrouping(const std::vector<IdeDiscoveryEntry>& ides, const OverviewProcessIndex& index);
  OverviewProcessGrouping(const std::vector<IdeDiscoveryEntry>& ides, const std::vector<ProcessScanEntry>& processes);
  OverviewProcessGrouping(const std::optional<ProcessScanSnapshot>& snapshot,
                          const std::vector<IdeDiscoveryEntry>& ideEntries);

  std::vector<OverviewIDEGroup> ideGroups;
  std::vector<ProcessScanEntry> standaloneServers;

  std::size_t ideCount() const { return ideGroups.size(); }
  std::size_t serverCount() const;
  // Sections in the order their product first appears; a section's groups keep their order.
  std::vector<OverviewProductSection> productSections() const;
  std::vector<OverviewIDEGroup> orderedIDEGroups() const;
  std::vector<OverviewIDEGroup> overviewOrderedIDEGroups() const { return orderedIDEGroups(); }
  bool operator==(const OverviewProcessGrouping&) const = default;

  // Keys.
  // The project key of `support/project_paths.hpp`.
  static std::string normalizedProjectPath(std::string_view path);
  static std::string lifecycleKey(std::string_view projectRoot, std::string_view applicationName);
  static std::string lifecycleKey(const IdeDiscoveryEntry& ide);

  // Product names and Application selection.
  static std::string displayProductName(std::string_view name);
  static std::string normalizedProductName(std::string_view name);
  static bool needsApplicationSelectionForOverviewControls(
      const IdeDiscoveryEntry& ide, const std::optional<std::string>& selectedApplicationOverride);
  static std::optional<std::string> selectedApplicationNameForOverviewControls(
      const IdeDiscoveryEntry& ide, const std::optional<std::string>& selectedApplicationOverride);
  static bool hasResolvableApplicationTarget(const IdeDiscoveryEntry& ide);
  static std::optional<std::string> configuredServerPort(const IdeDiscoveryEntry& ide);
  static bool showsServerStatusDot(bool isStarting, bool needsApplicationSelection);
  static bool showsServerModeControls(bool needsApplicationSelection);
  static bool showsIDELifecycleControls(bool needsApplicationSelection);
  static bool showsIDEProjectBuildControl(bool hasProjectRoot);

  // The display server and what the card derives from it.
  static std::optional<ProcessScanEntry> displayServer(const std::vector<ProcessScanEntry>& servers);
  static std::optional<Url> localServerURL(const std::optional<std::string>& string);
  static std::optional<std::string> displayServerPort(const ProcessScanEntry& entry);
  static std::optional<std::string> displayServerPort(const std::vector<ProcessScanEntry>& servers);
  static std::optional<std::string> displayPort(const Url& url);
  static std::optional<std::string> displayServerURL(const std::vector<ProcessScanEntry>& servers);
  static std::optional<Url> readyServerURL(const std::vector<ProcessScanEntry>& servers);
  static std::optional<OverviewServerEndpoint> serverEndpoint(const ProcessScanEntry& entry);
  static std::optional<OverviewServerEndpoint> serverEndpoint(const IdeDiscoveryEntry& ide,
                                                              const std::vector<ProcessScanEntry>& servers);
  static ProjectRuntimeStatus serverDisplayStatus(bool isStarting, bool hasFailure,
                                                  const std::vector<ProcessScanEntry>& servers);
  static ProjectRuntimeStatus projectRuntimeStatus(bool isStarting, bool isStopping, bool hasFailure,
                                                   const std::vector<ProcessScanEntry>& servers);
  static bool shouldProbeServerReadiness(const std::vector<ProcessScanEntry>& servers);
  static bool requiresAccountReadiness(const std::vector<ProcessScanEntry>& servers);
  static std::optional<OverviewResourceMetricsSource> resourceMetricsSource(
      const std::vector<ProcessScanEntry>& servers, const std::vector<ProcessScanEntry>& relatedProcesses);
};

}  // namespace velmora::mac
