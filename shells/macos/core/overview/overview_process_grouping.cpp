/*
 * Sorts scanned processes under the IDE projects they belong to. The index first splits processes
 * into servers and related ones and buckets them by normalized project path. The grouping then
 * walks the IDEs in order, takes each one's matching servers and related processes, and puts
 * servers no IDE took into the standalone list. Sections by product are derived from the finished
 * groups on request. Paths must be normalized alike on both sides, or an IDE will not find its
 * bucket.
 */
#include "overview/overview_process_grouping.hpp"

#include <unordered_set>

#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Gives relatedProcesses something lasting to return by reference when a project has no bucket.
const std::vector<ProcessScanEntry> kNoProcesses;

// The list element equal to the trimmed name, when the name is present and not blank.
std::optional<std::string> matchingApplication(const IdeDiscoveryEntry& ide, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string t = trimmed(*name);
  if (t.empty()) return std::nullopt;
  for (const auto& candidate : ide.selectableApplications()) {
    // The comparison is exact, including letter case; just the requested name is trimmed.
    if (candidate == t) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string OverviewProcessGrouping::normalizedProjectPath(std::string_view path) {
  // The namespace qualifier is needed: without it the name would find this member and call itself
  // without end.
  return velmora::mac::normalizedProjectPath(path);
}

std::string OverviewProcessGrouping::lifecycleKey(std::string_view projectRoot, std::string_view applicationName) {
  std::string key = normalizedProjectPath(projectRoot);
  // A NUL cannot occur in a file path, so path and name cannot run together. removeFailures relies
  // on this layout to find all keys of a project.
  key += '\0';
  key += text::trim(applicationName);
  return key;
}

std::string OverviewProcessGrouping::lifecycleKey(const IdeDiscoveryEntry& ide) {
  return lifecycleKey(ide.projectRoot(), ide.applicationName());
}

std::string OverviewProcessGrouping::displayProductName(std::string_view name) {
  const std::string t = trimmed(name);
  // A blank name falls back to a fixed one, so every section has a title; normalizedProductName
  // passes through here too, which puts blank names and that name under one key.
  return t.empty() ? "Zedorizid" : t;
}

std::string OverviewProcessGrouping::normalizedProductName(std::string_view name) {
  return unicode::lowercased(displayProductName(name));
}

std::optional<std::string> OverviewProcessGrouping::selectedApplicationNameForOverviewControls(
    const IdeDiscoveryEntry& ide, const std::optional<std::string>& selectedApplicationOverride) {
  // An override that is blank or no longer in the list is passed over, and the IDE's own
  // application name is tried under the same test.
  if (auto match = matchingApplication(ide, selectedApplicationOverride)) return match;
  return matchingApplication(ide, ide.applicationName());
}

bool OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
    const IdeDiscoveryEntry& ide, const std::optional<std::string>& selectedApplicationOverride) {
  return !selectedApplicationNameForOverviewControls(ide, selectedApplicationOverride);
}

bool OverviewProcessGrouping::hasResolvableApplicationTarget(const IdeDiscoveryEntry& ide) {
  return matchingApplication(ide, ide.applicationName()).has_value();
}

std::optional<std::string> OverviewProcessGrouping::configuredServerPort(const IdeDiscoveryEntry& ide) {
  const std::string name = trimmed(ide.applicationName());
  if (name.empty()) return std::nullopt;
  const auto& ports = ide.fields().applicationServerPorts;
  // The lookup uses the trimmed name, so the map has to hold names without outer blanks for a port
  // to be found.
  const auto it = ports.find(name);
  if (it == ports.end()) return std::nullopt;
  return std::to_string(it->second);
}

bool OverviewProcessGrouping::showsServerStatusDot(bool, bool needsApplicationSelection) {
  return !needsApplicationSelection;
}
bool OverviewProcessGrouping::showsServerModeControls(bool needsApplicationSelection) {
  return !needsApplicationSelection;
}
bool OverviewProcessGrouping::showsIDELifecycleControls(bool needsApplicationSelection) {
  return !needsApplicationSelection;
}
bool OverviewProcessGrouping::showsIDEProjectBuildControl(bool hasProjectRoot) { return hasProjectRoot; }

// The index.

OverviewProcessIndex::OverviewProcessIndex(const std::vector<ProcessScanEntry>& processes)
    : OverviewProcessIndex(processes, OverviewProcessGrouping::normalizedProjectPath) {}

OverviewProcessIndex::OverviewProcessIndex(const std::vector<ProcessScanEntry>& processes,
                                           const std::function<std::string(std::string_view)>& normalize) {
  // Each distinct hint is normalized once.
  std::unordered_map<std::string, std::string> keys;
  for (const auto& process : processes) {
    const bool isServer = process.kind.isServer();
    // Servers are recorded before the hint is checked, so one without a project hint can still
    // appear as standalone.
    if (isServer) zedorizidServers.push_back(process);
    if (!process.projectHint) continue;
    auto it = keys.find(*process.projectHint);
    if (it == keys.end()) it = keys.emplace(*process.projectHint, normalize(*process.projectHint)).first;
    // A hint that normalizes to nothing names no project; bucketing it would join unrelated
    // processes under the empty key.
    if (it->second.empty()) continue;
    (isServer ? serverBuckets : relatedProcessBuckets)[it->second].push_back(process);
  }
}

std::vector<ProcessScanEntry> OverviewProcessIndex::servers(const IdeDiscoveryEntry& ide,
                                                            const std::string& projectKey) const {
  // Without a resolvable application no server is assigned to the IDE, so its project's servers
  // stay available to other entries or the standalone list.
  if (!OverviewProcessGrouping::hasResolvableApplicationTarget(ide)) return {};
  const auto bucket = serverBuckets.find(projectKey);
  if (bucket == serverBuckets.end()) return {};
  const std::string target = trimmed(ide.applicationName());
  const bool singleApplication = ide.selectableApplications().size() < 2;
  std::vector<ProcessScanEntry> out;
  for (const auto& server : bucket->second) {
    const auto named = server.evidenceSource("application_name");
    const std::string name = named ? trimmed(*named) : std::string();
    // A server that names its application must match exactly. One without a name is accepted if
    // the IDE has fewer than two applications; with two, say "shop" and "admin", it could belong
    // to either and is left out.
    if (name.empty() ? singleApplication : name == target) out.push_back(server);
  }
  return out;
}

std::vector<ProcessScanEntry> OverviewProcessIndex::servers(const IdeDiscoveryEntry& ide) const {
  return servers(ide, OverviewProcessGrouping::normalizedProjectPath(ide.projectRoot()));
}

// The reference points into the index or to the shared empty list, so callers must not keep it
// longer than the index lives.
const std::vector<ProcessScanEntry>& OverviewProcessIndex::relatedProcesses(const std::string& projectKey) const {
  const auto it = relatedProcessBuckets.find(projectKey);
  return it == relatedProcessBuckets.end() ? kNoProcesses : it->second;
}

// The parameter has been moved from by the time the index is built, hence the reads through
// this->snapshot.
OverviewProcessPresentation::OverviewProcessPresentation(std::optional<ProcessScanSnapshot> snapshot)
    : snapshot(std::move(snapshot)), index(this->snapshot ? this->snapshot->processes : kNoProcesses) {}

// The grouping.

OverviewProcessGrouping::OverviewProcessGrouping(const std::vector<IdeDiscoveryEntry>& ides,
                                                 const OverviewProcessIndex& index) {
  std::unordered_set<std::uint32_t> claimed;
  ideGroups.reserve(ides.size());
  for (const auto& ide : ides) {
    const std::string key = normalizedProjectPath(ide.projectRoot());
    OverviewIDEGroup group{ide, {}, index.relatedProcesses(key)};
    for (auto& server : index.servers(ide, key)) {
      // A server goes to the first IDE that matches it. If two IDE entries share a project and
      // application, the later one gets an empty server list, and serverCount does not count the
      // server twice.
      if (claimed.contains(server.pid)) continue;
      group.servers.push_back(std::move(server));
    }
    // Pids are claimed after the whole group is filled, so the check above compares against
    // earlier IDEs and not against entries of the same group.
    for (const auto& server : group.servers) claimed.insert(server.pid);
    ideGroups.push_back(std::move(group));
  }
  for (const auto& server : index.zedorizidServers) {
    if (!claimed.contains(server.pid)) standaloneServers.push_back(server);
  }
}

OverviewProcessGrouping::OverviewProcessGrouping(const std::vector<IdeDiscoveryEntry>& ides,
                                                 const std::vector<ProcessScanEntry>& processes)
    : OverviewProcessGrouping(ides, OverviewProcessIndex(processes)) {}

OverviewProcessGrouping::OverviewProcessGrouping(const std::optional<ProcessScanSnapshot>& snapshot,
                                                 const std::vector<IdeDiscoveryEntry>& ideEntries)
    : OverviewProcessGrouping(ideEntries, OverviewProcessIndex(snapshot ? snapshot->processes : kNoProcesses)) {}

std::size_t OverviewProcessGrouping::serverCount() const {
  std::size_t count = standaloneServers.size();
  for (const auto& group : ideGroups) count += group.servers.size();
  return count;
}

std::vector<OverviewProductSection> OverviewProcessGrouping::productSections() const {
  std::vector<OverviewProductSection> sections;
  std::unordered_map<std::string, std::size_t> positions;
  for (const auto& group : ideGroups) {
    std::string key = normalizedProductName(group.ide.productName());
    // The key is copied into the map here because it is moved into the section next. If the
    // product is new, the stored position is the index the section is about to get; otherwise the
    // existing position is used. The title keeps the spelling of the first group met.
    const auto [it, inserted] = positions.emplace(key, sections.size());
    if (inserted) sections.push_back({std::move(key), displayProductName(group.ide.productName()), {}});
    sections[it->second].ideGroups.push_back(group);
  }
  return sections;
}

std::vector<OverviewIDEGroup> OverviewProcessGrouping::orderedIDEGroups() const {
  std::vector<OverviewIDEGroup> out;
  // Groups of one product come out together, products in order of first appearance: IDEs of
  // products A, B, A are returned as A, A, B. Moving the groups is fine because productSections
  // returns fresh copies.
  for (auto& section : productSections()) {
    for (auto& group : section.ideGroups) out.push_back(std::move(group));
  }
  return out;
}

}  // namespace velmora::mac
