/*
 * Runs file-system checks in a fixed order and stops at the first failure. Discovery takes the
 * project root's device number as the reference, holds the other paths against it, then looks up
 * the mount and searches for the project's path below it. Paths that may not exist yet are judged
 * by their nearest existing ancestor. The remaining functions deal with event-id cursors and
 * re-check a held project-root descriptor. The only state kept between calls is the process-wide
 * UUID, guarded by its own mutex; the other results describe the moment of the call, since nothing
 * here keeps the inspected paths open.
 */
#include "jps_watch/macos_fsevents.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "jps_state/broker_paths.hpp"
#include "jps_watch/macos_fsevents_mounts.hpp"
#include "platform/file_event_stream.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/path_root_index.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;
using path_root_index::lies_under_or_equals;

namespace {

VelmoraError volume_failure(std::string text) { return VelmoraError::message(std::move(text)); }

std::string shown(const fs::path& path) { return paths::display(path); }

std::string errno_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// Filesystems whose changes can come from another machine: never a local volume here.
bool is_remote_filesystem(long type) {
  // The unsigned cast lets the constants with the top bit set, such as 0xFF534D42, match even
  // where long is 32 bits wide and the type arrives negative.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

// The status comes from lstat on this very path, so a link shows up as a link and not as its
// target.
struct DeepestEntry {
  fs::path path;
  struct stat status {};
};

// The deepest existing entry at or above the path, inspected without following a final link; the
// callbacks word the messages of the caller's label.
Result<DeepestEntry> deepest_existing_entry(const fs::path& project_root, const fs::path& path,
                                            const std::function<std::string(const fs::path&, int)>& inspect_failure,
                                            const std::string& no_ancestor, const std::string& no_project_ancestor) {
  // With project /p and only /p/a existing, /p/a/b/c is tried first, then /p/a/b, and /p/a is
  // returned. If /p itself is missing, the next parent is /, which lies outside the project, and
  // the walk ends in a failure.
  fs::path candidate = path;
  for (;;) {
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) == 0) return DeepestEntry{candidate, status};
    // Only a missing entry moves the walk upwards. Other errors, such as a denied search or a
    // regular file used as a directory, say nothing about what exists there and end it.
    if (errno != ENOENT) return volume_failure(inspect_failure(candidate, errno));
    if (!candidate.has_relative_path()) return volume_failure(no_ancestor);
    candidate = candidate.parent_path();
    if (!lies_under_or_equals(candidate, project_root)) return volume_failure(no_project_ancestor);
  }
}

// The effective user is compared, since that is the identity the process's file access normally
// runs under.
bool owned_by_effective_user(const struct stat& status) { return status.st_uid == ::geteuid(); }

}  // namespace

