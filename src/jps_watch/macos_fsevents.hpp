#pragma once
// The project's volume as the source watcher relies on it: every watched path on the project's one
// local volume, reached without symbolic links, with no other filesystem mounted inside a watched
// subtree; the device-relative project path and the volume's history UUID; and the durable event
// id, the cursor every watcher bound is held in. Stateless checks, each failure one message text.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"

namespace velmora::headless_jps {

inline constexpr std::uint64_t kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull;

// Neither 0 (the platform's "cannot answer") nor the since-now sentinel.
constexpr bool is_concrete_durable_event_id(std::uint64_t id) noexcept {
  return id != 0 && id != kFSEventStreamEventIdSinceNow;
}

enum class MacWatcherStartupErrorKind { Unavailable, ContinuityLost, Invalid, RescanRequired };

// The watcher's error: its text is the message alone; rescan-required also carries its restart reason.
struct MacWatcherStartupError {
  MacWatcherStartupErrorKind kind = MacWatcherStartupErrorKind::Invalid;
  std::string message;
  std::uint8_t restart_reason = 0;

  static MacWatcherStartupError unavailable(std::string message) {
    return {MacWatcherStartupErrorKind::Unavailable, std::move(message), 0};
  }
  static MacWatcherStartupError rescan_required(std::string message, std::uint8_t reason) {
    return {MacWatcherStartupErrorKind::RescanRequired, std::move(message), reason};
  }
};

struct VolumeIdentity {
  DurablePathOwnership project_ownership;
  std::string volume_uuid;                        // lower case, 8-4-4-4-12
  std::filesystem::path device_relative_project;  // below the mount point, no leading "/"
  std::int32_t volume_device = 0;

  bool operator==(const VolumeIdentity&) const = default;

  static Result<VolumeIdentity> discover(const std::filesystem::path& project_root,
                                         const std::filesystem::path& compile_server_root,
                                         const std::filesystem::path& fs_state_path,
                                         const std::vector<std::filesystem::path>& source_roots,
                                         const std::vector<std::filesystem::path>& output_roots,
                                         const std::vector<std::filesystem::path>& generation_inputs);
};

struct AttestationVolumeTarget {
  std::int32_t volume_device = 0;
  std::filesystem::path device_relative_project;
  bool operator==(const AttestationVolumeTarget&) const = default;
};

// Discovers the launch's source and output roots from its module model and proves its volume.
Result<AttestationVolumeTarget> buildmain_attestation_volume_target(
    const std::filesystem::path& project_root, const std::filesystem::path& compile_server_root,
    const std::filesystem::path& fs_state_path, const std::vector<std::filesystem::path>& generation_watch_roots);

// The volume's current event id: this broker's own counter, the last id its stream handed out (1
// before any); another process's ids are unrelated, and none is ever persisted.
Result<std::uint64_t> current_device_event_id(std::int32_t volume_device);

// The largest of a concrete sample, the processed boundary and the floor.
Result<std::uint64_t> clamp_time_query_cursor_to_processed_boundary(std::uint64_t sample, std::uint64_t processed,
                                                                    std::uint64_t floor);

// A held project-root descriptor still names the captured directory on the volume.
Status validate_bound_project_root(const std::filesystem::path& project_root, int descriptor, std::uint64_t device,
                                   std::uint64_t inode, std::int32_t volume_device);

// Discovery's steps.
Status validate_real_path_chain(const std::filesystem::path& project_root, const std::filesystem::path& path,
                                std::string_view label);
Status validate_generation_roots_on_volume(const std::filesystem::path& project_root,
                                           const std::vector<std::filesystem::path>& generation_inputs,
                                           std::int32_t volume_device);
Status validate_no_nested_mounts(const std::vector<std::filesystem::path>& watched_roots,
                                 const std::filesystem::path& primary_mount);
// The same against a given inventory.
Status validate_no_nested_mounts_in(const std::vector<std::filesystem::path>& watched_roots,
                                    const std::filesystem::path& primary_mount,
                                    const std::vector<std::filesystem::path>& inventory);
Result<std::filesystem::path> derive_device_relative_project(const std::filesystem::path& project_root,
                                                             const std::filesystem::path& mount_point,
                                                             std::int32_t volume_device, std::uint64_t project_inode);
// No volume here keeps an event history beyond the broker: one random UUID names this process's.
Result<std::string> copy_device_uuid(std::int32_t volume_device);
// Lower-cases and checks the 8-4-4-4-12 shape ("FSEvents volume UUID is malformed").
Result<std::string> normalize_volume_uuid(std::string_view text);

}  // namespace velmora::headless_jps
