#pragma once
// The project's private broker log: the spawned broker's standard output and error, the
// carrier of the spawn/run exclusion lock (an flock on its open description), compacted to its
// last 2 MiB once it grew past 8 MiB, and split into runs by a boundary line so a client can
// quote exactly what the broker it spawned printed. Blocking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kBrokerLogRunBoundary = "[Velmora broker run boundary]\n";
inline constexpr std::string_view kBrokerLogRotationMarker = "[Velmora rotated the bounded broker log]\n";
inline constexpr std::uint64_t kBrokerLogCompactionThreshold = 8'388'608;
inline constexpr std::uint64_t kBrokerLogRetainedTail = 2'097'152;

struct BrokerLogRunBoundary {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;  // the log's size right after this run's boundary line
};

// The spawning client's locked descriptor with its run's boundary.
struct RetainedBrokerLog {
  BrokerLogRunBoundary boundary;
  platform::UniqueFd file;
};

// Created owner-only when absent; opened for appending without following a link.
Result<platform::UniqueFd> open_private_broker_log(const std::filesystem::path& path);
// Takes the spawn/run lock (kept by `log`), compacts when needed and appends the boundary. Any
// failure closes `log`, releasing the lock.
Result<BrokerLogRunBoundary> begin_broker_log_run(platform::UniqueFd& log, const std::filesystem::path& path);
Status compact_open_private_log(int log, const std::filesystem::path& path);
// What this run printed since its boundary, or "[current broker log unavailable: {reason}]".
std::string current_broker_log_diagnostic(const std::filesystem::path& path, const RetainedBrokerLog& log);

}  // namespace velmora::headless_jps