// Accepts a path that does not exist yet, provided its nearest existing ancestor is real and
// inside the project. A caller that needs the path to exist must still inspect it afterwards, as
// discovery does.
Status validate_real_path_chain(const fs::path& project_root, const fs::path& path, std::string_view label) {
  const auto normalized = TRY(normalize_absolute_path(path));
  // The native strings are compared because path equality works by component and would accept a
  // doubled slash as equal to a single one.
  if (normalized.native() != path.native() || !lies_under_or_equals(path, project_root)) {
    return volume_failure(
        fmt::format("FSEvents {} `{}` escapes or is not normalized for the project", label, shown(path)));
  }
  const auto entry = TRY(deepest_existing_entry(
      project_root, path,
      [&](const fs::path& component, int error_number) {
        return fmt::format("cannot inspect FSEvents {} path component `{}`: {}", label, shown(component),
                           errno_text(error_number));
      },
      fmt::format("FSEvents {} `{}` has no existing ancestor", label, shown(path)),
      fmt::format("FSEvents {} `{}` has no existing project ancestor", label, shown(path))));
  // Checked before canonicalising, which would follow the link. A dangling link is caught here
  // too, because lstat succeeds on it.
  if (S_ISLNK(entry.status.st_mode)) {
    return volume_failure(fmt::format("FSEvents {} `{}` has a symlinked path component", label, shown(path)));
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(entry.path, error);
  if (error) {
    return volume_failure(fmt::format("cannot canonicalize existing FSEvents {} ancestor `{}`: {}", label,
                                      shown(entry.path), error.message()));
  }
  // lstat leaves only the final component unfollowed, so a link higher up is still invisible at
  // this point. If /p/link points to /p/real, then /p/link/x looks ordinary, but its canonical
  // form /p/real/x differs and is refused. A linked component above the project root fails the
  // same way.
  if (canonical.native() != entry.path.native() || !lies_under_or_equals(canonical, project_root)) {
    return volume_failure(
        fmt::format("FSEvents {} `{}` resolves through a symlinked or escaping ancestor", label, shown(path)));
  }
  return ok();
}

// For an input that does not exist yet, the device and file type are those of its nearest existing
// ancestor, so a planned file in an existing directory of the volume passes.
Status validate_generation_roots_on_volume(const fs::path& project_root, const std::vector<fs::path>& generation_inputs,
                                           std::int32_t volume_device) {
  for (const auto& input : generation_inputs) {
    TRY(validate_real_path_chain(project_root, input, "generation input"));
    // The chain check returns no entry, so the lookup is repeated here to get the status. The link
    // test below therefore also covers a link that appeared between the two lookups.
    const auto entry = TRY(deepest_existing_entry(
        project_root, input,
        [&](const fs::path&, int error_number) {
          return fmt::format("cannot inspect FSEvents generation input `{}`: {}", shown(input),
                             errno_text(error_number));
        },
        fmt::format("FSEvents generation input `{}` has no existing ancestor", shown(input)),
        fmt::format("FSEvents generation input `{}` has no existing project ancestor", shown(input))));
    const auto mode = entry.status.st_mode;
    if (S_ISLNK(mode) || static_cast<std::int32_t>(entry.status.st_dev) != volume_device ||
        !(S_ISREG(mode) || S_ISDIR(mode))) {
      return volume_failure("FSEvents generation inputs are not real paths on the project volume");
    }
  }
  return ok();
}

// The inventory is passed in, so the rule can be applied without reading the live mount table.
// Both the primary mount and the roots must be normalized, because the comparisons below work on
// the paths as written.
Status validate_no_nested_mounts_in(const std::vector<fs::path>& watched_roots, const fs::path& primary_mount,
                                    const std::vector<fs::path>& inventory) {
  const auto primary = TRY(normalize_absolute_path(primary_mount));
  if (primary.native() != primary_mount.native()) {
    return volume_failure(fmt::format("FSEvents primary mount `{}` is not normalized", shown(primary_mount)));
  }
  for (const auto& root : watched_roots) {
    const auto normalized = TRY(normalize_absolute_path(root));
    if (normalized.native() != root.native()) {
      return volume_failure(fmt::format("FSEvents watched root `{}` is not normalized", shown(root)));
    }
    for (const auto& mount : inventory) {
      // The primary mount and the mounts it lies under hold the project; they are not nested.
      if (lies_under_or_equals(primary_mount, mount)) continue;
      // Both directions matter. With primary mount /home and root /home/p/src, a mount at
      // /home/p/src/gen hides part of the subtree, and one at /home/p holds the whole root on
      // another mount. A mount at /home/q touches neither and is ignored.
      if (lies_under_or_equals(mount, root) || lies_under_or_equals(root, mount)) {
        return volume_failure(
            fmt::format("non-primary mount `{}` intersects FSEvents watched subtree `{}`", shown(mount), shown(root)));
      }
    }
  }
  return ok();
}

Status validate_no_nested_mounts(const std::vector<fs::path>& watched_roots, const fs::path& primary_mount) {
  const auto inventory = TRY(mount_inventory::mounted_filesystem_points());
  return validate_no_nested_mounts_in(watched_roots, primary_mount, inventory);
}

// Proposes up to two spellings and accepts one only if it leads back to the directory with the
// given device and inode. For /home/u/p on mount /home the candidates are u/p and then home/u/p;
// on mount / both are home/u/p and it is tried once.
Result<fs::path> derive_device_relative_project(const fs::path& project_root, const fs::path& mount_point,
                                                std::int32_t volume_device, std::uint64_t project_inode) {
  std::vector<fs::path> candidates;
  if (lies_under_or_equals(project_root, mount_point)) {
    candidates.push_back(project_root.lexically_relative(mount_point));
    // lexically_relative yields "." when the project is the mount point itself; the result for
    // that case is an empty path.
    if (candidates.back() == ".") candidates.back().clear();
  }
  const fs::path stripped = project_root.relative_path();
  if (candidates.empty() || candidates.front() != stripped) candidates.push_back(stripped);
  for (const auto& candidate : candidates) {
    // Joining an empty candidate would append a trailing slash, which makes lstat follow a final
    // link, so the mount point is used unchanged.
    const fs::path joined = candidate.empty() ? mount_point : mount_point / candidate;
    struct stat status {};
    // A spelling that cannot be inspected is merely a wrong guess; the failure is reported once no
    // candidate matches.
    if (::lstat(joined.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode) && static_cast<std::int32_t>(status.st_dev) == volume_device &&
        static_cast<std::uint64_t>(status.st_ino) == project_inode) {
      return candidate;
    }
  }
  return volume_failure(fmt::format("cannot prove a device-relative FSEvents path for `{}` on `{}`",
                                    shown(project_root), shown(mount_point)));
}

Result<std::string> normalize_volume_uuid(std::string_view text) {
  std::string lowered(text);
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!looks_like_uuid(lowered)) return volume_failure("FSEvents volume UUID is malformed");
  return lowered;
}

