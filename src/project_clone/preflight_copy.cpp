/*
 * Compares the size of a source tree with the free space on the volume that will take its copy,
 * copies the directories and regular files through directory descriptors, and sets the final
 * directory modes afterwards. Sizing walks paths itself, while counting and copying take their
 * entries from SecureCloneRoot; all three leave out per-launch logs. Cancellation is polled
 * between small steps and travels as a value, apart from errors. CloneDirectoryModePlan holds the
 * source modes and turns them into an AppliedCloneDirectoryModes, whose destructor undoes the
 * change unless commit() came first.
 */
#include "project_clone/preflight_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "app_owned_log/per_launch_path.hpp"
#include "clone_target_ownership/markers.hpp"
#include "paths/display.hpp"
#include "platform/dir_stream.hpp"

namespace velmora::project_clone {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// 1024 * 1024 * 1024 bytes, so the 5 GiB tier below is 5,368,709,120 bytes.
constexpr std::uint64_t kGiB = 1'073'741'824ULL;
// The most that one copy_file_range or read call is asked to move, and so also the most that is
// copied between two cancel checks.
constexpr std::size_t kCopyChunk = 1'048'576;

VelmoraError copy_text(std::string text) { return VelmoraError::message(std::move(text)); }

// f_blocks is counted in f_frsize units, not f_bsize, which may differ. The cast widens before the
// multiplication: 4096 * 26,214,400 blocks gives 107,374,182,400 bytes, or 100 GiB.
Result<std::uint64_t> statvfs_total(const fs::path& path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) return VelmoraError::io_last();
  return static_cast<std::uint64_t>(figures.f_frsize) * figures.f_blocks;
}

// Uses f_bavail rather than f_bfree, so blocks the file system holds back for privileged users do
// not count as room for the clone.
Result<std::uint64_t> statvfs_available(const fs::path& path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) return VelmoraError::io_last();
  return static_cast<std::uint64_t>(figures.f_frsize) * figures.f_bavail;
}

// The source's size in bytes (per-launch logs left out); none when cancelled.
Staged<std::uint64_t> measure_source(const fs::path& source, const std::optional<fs::path>& cancel_file) {
  std::uint64_t total = 0;
  // An explicit stack keeps deep trees off the call stack. The order of visits does not matter
  // because sizes are only summed.
  std::vector<fs::path> stack{source};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (is_clone_cancel_requested(cancel_file)) return std::optional<std::uint64_t>();
    platform::DirStream stream(::opendir(dir.c_str()));
    if (!stream) {
      return copy_text(fmt::format("failed to inspect project clone size directory `{}`: {}", paths::display(dir),
                                   IoError::last().text()));
    }
    for (;;) {
      if (is_clone_cancel_requested(cancel_file)) return std::optional<std::uint64_t>();
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Without this reset an old errno value would turn a normal end into an error.
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) {
          return copy_text(fmt::format("failed to inspect project clone size under `{}`: {}", paths::display(dir),
                                       IoError::last().text()));
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = dir / entry->d_name;
      unsigned char type = entry->d_type;
      // Some file systems do not fill in d_type, so lstat decides instead. Whatever is neither a
      // directory nor a regular file becomes DT_LNK, which here only means that the entry is
      // skipped.
      if (type == DT_UNKNOWN) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
          return copy_text(fmt::format("failed to inspect project clone file type under `{}`: {}", paths::display(dir),
                                       IoError::last().text()));
        }
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
      }
      // A symlink to a directory arrives as DT_LNK and is not pushed, so link loops cannot keep
      // the walk going.
      if (type == DT_DIR) {
        stack.push_back(path);
        continue;
      }
      if (type != DT_REG) continue;
      const fs::path relative = path.lexically_relative(source);
      // lexically_relative gives an empty path when it finds no relation and a leading ".." for a
      // path outside the source. Neither can be matched against the log rule below.
      if (relative.empty() || *relative.begin() == "..") {
        return copy_text(fmt::format("project clone size entry `{}` escaped source `{}`", paths::display(path),
                                     paths::display(source)));
      }
      // The same filter as in count_regular_source_files and copy_project_tree. If one of them
      // changes alone, the measured size no longer describes what is copied.
      if (app_owned_log::is_app_owned_per_launch_log(relative)) continue;
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) {
        return copy_text(fmt::format("failed to inspect project clone file size `{}`: {}", paths::display(path),
                                     IoError::last().text()));
      }
      // The entry may have changed its type since readdir reported it, so the fresh lstat result
      // decides.
      if (!S_ISREG(status.st_mode)) continue;
      // This is the file's length, not its allocated blocks: a sparse file of 1 GiB counts as the
      // full 1 GiB, and a file with two hard links in the tree counts twice.
      const auto size = static_cast<std::uint64_t>(status.st_size);
      // Tested by subtraction because the sum itself would wrap. With total 10 below the maximum,
      // a size of 10 still fits and a size of 11 is an error.
      if (total > std::numeric_limits<std::uint64_t>::max() - size) {
        return copy_text(fmt::format("project clone size overflow while scanning `{}`", paths::display(source)));
      }
      total += size;
    }
  }
  return std::optional(total);
}

}  // namespace

