#pragma once
// How big a project folder is and how full its volume is.
//
// The size scan walks the folder depth first without following links (a link counts nothing,
// nothing under a linked directory is entered) and adds the data length of every regular
// file; hard links count once per link. It keeps an explicit stack, so deep trees cannot
// exhaust the thread's stack, and closes every descriptor it opens on every path out.
// Everything blocks in kernel calls on the calling thread; the cancellation check runs on it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "error/result.hpp"

namespace velmora::storage {

// Size of a project folder and of the file system holding it.
struct ProjectDiskUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint32_t used_percent = 0;  // used * 100 / total, rounded down, at most 100; 0 for a total of 0

  bool operator==(const ProjectDiskUsage&) const = default;
};

enum class DirectorySizeScanState { complete, limit_exceeded, cancelled };

struct DirectorySizeScan {
  std::uint64_t bytes = 0;  // the count so far when the limit was passed; 0 when cancelled
  DirectorySizeScanState state = DirectorySizeScanState::complete;
};

// True when the scan must stop now; called repeatedly during the walk.
using ScanCancelCheck = std::function<bool()>;

// The total size of the folder's content. With a limit, the scan stops as soon as the count
// passes it (limit_exceeded); a check answering true stops it (cancelled). A root that is not
// a directory counts as its own size when it is a regular file, else 0. Fails with
// "failed to inspect project size under `{}`: {}" (the folder, the underlying error).
Result<DirectorySizeScan> directory_size_scan_cancellable(const std::filesystem::path& folder,
                                                          std::optional<std::uint64_t> limit,
                                                          const ScanCancelCheck& cancelled);

// The file system figures of the path with `used_bytes` as the project size. Fails with
// "failed to read filesystem total space for `{}`: {}" or "failed to read filesystem available
// space for `{}`: {}".
Result<ProjectDiskUsage> filesystem_disk_usage(const std::filesystem::path& path, std::uint64_t used_bytes);

// The full scan (no limit, never cancelled) combined with the file system figures. A scan
// reporting cancellation anyway fails with "project size scan was unexpectedly cancelled".
Result<ProjectDiskUsage> project_disk_usage(const std::filesystem::path& project_root);

// used * 100 / total in 128-bit arithmetic, capped at 100; 0 for a total of 0.
std::uint32_t used_percent(std::uint64_t used_bytes, std::uint64_t total_bytes) noexcept;

}  // namespace velmora::storage