// The device number is ignored, so all volumes share one UUID, and identities discovered in the
// same process agree in this field.
Result<std::string> copy_device_uuid(std::int32_t /*volume_device*/) {
  // The history this UUID names lives only as long as this broker process.
  static std::mutex lock;
  static std::optional<std::string> process_uuid;
  std::lock_guard guard(lock);
  // The value is stored only after it was both drawn and checked. A failed call leaves it empty
  // and the next call tries again.
  if (!process_uuid) {
    auto fresh = random_uuid();
    if (!fresh) return volume_failure("FSEvents history database has no stable volume UUID");
    process_uuid = TRY(normalize_volume_uuid(*fresh));
  }
  return *process_uuid;
}

// The project root comes first because its device number is the yardstick for the checks that
// follow. The identity is filled in only after the path and mount checks have passed.
Result<VolumeIdentity> VolumeIdentity::discover(const fs::path& project_root, const fs::path& compile_server_root,
                                                const fs::path& fs_state_path,
                                                const std::vector<fs::path>& source_roots,
                                                const std::vector<fs::path>& output_roots,
                                                const std::vector<fs::path>& generation_inputs) {
  struct stat project {};
  if (::lstat(project_root.c_str(), &project) != 0) {
    return volume_failure(
        fmt::format("cannot inspect FSEvents project root `{}`: {}", shown(project_root), errno_text(errno)));
  }
  if (!S_ISDIR(project.st_mode) || !owned_by_effective_user(project)) {
    return volume_failure("FSEvents project root is not an owned real directory");
  }
  // The device is narrowed to 32 bits here, and the later comparisons narrow the other side in the
  // same way, so both sides stay comparable.
  const auto device = static_cast<std::int32_t>(project.st_dev);
  const auto on_volume = [&](const struct stat& status) { return static_cast<std::int32_t>(status.st_dev) == device; };

  TRY(validate_real_path_chain(project_root, compile_server_root, "JPS compile-server root"));
  // The chain check also passes for a missing directory; this lstat is what demands that the
  // compile-server root exists.
  struct stat server {};
  if (::lstat(compile_server_root.c_str(), &server) != 0) {
    return volume_failure(fmt::format("cannot inspect FSEvents JPS compile-server root `{}`: {}",
                                      shown(compile_server_root), errno_text(errno)));
  }
  if (!S_ISDIR(server.st_mode) || !on_volume(server) || !owned_by_effective_user(server)) {
    return volume_failure("FSEvents JPS compile-server root is not an owned real directory on the project volume");
  }

  const auto fs_state = TRY(normalize_absolute_path(fs_state_path));
  // The state file must lie strictly below the compile-server root. The chain check further down
  // proves only that it is inside the project.
  if (fs_state.native() != fs_state_path.native() || !lies_under_or_equals(fs_state, compile_server_root) ||
      fs_state == compile_server_root) {
    return volume_failure("FSEvents JPS fs_state path escapes the compile-server root");
  }
  TRY(validate_real_path_chain(project_root, fs_state_path, "JPS fs_state"));
  struct stat state {};
  if (::lstat(fs_state_path.c_str(), &state) != 0) {
    // A missing state file is accepted. If it exists, it must be a regular file on the volume that
    // belongs to the effective user.
    if (errno != ENOENT) {
      return volume_failure(
          fmt::format("cannot inspect FSEvents JPS fs_state `{}`: {}", shown(fs_state_path), errno_text(errno)));
    }
  } else if (!S_ISREG(state.st_mode) || !on_volume(state) || !owned_by_effective_user(state)) {
    return volume_failure("FSEvents JPS fs_state is not an owned real file on the project volume");
  }

  // Source roots must exist. Unlike the project and compile-server roots, they are not tested for
  // ownership.
  for (const auto& root : source_roots) {
    TRY(validate_real_path_chain(project_root, root, "source root"));
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0) {
      return volume_failure(
          fmt::format("cannot inspect FSEvents source root `{}`: {}", shown(root), errno_text(errno)));
    }
    if (!S_ISDIR(status.st_mode) || !on_volume(status)) {
      return volume_failure("FSEvents source roots are not one real local volume");
    }
  }
  for (const auto& root : output_roots) {
    TRY(validate_real_path_chain(project_root, root, "output root"));
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0) {
      // An output root may be absent; its existing ancestors have already passed the chain check.
      if (errno == ENOENT) continue;
      return volume_failure(
          fmt::format("cannot inspect FSEvents output root `{}`: {}", shown(root), errno_text(errno)));
    }
    if (!S_ISDIR(status.st_mode) || !on_volume(status)) {
      return volume_failure("FSEvents output roots are not one real local volume");
    }
  }
  TRY(validate_generation_roots_on_volume(project_root, generation_inputs, device));

  // C calls read a path only up to the first NUL, so with one embedded, statfs would examine a
  // different, shorter path.
  if (project_root.native().find('\0') != std::string::npos)
    return volume_failure("FSEvents project root contains NUL");
  struct statfs volume {};
  if (::statfs(project_root.c_str(), &volume) != 0) {
    return volume_failure(fmt::format("cannot inspect FSEvents project volume: {}", errno_text(errno)));
  }
  if (is_remote_filesystem(static_cast<long>(volume.f_type))) {
    return volume_failure("FSEvents restart resume requires a local volume");
  }
  std::error_code error;
  const fs::path canonical_root = fs::canonical(project_root, error);
  if (error) {
    return volume_failure(fmt::format("cannot inspect FSEvents project volume: {}", error.message()));
  }
  // The mount lookup compares path prefixes without resolving links, so it is given the canonical
  // root.
  const fs::path mount_on = TRY(mount_inventory::mount_point_holding(canonical_root));
  const fs::path primary_mount = fs::canonical(mount_on, error);
  if (error) {
    return volume_failure(
        fmt::format("cannot canonicalize FSEvents volume mount `{}`: {}", shown(mount_on), error.message()));
  }

  // The state file needs no entry because it lies below the compile-server root. The project root
  // is not listed either, so a mount elsewhere in the project that touches none of these roots is
  // allowed.
  std::vector<fs::path> watched{compile_server_root};
  watched.insert(watched.end(), source_roots.begin(), source_roots.end());
  watched.insert(watched.end(), output_roots.begin(), output_roots.end());
  watched.insert(watched.end(), generation_inputs.begin(), generation_inputs.end());
  TRY(validate_no_nested_mounts(watched, primary_mount));

  VolumeIdentity identity;
  identity.device_relative_project = TRY(
      derive_device_relative_project(project_root, primary_mount, device, static_cast<std::uint64_t>(project.st_ino)));
  identity.volume_uuid = TRY(copy_device_uuid(device));
  identity.project_ownership =
      TRY(capture_durable_path_ownership(project_root, project_root, "FSEvents project root", true));
  identity.volume_device = device;
  return identity;
}

