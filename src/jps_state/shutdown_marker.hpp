#pragma once
// The shutdown marker: a small private file saying that an orderly shutdown of one broker
// generation began and has not finished, so the restart checkpoint must not be resumed from.
// Written create-only before anything else in a shutdown, removed compare-before-remove as the
// very last step; a marker found later is recovered by invalidating the checkpoint first.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/fence_handle.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kShutdownMarkerSchema = "headless_jps_shutdown_marker.v1";
inline constexpr std::size_t kShutdownMarkerByteLimit = 65'536;

struct DurableBrokerShutdownMarker {
  std::string schema_version{kShutdownMarkerSchema};
  std::filesystem::path project_root;
  std::string application_name;
  std::string generation_fingerprint;
  DurableProcessIdentity broker;
  std::filesystem::path fence_path;
  std::filesystem::path checkpoint_path;
  bool operator==(const DurableBrokerShutdownMarker&) const = default;
};

struct ReadShutdownMarker {
  DurableBrokerShutdownMarker marker;
  FenceFileState file;
};

DurableBrokerShutdownMarker shutdown_marker_for(const DurableBrokerFence& fence, const BrokerPaths& paths);
Status validate_durable_broker_shutdown_marker(const DurableBrokerShutdownMarker& marker, const BrokerPaths& paths,
                                               const std::filesystem::path& project_root);
Result<std::optional<ReadShutdownMarker>> read_durable_broker_shutdown_marker(
    const BrokerPaths& paths, const std::filesystem::path& project_root);
// Compact JSON, the seven members in order.
Result<std::string> encode_durable_broker_shutdown_marker(const DurableBrokerShutdownMarker& marker);
// Create-only; returns the written bytes and identity for the later removal.
Result<FenceFileState> write_durable_broker_shutdown_marker(const DurableBrokerShutdownMarker& marker,
                                                            const BrokerPaths& paths,
                                                            const std::filesystem::path& project_root);
Status remove_durable_broker_shutdown_marker(const BrokerPaths& paths, const FenceFileState& expected);
// False without a marker; true once the checkpoint was invalidated and the marker removed.
Result<bool> recover_incomplete_broker_shutdown_marker(const BrokerPaths& paths,
                                                       const std::filesystem::path& project_root);

// The marker of one orderly shutdown: installed from the fence before anything else is touched,
// removed, as the shutdown's last step, only as exactly the file it wrote.
class ShutdownMarkerInstallation {
 public:
  ShutdownMarkerInstallation(BrokerPaths paths, std::filesystem::path project_root)
      : paths_(std::move(paths)), project_root_(std::move(project_root)) {}
  Status install(DurableBrokerFenceHandle& fence);
  Status clear();

 private:
  BrokerPaths paths_;
  std::filesystem::path project_root_;
  std::optional<std::string> bytes_;
  std::optional<PrivatePathIdentity> identity_;
};

// The restart checkpoint's invalidation. No checkpoint format is recognised in this engine, so
// there is nothing to invalidate: it succeeds and removes nothing.
Status invalidate_durable_restart_checkpoint_path(const BrokerPaths& paths, const std::filesystem::path& project_root);

}  // namespace velmora::headless_jps
