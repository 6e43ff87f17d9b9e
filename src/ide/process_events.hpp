#pragma once
// Two discoveries of a project's IDE processes compared: the processes that started and those
// that exited between them, and the snapshots that provably belong to the project. Pure.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ide/process_classification.hpp"

namespace velmora::ide {

using IdeProcessMap = std::unordered_map<std::uint32_t, IdeProcessSnapshot>;

// One discovery keyed by pid; a later snapshot of a pid replaces an earlier one.
IdeProcessMap ide_process_map(std::vector<IdeProcessSnapshot> snapshots);

struct ProcessStarted {
  std::uint32_t pid = 0;
  IdeProcessSnapshot snapshot;
};
struct ProcessExited {
  std::uint32_t pid = 0;
  std::string command_line;
};
using ProcessEvent = std::variant<ProcessStarted, ProcessExited>;

// Every Started event (pids of `current` that `previous` lacks), then every Exited one; a pid in
// both gives none, whatever changed.
std::vector<ProcessEvent> diff_process_snapshots(const IdeProcessMap& previous, const IdeProcessMap& current);

// The snapshots, in order, that carry `project_path` and prove it: through the native proof's
// project root where there is one, else through the command line.
std::vector<IdeProcessSnapshot> relevant_discovered_processes(const std::filesystem::path& root,
                                                              std::span<const IdeProcessSnapshot> snapshots);

}  // namespace velmora::ide