// Runs the full discovery but keeps just the device and the relative path, so any failing
// discovery check also fails this call.
Result<AttestationVolumeTarget> buildmain_attestation_volume_target(
    const fs::path& project_root, const fs::path& compile_server_root, const fs::path& fs_state_path,
    const std::vector<fs::path>& generation_watch_roots) {
  auto sources = module_roots::discover_sources(project_root);
  if (!sources) return volume_failure(sources.error().text);
  auto outputs = module_roots::discover_outputs(project_root);
  if (!outputs) return volume_failure(outputs.error().text);
  const auto identity = TRY(VolumeIdentity::discover(project_root, compile_server_root, fs_state_path, *sources,
                                                     *outputs, generation_watch_roots));
  return AttestationVolumeTarget{identity.volume_device, identity.device_relative_project};
}

Result<std::uint64_t> current_device_event_id(std::int32_t /*volume_device*/) {
  return platform::current_file_event_id();
}

Result<std::uint64_t> clamp_time_query_cursor_to_processed_boundary(std::uint64_t sample, std::uint64_t processed,
                                                                    std::uint64_t floor) {
  // The sentinel is the largest 64-bit value and would win the maximum below, while a zero would
  // vanish silently behind the other two values. With sample 40, processed 55 and floor 10 the
  // result is 55.
  if (!is_concrete_durable_event_id(sample)) {
    return volume_failure("FSEvents cursor sample is not a concrete durable event id");
  }
  return std::max({sample, processed, floor});
}

