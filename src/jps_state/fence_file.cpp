/*
 * Assembles, writes and reads the durable record of one broker. A first fence is gathered from the
 * launch inputs, the running process and the file system. Persisting validates, encodes and
 * size-checks it before the confined commit, and the identity that comes back, together with the
 * encoded bytes, is what the next write has to present as its expected state. Reading decodes
 * first and validates against the caller's root after that. The shorter reader drops the raw
 * bytes, so its result alone cannot serve as that expected state.
 */
#include "jps_state/fence_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_records/status_records.hpp"
#include "paths/display.hpp"
#include "platform/process_instance_id.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFenceLabel = "durable headless JPS broker fence";

VelmoraError fence_file_error(std::string text) { return VelmoraError::message(std::move(text)); }

// A bare file name has an empty parent and `/` is its own parent; both are refused, because the
// confined calls need a directory distinct from the file.
bool has_parent(const fs::path& path) { return path.has_parent_path() && path.parent_path() != path; }

}  // namespace

Result<DurableBrokerFence> initial_durable_broker_fence(const LaunchStatusInputs& launch, std::string application_name,
                                                        const fs::path& socket_path, std::uint64_t socket_device,
                                                        std::uint64_t socket_inode,
                                                        const std::vector<fs::path>& output_roots, bool fs_needs_rescan,
                                                        bool block_build_on_low_memory) {
  DurableBrokerFence fence;
  // Takes the ordinal now on disk, not the next one. A missing state file counts as 0, so a
  // project without saved builder state still gets a fence, while an unreadable one ends the call.
  fence.fs_event_ordinal = TRY(fs_state_ordinal::read_fs_state_ordinal(launch.fs_state_path)).ordinal;
  fence.project_root = launch.project_root;
  fence.product_build = launch.product_build;
  fence.ide_home = launch.ide_home;
  fence.java_executable = launch.java_executable;
  fence.jdk_version = launch.jdk_version;
  fence.generation_fingerprint = launch.generation_fingerprint;
  fence.application_name = std::move(application_name);
  constexpr std::string_view kBroker = "headless JPS broker";
  const pid_t pid = ::getpid();
  if (pid == 0) return fence_file_error(fmt::format("{} PID is invalid", kBroker));
  // The system can give a pid to another process once this one is gone, so the pid is stored only
  // together with an instance identity; without one there is no fence.
  auto instance = platform::current_process_instance_id(pid);
  if (!instance) {
    return fence_file_error(fmt::format("exact process-instance identity for {} pid {} is unavailable", kBroker, pid));
  }
  fence.broker =
      TRY(validate_captured_durable_process_identity(static_cast<std::uint32_t>(pid), kBroker, std::move(*instance)));
  fence.compile_server = TRY(
      capture_durable_path_ownership(launch.project_root, launch.compile_server_root, "JPS compile-server root", true));
  fence.output_roots = TRY(capture_durable_output_ownership(launch.project_root, output_roots));
  fence.capability_id = std::string(kTerminalCapability);
  // Device and inode stand beside the path because a path alone cannot tell this socket from
  // another one bound there later.
  fence.broker_socket = {socket_path, socket_device, socket_inode};
  fence.fs_needs_rescan = fs_needs_rescan;
  fence.block_build_on_low_memory = block_build_on_low_memory;
  fence.request_write_state = JpsRequestWriteState::NotAttempted;
  fence.phase = DurableBrokerPhase::Preloading;
  return fence;
}

Result<PrivatePathIdentity> persist_durable_broker_fence(const fs::path& fence_path, const DurableBrokerFence& fence,
                                                         const std::optional<FenceFileState>& expected) {
  TRY(validate_durable_broker_fence(fence, fence.project_root));
  const auto encoded = encode_durable_broker_fence(fence);
  if (!encoded) return fence_file_error("cannot encode durable broker fence: " + encoded.error().text());
  // The reader uses the same limit, so a larger record would be one that could not be read back. A
  // record of exactly the limit passes.
  if (encoded->size() > kFenceByteLimit) return fence_file_error("durable broker fence exceeds its safety bound");
  if (!has_parent(fence_path)) return fence_file_error("durable broker fence path has no private parent");
  // Left empty, this carries the demand that no file exists yet. Otherwise bytes and identity go
  // down together. The device number is signed on the confined side and unsigned here, hence the
  // casts in both directions.
  std::optional<confined_fs::ExpectedPrivateFile> prior;
  if (expected) {
    prior = confined_fs::ExpectedPrivateFile{
        expected->bytes, {static_cast<std::int64_t>(expected->identity.device), expected->identity.inode}};
  }
  const auto committed = confined_fs::compare_replace_private_with_identity_hooks(
      fence_path.parent_path(), fence_path, prior, *encoded, kFenceByteLimit, kFenceLabel);
  if (!committed) return fence_file_error(committed.error().text());
  return PrivatePathIdentity{static_cast<std::uint64_t>(committed->device), committed->inode};
}

Result<std::optional<DurableBrokerFenceSnapshot>> read_durable_broker_fence_snapshot(const fs::path& fence_path,
                                                                                     const fs::path& expected_root) {
  if (!has_parent(fence_path)) return fence_file_error("durable broker fence path has no private parent");
  const auto read = confined_fs::read_optional_private_trusted_parent_snapshot(fence_path.parent_path(), fence_path,
                                                                               kFenceByteLimit, kFenceLabel);
  if (!read) return fence_file_error(read.error().text());
  // Absence is a success holding an empty optional, so callers have to test both the result and
  // the optional before using a fence.
  if (!*read) return std::optional<DurableBrokerFenceSnapshot>{};
  auto decoded = decode_durable_broker_fence((*read)->bytes);
  // The path tells the user which file nothing can read: it is kept, not repaired.
  if (!decoded) {
    return fence_file_error("durable broker fence is malformed: " + decoded.error().text() + " (in `" +
                            fence_path.string() + "`)");
  }
  TRY(validate_durable_broker_fence(*decoded, expected_root));
  // The bytes are moved out only now, after decoding has used them. They are kept as read, not
  // encoded again, because a later update compares them byte for byte.
  return std::optional<DurableBrokerFenceSnapshot>(DurableBrokerFenceSnapshot{
      std::move(*decoded),
      {std::move((*read)->bytes), {static_cast<std::uint64_t>((*read)->identity.device), (*read)->identity.inode}}});
}

Result<std::optional<ReadDurableBrokerFence>> read_durable_broker_fence(const fs::path& fence_path,
                                                                        const fs::path& expected_root) {
  auto snapshot = TRY(read_durable_broker_fence_snapshot(fence_path, expected_root));
  if (!snapshot) return std::optional<ReadDurableBrokerFence>{};
  return std::optional<ReadDurableBrokerFence>(
      ReadDurableBrokerFence{std::move(snapshot->fence), snapshot->file.identity});
}

}  // namespace velmora::headless_jps
