/*
 * Turns lists of classified processes into maps keyed by pid, compares two such maps for starts
 * and exits, and separately picks the snapshots bound to one project root. The comparison looks at
 * pids only.
 */
#include "ide/process_events.hpp"

#include "ide/command_line_paths.hpp"

namespace velmora::ide {

IdeProcessMap ide_process_map(std::vector<IdeProcessSnapshot> snapshots) {
  IdeProcessMap map;
  for (auto& snapshot : snapshots) {
    // Copied out first, so that the key does not depend on a snapshot that is being moved from.
    const auto pid = snapshot.pid;
    map.insert_or_assign(pid, std::move(snapshot));
  }
  return map;
}

std::vector<ProcessEvent> diff_process_snapshots(const IdeProcessMap& previous, const IdeProcessMap& current) {
  std::vector<ProcessEvent> events;
  // The maps are unordered, so the order of events within the started group, and within the exited
  // one, is unspecified.
  for (const auto& [pid, snapshot] : current) {
    if (!previous.contains(pid)) events.push_back(ProcessStarted{pid, snapshot});
  }
  for (const auto& [pid, snapshot] : previous) {
    if (!current.contains(pid)) events.push_back(ProcessExited{pid, snapshot.command_line});
  }
  return events;
}

std::vector<IdeProcessSnapshot> relevant_discovered_processes(const std::filesystem::path& root,
                                                              std::span<const IdeProcessSnapshot> snapshots) {
  std::vector<IdeProcessSnapshot> out;
  for (const auto& snapshot : snapshots) {
    if (!snapshot.markers.contains(IdeProcessMarker::project_path)) continue;
    // With a native proof the command line is not consulted, even if it names the root.
    const bool bound = snapshot.native_studio ? normalized_path_keys(snapshot.native_studio->project_root).resolved ==
                                                    normalized_path_keys(root).resolved
                                              : command_line_references_project_root(snapshot.command_line, root);
    if (bound) out.push_back(snapshot);
  }
  return out;
}

}  // namespace velmora::ide
