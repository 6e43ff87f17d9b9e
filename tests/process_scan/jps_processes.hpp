#pragma once
// JPS builder command lines for fake_process children, children started by a fake Studio, and
// the real process observation cut down to a test's own processes: machine-wide queries see the
// processes of tests running in parallel too, whose JPS builders and Studios would otherwise
// take part in a scan that the test asserts on.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "process_scan/jps_inspection.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::testing {

// A JetBrains JPS builder started from `java` with these JVM options.
inline std::vector<std::string> jps_builder_argv(const std::filesystem::path& java, std::vector<std::string> options) {
  std::vector<std::string> argv{java.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-cp", "/opt/jps/jps-builders.jar", std::string(process_scan::kJpsBuildMainClass)});
  return argv;
}

// The FAKE_SPAWN environment entry that makes a fake_process start these children.
inline std::string fake_spawn_env(const std::vector<std::vector<std::string>>& children) {
  std::string joined;
  for (const auto& argv : children) {
    if (!joined.empty()) joined += "\n\n";
    for (std::size_t i = 0; i < argv.size(); ++i) joined += (i ? "\n" : "") + argv[i];
  }
  return "FAKE_SPAWN=" + joined;
}

inline process_scan::ObservationSource own_observation(std::vector<pid_t> pids) {
  std::set<std::uint32_t> keep;
  for (const pid_t pid : pids) keep.insert(static_cast<std::uint32_t>(pid));
  return [keep]() -> Result<process_scan::ProcessObservation> {
    process_scan::ProcessObservation observation = TRY(process_scan::collect_process_observation());
    std::erase_if(observation.rows, [&](const process_scan::ProcessRow& row) { return !keep.contains(row.pid); });
    std::erase_if(observation.start_windows, [&](const auto& entry) { return !keep.contains(entry.first); });
    std::erase_if(observation.parents, [&](const auto& entry) { return !keep.contains(entry.first); });
    return observation;
  };
}

}  // namespace velmora::testing