// Pure arithmetic without file access. Only a source strictly larger than the free space blocks;
// an exact fit leaves 0 bytes and gives the 5 GiB warning. When blocked, the estimate is not set,
// since there is no remainder to report.
ProjectCloneDiskSpacePreflight evaluate_disk_space_preflight(std::uint64_t source_size, std::uint64_t total_bytes,
                                                             std::uint64_t available_bytes) {
  ProjectCloneDiskSpacePreflight preflight;
  preflight.source_project_size_bytes = source_size;
  preflight.total_bytes = total_bytes;
  preflight.available_bytes = available_bytes;
  if (available_bytes < source_size) {
    preflight.status = DiskSpaceStatus::blocked;
    preflight.message = fmt::format(
        "Project clone blocked: source project size ({} bytes) exceeds available disk space on the target volume ({} "
        "bytes).",
        source_size, available_bytes);
    return preflight;
  }
  // Cannot wrap, because the blocked case has already returned.
  const std::uint64_t estimate = available_bytes - source_size;
  preflight.estimated_post_clone_available_bytes = estimate;
  // Tiers must rise so that the tightest one is reported. With 30 GiB free and an 18 GiB source,
  // 12 GiB remain: 5 and 10 do not match, 15 does. In falling order, 3 GiB left would also be
  // reported as 15.
  for (const std::uint64_t tier : {5ULL, 10ULL, 15ULL}) {
    // The limit is inclusive, so exactly 5 GiB left falls in the 5 GiB tier and one byte more in
    // the 10 GiB tier.
    if (estimate <= tier * kGiB) {
      preflight.status = DiskSpaceStatus::warning;
      preflight.warning_threshold_gib = tier;
      preflight.message =
          fmt::format("Project clone is estimated to leave at most {} GiB free on the target volume.", tier);
      return preflight;
    }
  }
  preflight.status = DiskSpaceStatus::ok;
  preflight.message = "Project clone disk space preflight passed.";
  return preflight;
}

// Has three kinds of outcome. Cancellation gives an empty optional, a failed source scan or a
// target without a parent gives an error, and a failed volume query gives a normal result with
// status unknown, which record_disk_space_preflight_warning can turn into a warning.
Staged<ProjectCloneDiskSpacePreflight> disk_space_preflight_with_cancel(const ProjectClonePlan& plan,
                                                                       const std::optional<fs::path>& cancel_file,
                                                                       VolumeQuery query_total,
                                                                       VolumeQuery query_available) {
  using Out = std::optional<ProjectCloneDiskSpacePreflight>;
  if (is_clone_cancel_requested(cancel_file)) return Out();
  const auto size = TRY(measure_source(plan.source_project_root, cancel_file));
  if (!size) return Out();
  if (is_clone_cancel_requested(cancel_file)) return Out();
  // statvfs fails on a path that does not exist, so asking the parent works whether or not the
  // target has been created.
  const fs::path parent = plan.target_project_root.parent_path();
  // A bare relative name such as "copy" has an empty parent path, which names no volume to query.
  if (parent.empty()) {
    return copy_text(fmt::format("project clone target `{}` does not have a parent directory",
                                 paths::display(plan.target_project_root)));
  }
  ProjectCloneDiskSpacePreflight preflight;
  preflight.source_project_size_bytes = *size;
  const auto total = (query_total ? query_total : statvfs_total)(parent);
  if (!total) {
    preflight.status = DiskSpaceStatus::unknown;
    preflight.message = fmt::format("Project clone disk space preflight could not read total space for `{}`: {}",
                                    paths::display(parent), total.error().text());
    return Out(std::move(preflight));
  }
  const auto available = (query_available ? query_available : statvfs_available)(parent);
  if (!available) {
    preflight.status = DiskSpaceStatus::unknown;
    // The total was read successfully, so the report keeps it even though the free space is
    // unknown.
    preflight.total_bytes = *total;
    preflight.message = fmt::format("Project clone disk space preflight could not read available space for {}: {}",
                                    paths::display(parent), available.error().text());
    return Out(std::move(preflight));
  }
  if (is_clone_cancel_requested(cancel_file)) return Out();
  return Out(evaluate_disk_space_preflight(*size, *total, *available));
}