Status validate_bound_project_root(const fs::path& project_root, int descriptor, std::uint64_t device,
                                   std::uint64_t inode, std::int32_t volume_device) {
  const auto normalized = TRY(normalize_absolute_path(project_root));
  if (normalized.native() != project_root.native() || static_cast<std::int32_t>(device) != volume_device) {
    return volume_failure("FSEvents barrier project root is not fixed to its volume");
  }
  // The descriptor keeps referring to the captured directory even if that is renamed and another
  // takes its name, so the name is inspected separately.
  struct stat held {};
  if (::fstat(descriptor, &held) != 0) {
    return volume_failure(
        fmt::format("cannot inspect FSEvents barrier project-root descriptor: {}", errno_text(errno)));
  }
  struct stat named {};
  if (::lstat(project_root.c_str(), &named) != 0) {
    return volume_failure(fmt::format("cannot inspect FSEvents barrier project root: {}", errno_text(errno)));
  }
  // The held directory must match the captured device and inode, and the name must lead to the
  // held one. After a swap the first comparison still holds and the second fails.
  if (!S_ISDIR(held.st_mode) || !S_ISDIR(named.st_mode) || !owned_by_effective_user(held) ||
      !owned_by_effective_user(named) || static_cast<std::uint64_t>(held.st_dev) != device ||
      static_cast<std::uint64_t>(held.st_ino) != inode || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return volume_failure("FSEvents admission barrier project root identity changed");
  }
  return ok();
}

}  // namespace velmora::headless_jps

