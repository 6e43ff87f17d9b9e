/*
 * Ties each directory the fence names to a device and inode and later decides whether the same
 * directory is still there. Capture is the base step: verification captures again and compares,
 * while refresh also accepts roots that have appeared since they were recorded absent. Retirement
 * starts from plain verification and, if that fails, tries two narrow exceptions: newly created
 * output roots, then a move of the whole set to another device. The fence is changed only by
 * refresh, and only after all its checks have passed.
 */
#include "jps_state/path_ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "jps_state/broker_paths.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

VelmoraError ownership_error(std::string text) { return VelmoraError::message(std::move(text)); }

// Component-wise: /project-x is not under /project.
bool lies_under(const fs::path& path, const fs::path& root) {
  // A path equal to the root also counts as under it, since only the root's components are
  // compared.
  auto at = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++at) {
    if (part->empty()) continue;
    if (at == path.end() || *at != *part) return false;
  }
  return true;
}

}  // namespace

Result<DurablePathOwnership> capture_durable_path_ownership(const fs::path& project_root, const fs::path& path,
                                                            std::string_view label, bool required) {
  // The containment test, the lookup and the stored record all use this normalized form, not the
  // caller's spelling.
  const fs::path normal = TRY(normalize_absolute_path(path));
  const std::string shown = paths::display(normal);
  if (!lies_under(normal, project_root))
    return ownership_error(fmt::format("{} `{}` escapes the project", label, shown));
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a directory fails the S_ISDIR test
  // below. Links in parent components are looked at only by capture_recovery_directory.
  if (::lstat(normal.c_str(), &st) != 0) {
    const int error = errno;
    // Only a missing path may be recorded as absent; other lookup errors are failures even when
    // the path is optional. Device and inode are either both set or both empty.
    if (error == ENOENT && !required) return DurablePathOwnership{normal, std::nullopt, std::nullopt};
    return ownership_error(fmt::format("cannot inspect {} `{}`: {}", label, shown, os_error_text(error)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return ownership_error(fmt::format("{} `{}` is not an owned non-symlink directory", label, shown));
  }
  return DurablePathOwnership{normal, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::vector<DurablePathOwnership>> capture_durable_output_ownership(const fs::path& project_root,
                                                                           const std::vector<fs::path>& roots) {
  if (roots.empty() || roots.size() > kMaxDurableOutputRoots) {
    return ownership_error("durable broker output-root count is invalid");
  }
  std::vector<DurablePathOwnership> out;
  out.reserve(roots.size());
  // Roots are optional because an output directory may not exist before its first build. One root
  // that fails makes the whole capture fail.
  for (const fs::path& root : roots)
    out.push_back(TRY(capture_durable_path_ownership(project_root, root, "JPS output root", false)));
  return out;
}

Status verify_durable_path_ownership(const DurablePathOwnership& recorded, const fs::path& project_root,
                                     std::string_view label) {
  // A directory recorded as present must still exist, while one recorded as absent may still be
  // missing. If an absent one has been created since, the capture succeeds but differs from the
  // record, so verification fails.
  const auto captured =
      TRY(capture_durable_path_ownership(project_root, recorded.path, label, recorded.device.has_value()));
  if (!(captured == recorded)) {
    return ownership_error(fmt::format("{} `{}` changed durable identity", label, paths::display(recorded.path)));
  }
  return ok();
}

Status verify_durable_fence_ownership(const DurableBrokerFence& fence) {
  TRY(verify_durable_path_ownership(fence.compile_server, fence.project_root, "JPS compile-server root"));
  for (const auto& root : fence.output_roots)
    TRY(verify_durable_path_ownership(root, fence.project_root, "JPS output root"));
  return ok();
}

Status refresh_durable_fence_ownership(DurableBrokerFence& fence) {
  const auto server = TRY(
      capture_durable_path_ownership(fence.project_root, fence.compile_server.path, "JPS compile-server root", true));
  if (!(server == fence.compile_server)) return ownership_error("JPS compile-server root changed durable identity");
  std::vector<DurablePathOwnership> refreshed;
  refreshed.reserve(fence.output_roots.size());
  for (const auto& recorded : fence.output_roots) {
    // Captured as optional even when a device was recorded: a root that has vanished then comes
    // back without a device and is refused below as a changed identity.
    auto captured = TRY(capture_durable_path_ownership(fence.project_root, recorded.path, "JPS output root", false));
    if (recorded.device) {
      if (!(captured == recorded)) {
        return ownership_error(
            fmt::format("JPS output root `{}` changed durable identity", paths::display(recorded.path)));
      }
      refreshed.push_back(recorded);
    } else {
      refreshed.push_back(std::move(captured));
    }
  }
  // Replaced only once every root has passed, so a failure above leaves the fence as it was.
  fence.output_roots = std::move(refreshed);
  return ok();
}

Result<DurableProcessIdentity> validate_captured_durable_process_identity(std::uint32_t pid, std::string_view label,
                                                                          std::string process_instance_id) {
  // Checks only the form of the text, 1 to 256 bytes without control characters; whether the pid
  // is running is not looked up.
  bool valid = !process_instance_id.empty() && process_instance_id.size() <= 256;
  for (std::size_t i = 0; valid && i < process_instance_id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(process_instance_id[i]);
    if (byte < 0x20 || byte == 0x7F) valid = false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < process_instance_id.size()) {
      // C2 85, the control character U+0085, is refused, while C2 A0, the no-break space U+00A0,
      // passes.
      const auto next = static_cast<unsigned char>(process_instance_id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) valid = false;
    }
  }
  if (!valid)
    return ownership_error(fmt::format("exact process-instance identity for {} pid {} is invalid", label, pid));
  return DurableProcessIdentity{pid, std::move(process_instance_id)};
}

namespace recovery_path_ownership {

namespace {
constexpr std::string_view kRecoveryLabel = "settled JPS recovery directory";
}

Result<DurablePathOwnership> capture_recovery_directory(const fs::path& project_root,
                                                        const DurablePathOwnership& recorded) {
  auto captured =
      TRY(capture_durable_path_ownership(project_root, recorded.path, kRecoveryLabel, recorded.device.has_value()));
  // Walks up from the directory to its nearest existing ancestor. If /p/out/bin is absent and only
  // /p exists, the candidates are /p/out/bin, /p/out and /p, and the link check is made on /p.
  fs::path candidate = captured.path;
  while (true) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) {
      const fs::path canonical = TRY(canonical_directory(candidate, kRecoveryLabel));
      // A canonical form that differs from the candidate means a link lies somewhere on the way,
      // so the recorded path would lead elsewhere.
      if (canonical != candidate) return ownership_error("settled JPS recovery directory traverses a symlink");
      return captured;
    }
    const int error = errno;
    if (error != ENOENT) return ownership_error("cannot inspect recovery ancestor: " + os_error_text(error));
    const fs::path parent = candidate.parent_path();
    // The walk must not leave the project; without this bound an ancestor outside it could vouch
    // for a missing directory.
    if (parent == candidate || !lies_under(parent, project_root)) {
      return ownership_error("settled JPS recovery directory has no project ancestor");
    }
    candidate = parent;
  }
}

namespace {

// A dead broker's Build may have created output roots recorded absent (a first Build, a cleaned
// output) before it died, and no live broker is left to record them. With its children settled
// nothing of it writes there any more, so such a root is taken as a live broker's refresh takes it.
// Every other recorded directory must still verify, and a created root must be an owned directory
// reached without a symbolic link.
bool only_created_output_roots(const DurableBrokerFence& fence) {
  if (!verify_durable_path_ownership(fence.compile_server, fence.project_root, "JPS compile-server root")) return false;
  bool created = false;
  for (const auto& recorded : fence.output_roots) {
    if (verify_durable_path_ownership(recorded, fence.project_root, "JPS output root")) continue;
    // A root that had a device and no longer verifies was replaced, removed or became unreadable,
    // none of which is a creation.
    if (recorded.device) return false;
    const auto captured = capture_recovery_directory(fence.project_root, recorded);
    if (!captured || !captured->device) return false;
    created = true;
  }
  // True needs at least one created root, so a failure with some other cause does not pass as a
  // creation.
  return created;
}

}  // namespace

Result<bool> verify_for_retirement(const DurableBrokerFence& fence) {
  const auto verified = verify_durable_fence_ownership(fence);
  if (verified) return false;
  // Past this point only the first verification failure is reported.
  const VelmoraError first = verified.error();
  // Both exceptions need a fence with no controller, builder or session left, because a live
  // process could still be changing these directories.
  const bool childless = fence.phase == DurableBrokerPhase::RecoveryPending && !fence.controller && !fence.builder &&
                         !fence.session_id;
  if (childless && only_created_output_roots(fence)) return true;
  // The device move asks for more than the created-roots case: no request write may have been
  // attempted either.
  const bool settled = childless && fence.request_write_state == JpsRequestWriteState::NotAttempted;
  if (!settled || !fence.compile_server.device || !fence.compile_server.inode) return first;
  const auto server = capture_recovery_directory(fence.project_root, fence.compile_server);
  // The compile-server root sets the pattern for the move: same inode, different device. Device 40
  // inode 7 becoming device 52 inode 7 fits; an unchanged device or a new inode does not.
  if (!server || !server->device || *server->device == *fence.compile_server.device ||
      server->inode != fence.compile_server.inode) {
    return first;
  }
  const std::uint64_t old_device = *fence.compile_server.device;
  const std::uint64_t new_device = *server->device;
  // All roots must have made the same move. With the server going from 40 to 52, a root that went
  // from 40 to 53, or one recorded on 41, keeps the first error; a root recorded absent must still
  // be absent.
  for (const auto& recorded : fence.output_roots) {
    const auto captured = capture_recovery_directory(fence.project_root, recorded);
    if (!captured) return first;
    if (!recorded.device) {
      if (captured->path != recorded.path || captured->device || captured->inode) return first;
    } else if (*recorded.device != old_device || captured->device != new_device || captured->inode != recorded.inode) {
      return first;
    }
  }
  return true;
}

}  // namespace recovery_path_ownership

}  // namespace velmora::headless_jps