// Blocked adds no warning here; it stays visible only through the status and message in
// report.disk_space_preflight.
void record_disk_space_preflight_warning(ProjectCloneReport& report) {
  const auto status = report.disk_space_preflight.status;
  if (status == DiskSpaceStatus::warning || status == DiskSpaceStatus::unknown) {
    report.warnings.push_back(report.disk_space_preflight.message);
  }
}

// Applies the two filters that copy_project_tree uses before copying a file: kind File and not a
// per-launch log. Where the count serves as total_files, a difference between them would shift the
// forced last progress line in copy_regular_file.
Staged<std::uint64_t> count_regular_source_files(const SecureCloneRoot& source,
                                                 const std::optional<fs::path>& cancel_file) {
  const auto entries = TRY(source.entries(cancel_file));
  if (!entries) return std::optional<std::uint64_t>();
  std::uint64_t count = 0;
  for (const auto& entry : *entries) {
    if (is_clone_cancel_requested(cancel_file)) return std::optional<std::uint64_t>();
    if (entry.kind != SecureCloneEntryKind::File) continue;
    if (app_owned_log::is_app_owned_per_launch_log(entry.relative_path)) continue;
    if (count == std::numeric_limits<std::uint64_t>::max()) {
      return copy_text(fmt::format("project clone file count overflow while scanning `{}`",
                                   paths::display(source.absolute_path())));
    }
    ++count;
  }
  return std::optional(count);
}

// Stops at the first failed check. Ownership is checked only when both plan and ownership are
// given, and a null source skips the source check, but the target root is checked on every call
// that gets that far.
Status verify_clone_stage(const ProjectClonePlan* plan, const CloneTargetOwnership* ownership,
                          const SecureCloneRoot* source, const SecureCloneRoot& target) {
  if (plan != nullptr && ownership != nullptr) TRY(verify_clone_target_ownership(*plan, *ownership));
  if (source != nullptr) TRY(source->verify_path_identity());
  return target.verify_path_identity();
}

namespace {

// Holds references only, so it must not outlive the copy_project_tree call that builds it. A const
// context still lets the helpers change the report, the progress and the buffer, because const
// does not reach through a reference.
struct CopyContext {
  const fs::path& target_project_path;
  const SecureCloneRoot& source;
  const SecureCloneRoot& target;
  const ProjectClonePlan& plan;
  const CloneTargetOwnership& ownership;
  ProjectCloneReport& report;
  ProjectCloneCopyProgress& progress;
  const std::optional<fs::path>& cancel_file;
  std::vector<char>& buffer;
};

// The parent must already exist in the target, so the listing has to name a directory before its
// contents. The inner lambda lets each step return its own error, and the path is added once at
// the end.
Status create_target_directory(const CopyContext& context, const fs::path& relative) {
  const auto attempt = [&]() -> Status {
    const auto names = TRY(plain_relative_names(relative));
    // An empty path means the root, which is not created here, and names.back() needs at least one
    // name.
    if (names.empty()) return VelmoraError::message(std::string(kCloneTargetChanged));
    const fs::path parent = relative.parent_path();
    const UniqueFd parent_fd = TRY(context.target.open_directory(parent));
    // Works relative to the opened parent, so renaming a component of the path meanwhile cannot
    // redirect it. An existing entry of that name is an error; nothing is merged into it.
    if (::mkdirat(parent_fd.get(), names.back().c_str(), 0700) != 0) return VelmoraError::io_last();
    // O_DIRECTORY and O_NOFOLLOW refuse a file or symlink that took the name after mkdirat.
    const int opened = ::openat(parent_fd.get(), names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return VelmoraError::io_last();
    const UniqueFd created(opened);
    struct stat status {};
    if (::fstat(created.get(), &status) != 0) return VelmoraError::io_last();
    if (!S_ISDIR(status.st_mode)) return VelmoraError::message(std::string(kCloneTargetChanged));
    // mkdirat's mode is reduced by the umask: 0277 would leave 0500, and the copy could not create
    // entries inside. fchmod ignores the umask.
    if (::fchmod(created.get(), 0700) != 0) return VelmoraError::io_last();
    return ok();
  };
  if (auto done = attempt(); !done) {
    return copy_text(fmt::format("project clone could not create directory `{}`: {}",
                                 paths::display(context.target_project_path / relative), done.error().text()));
  }
  return ok();
}

// Opens the source first, so an unreadable source leaves no empty target file behind. A copy that
// fails or is cancelled later leaves its partial target file in place, because nothing here
// removes it.
Staged<StageOutcome> copy_regular_file(const CopyContext& context, const fs::path& relative) {
  using Out = std::optional<StageOutcome>;
  // The ownership and both roots were proven for this entry just before (copy_project_tree).
  const std::string source_shown = paths::display(context.source.absolute_path() / relative);
  const std::string target_shown = paths::display(context.target.absolute_path() / relative);
  auto source_file = context.source.open_regular_file(relative);
  if (!source_file) {
    return copy_text(
        fmt::format("project clone could not open source file `{}`: {}", source_shown, source_file.error().text()));
  }
  struct stat source_status {};
  // Read from the open descriptor, so the mode belongs to the very file whose bytes are copied,
  // even if the path is replaced meanwhile.
  if (::fstat(source_file->get(), &source_status) != 0) return VelmoraError::io_last();
  const auto create = [&]() -> Result<UniqueFd> {
    const auto names = TRY(plain_relative_names(relative));
    if (names.empty()) return VelmoraError::message(std::string(kCloneTargetChanged));
    const UniqueFd parent_fd = TRY(context.target.open_directory(relative.parent_path()));
    // O_EXCL makes an existing entry an error instead of overwriting it. Mode 0600 keeps the
    // contents from other users until the final bits are set after the last byte.
    const int fd = ::openat(parent_fd.get(), names.back().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return VelmoraError::io_last();
    UniqueFd created(fd);
    struct stat status {};
    if (::fstat(created.get(), &status) != 0) return VelmoraError::io_last();
    if (!S_ISREG(status.st_mode)) return VelmoraError::message(std::string(kCloneTargetChanged));
    return created;
  };
  auto target_file = create();
  if (!target_file) {
    return copy_text(
        fmt::format("project clone could not create target file `{}`: {}", target_shown, target_file.error().text()));
  }
  // The kernel copies each chunk itself where it can (no pass through our buffer); a file system
  // that cannot falls back to reading and writing, chunk for chunk the same.
  bool in_kernel = true;
  for (;;) {
    if (is_clone_cancel_requested(context.cancel_file)) return Out(StageOutcome::cancelled);
    ssize_t count = -1;
    if (in_kernel) {
      do {
        // Null offsets make the call use and advance both descriptors' own positions. A later
        // switch to read and write therefore goes on at the right place without any bookkeeping.
        count = ::copy_file_range(source_file->get(), nullptr, target_file->get(), nullptr, context.buffer.size(), 0);
      } while (count < 0 && errno == EINTR);
      // These errors are taken to mean that this pair of files cannot be copied in the kernel, for
      // example EXDEV across file systems on older kernels. The failed call moved nothing, so
      // control falls through to read for the same chunk, and the rest of this file stays on that
      // route.
      if (count < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                        errno == EBADF || errno == EPERM)) {
        in_kernel = false;
      } else if (count < 0) {
        return copy_text(
            fmt::format("project clone could not read source file `{}`: {}", source_shown, IoError::last().text()));
      } else {
        // Zero ends the copy. A short count needs no special care, since the next pass continues
        // from the advanced positions.
        if (count == 0) break;
        context.progress.add_bytes(static_cast<std::uint64_t>(count));
        TRY(context.progress.emit_if_needed(false));
        continue;
      }
    }
    do {
      count = ::read(source_file->get(), context.buffer.data(), context.buffer.size());
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
      return copy_text(
          fmt::format("project clone could not read source file `{}`: {}", source_shown, IoError::last().text()));
    }
    if (count == 0) break;
    // Writes only the bytes just read, not the whole buffer, which may hold leftovers. With full
    // reads, a file of 1,048,876 bytes takes a read of 1,048,576, one of 300 and a last one of 0.
    if (auto written = write_descriptor_fully(target_file->get(),
                                              std::string_view(context.buffer.data(), static_cast<std::size_t>(count)));
        !written) {
      return copy_text(
          fmt::format("project clone could not write target file `{}`: {}", target_shown, written.error().text()));
    }
    context.progress.add_bytes(static_cast<std::uint64_t>(count));
    TRY(context.progress.emit_if_needed(false));
  }
  // Done last and through the descriptor, so a read-only source mode does not hinder the writes
  // and the umask takes nothing away. A source mode of 4755 becomes 0755.
  if (::fchmod(target_file->get(), source_status.st_mode & 0777) != 0) return VelmoraError::io_last();
  target_file->reset();
  source_file->reset();
  if (context.report.files_copied != std::numeric_limits<std::uint64_t>::max()) ++context.report.files_copied;
  context.progress.add_file();
  // The first and last files get a line even if the percentage stands still, which matters for
  // empty files. With 3 files, the first and third are forced. With a total of 0 the second test
  // always holds, so each file is forced.
  const bool force = context.progress.current_files == 1 || context.progress.current_files >= context.progress.total_files;
  TRY(context.progress.emit_if_needed(force));
  // A file that has been copied and counted in full can still end in cancelled, so the counters
  // may include it.
  if (is_clone_cancel_requested(context.cancel_file)) return Out(StageOutcome::cancelled);
  return Out(StageOutcome::completed);
}

}  // namespace

Staged<StageOutcome> copy_project_tree(const fs::path& target_project_path, const SecureCloneRoot& source,
                                       const SecureCloneRoot& target, const ProjectClonePlan& plan,
                                       const CloneTargetOwnership& ownership, ProjectCloneReport& report,
                                       ProjectCloneCopyProgress& progress, const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<StageOutcome>;
  // The marker's place inside the target, in the same relative form as the listed entries, so the
  // two can be compared. A marker outside the target would make the conflict test below
  // meaningless.
  const fs::path marker_relative = ownership.marker_path.lexically_relative(target_project_path);
  if (marker_relative.empty() || *marker_relative.begin() == ".." || marker_relative.is_absolute()) {
    return VelmoraError::message(std::string(kCloneTargetChanged));
  }
  const auto entries = TRY(source.entries(cancel_file));
  if (!entries) return Out(StageOutcome::cancelled);
  // Allocated once for all files. The in-kernel route uses only its size, the fallback also its
  // storage.
  std::vector<char> buffer(kCopyChunk, 0);
  const CopyContext context{target_project_path, source, target, plan, ownership, report, progress, cancel_file, buffer};
  for (const auto& entry : *entries) {
    if (is_clone_cancel_requested(cancel_file)) return Out(StageOutcome::cancelled);
    // Repeated for each entry, even those skipped below, so a replaced root or lost ownership
    // stops the copy at the next entry.
    TRY(verify_clone_stage(&plan, &ownership, &source, target));
    const bool top_level = entry.relative_path.parent_path().empty();
    // Comes before the switch, so a directory or link with such a name stops the clone too. At the
    // top level any marker-style name counts, not just the one this clone uses.
    if (entry.relative_path == marker_relative ||
        (top_level && clone_target_ownership::is_clone_target_ownership_marker_name(entry.relative_path.native()))) {
      return copy_text("project clone source conflicts with the private target ownership marker");
    }
    switch (entry.kind) {
      case SecureCloneEntryKind::Other:
        report.warnings.push_back("Skipped unsupported entry " + display_relative_path(entry.relative_path));
        break;
      case SecureCloneEntryKind::Symlink:
        report.warnings.push_back("Skipped symlink entry " + display_relative_path(entry.relative_path));
        break;
      case SecureCloneEntryKind::Directory:
        TRY(create_target_directory(context, entry.relative_path));
        break;
      case SecureCloneEntryKind::File: {
        if (app_owned_log::is_app_owned_per_launch_log(entry.relative_path)) break;
        const auto outcome = TRY(copy_regular_file(context, entry.relative_path));
        // Safe to dereference: copy_regular_file reports cancellation as a StageOutcome and does
        // not return an empty optional.
        if (*outcome == StageOutcome::cancelled) return Out(StageOutcome::cancelled);
        break;
      }
    }
  }
  return Out(StageOutcome::completed);
}

Staged<CloneDirectoryModePlan> CloneDirectoryModePlan::capture(const SecureCloneRoot& source,
                                                               const std::vector<SecureCloneEntry>& entries,
                                                               const std::optional<fs::path>& cancel_file) {
  using Out = std::optional<CloneDirectoryModePlan>;
  CloneDirectoryModePlan plan;
  // The empty path stands for the root itself, so the root's mode is captured, checked and applied
  // like the others.
  std::vector<fs::path> paths{fs::path()};
  for (const auto& entry : entries) {
    if (entry.kind == SecureCloneEntryKind::Directory) paths.push_back(entry.relative_path);
  }
  for (const auto& relative : paths) {
    if (is_clone_cancel_requested(cancel_file)) return Out();
    const UniqueFd dir = TRY(source.open_directory(relative));
    struct stat status {};
    if (::fstat(dir.get(), &status) != 0) return VelmoraError::io_last();
    // The root's mode is later given to the target root, whose owner could not change its entries
    // without both bits. Mode 0555 & 0300 is 0100 and is refused; 0755 & 0300 is 0300 and passes.
    // Nested directories may be read-only.
    if (relative.empty() && (status.st_mode & 0300) != 0300) {
      return copy_text("project clone source root must grant its owner write and search permission");
    }
    plan.directories.push_back(PlannedCloneDirectory{relative, status.st_dev, status.st_ino, status.st_mode & 0777});
  }
  return Out(std::move(plan));
}

// Every failure, even a plain I/O error, becomes the same "changed" message. Only the captured
// directories are compared, so files and directories added since then go unnoticed here.
Status CloneDirectoryModePlan::revalidate_source(const SecureCloneRoot& source) const {
  const auto changed_before_commit = [] {
    return copy_text("project clone source directory identity or permissions changed before commit");
  };
  if (!source.verify_path_identity()) return changed_before_commit();
  for (const auto& planned : directories) {
    auto dir = source.open_directory(planned.relative_path);
    if (!dir) return changed_before_commit();
    struct stat status {};
    if (::fstat(dir->get(), &status) != 0) return changed_before_commit();
    // Device and inode together identify a directory, so one swapped for another with the same
    // name and mode is still detected.
    if (status.st_dev != planned.device || status.st_ino != planned.inode || (status.st_mode & 0777) != planned.mode) {
      return changed_before_commit();
    }
  }
  return ok();
}

// Opens every directory before changing any mode, because a parent that received a mode without
// search permission would block opening its children. A failed open therefore returns with all
// modes untouched. One descriptor per directory stays open until the result is reverted or
// destroyed.
Result<AppliedCloneDirectoryModes> CloneDirectoryModePlan::apply_to_target(const SecureCloneRoot& target) const {
  struct Opened {
    UniqueFd fd;
    std::size_t depth;
    mode_t mode;
  };
  std::vector<Opened> opened;
  opened.reserve(directories.size());
  for (const auto& planned : directories) {
    UniqueFd fd = TRY(target.open_directory(planned.relative_path));
    // The root has depth 0, "a" has 1 and "a/b" has 2. A trailing slash makes std::filesystem
    // yield an empty last part, which must not count.
    std::size_t depth = 0;
    for (const auto& part : planned.relative_path) {
      if (!part.empty()) ++depth;
    }
    opened.push_back(Opened{std::move(fd), depth, planned.mode});
  }
  // Deepest first, so the root comes last and keeps its 0700 until everything below has its final
  // mode. Equal depths keep the listing order.
  std::stable_sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) { return a.depth > b.depth; });
  std::optional<VelmoraError> failure;
  for (const auto& dir : opened) {
    if (::fchmod(dir.fd.get(), dir.mode) != 0) {
      failure = VelmoraError::io_last();
      break;
    }
  }
  std::vector<UniqueFd> held;
  held.reserve(opened.size());
  // Hands over all descriptors, including those the loop did not reach after a failure. Setting
  // 0700 on these again changes nothing, as they still have it from the copy.
  for (auto& dir : opened) held.push_back(std::move(dir.fd));
  AppliedCloneDirectoryModes applied(std::move(held));
  if (failure) return *failure;  // `applied` reverts every directory to 0700 as it goes
  return applied;
}

// Undoes the modes this object still guards before its descriptors are replaced, and empties the
// other so its destructor touches nothing. Without the self-check, revert() would drop the very
// descriptors to be kept.
AppliedCloneDirectoryModes& AppliedCloneDirectoryModes::operator=(AppliedCloneDirectoryModes&& other) noexcept {
  if (this != &other) {
    revert();
    directories_ = std::move(other.directories_);
    committed_ = other.committed_;
    other.directories_.clear();
  }
  return *this;
}

// Also runs from the destructor, so fchmod failures are dropped. Clearing the list closes the
// descriptors and makes a second call do nothing; after commit() this is all that happens.
void AppliedCloneDirectoryModes::revert() noexcept {
  if (!committed_) {
    for (const auto& dir : directories_) (void)::fchmod(dir.get(), 0700);
  }
  directories_.clear();
}

}  // namespace velmora::project_clone
