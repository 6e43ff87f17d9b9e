/*
 * Deletes a project by renaming its directory to a unique quarantine name beside it and then
 * emptying that quarantine. Cancelling before the rename leaves the project in place; after it the
 * project counts as removed, and a cancellation or error only leaves files in the quarantine. The
 * target and its parent are held as open descriptors across the rename, and names are compared
 * with them before the steps that act by name. dispatch_delete_project adds the server stop,
 * progress lines and cancellation around this, while delete_project_directory runs the same
 * removal as one quiet step.
 */
#include "commands/project/project_delete.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_accelerator/locks.hpp"
#include "commands/project/project_directory.hpp"
#include "commands/server/server_stop.hpp"
#include "confined_fs/stage_hook.hpp"
#include "paths/display.hpp"
#include "platform/directory_reader.hpp"
#include "platform/random.hpp"
#include "process/cancellation_marker.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/server_targets.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The shortest time between two progress lines, and the longest that repeated checks go without
// looking at the cancel marker.
constexpr milliseconds kThrottle{100};
// Looking at the marker costs a system call, so loops over entries do it on every 128th check, or
// sooner once kThrottle has passed.
constexpr std::uint64_t kChecksPerProbe = 128;
// The first try plus eight repeats: the ninth ENOTEMPTY on the same directory is the failure.
constexpr int kRemovalAttempts = 9;

std::string os_text(int error) { return std::strerror(error); }
VelmoraError refuse(std::string text) { return VelmoraError::message(std::move(text)); }

// Compares more than device and inode: a change of owner, mode or link count between two looks
// also counts as a change. The mode holds the file type, so a directory never equals a file. Size
// and times are left out, so writing to a file does not break the match.
bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mode == b.st_mode && a.st_nlink == b.st_nlink;
}

// Gives the errno as a value, or nothing on success. errno itself is left as lstat set it, and the
// fstat variant below does the same, which lets callers use io_last right after a failure.
std::optional<int> lstat_error(const fs::path& path, struct stat& out) {
  if (::lstat(path.c_str(), &out) != 0) return errno;
  return std::nullopt;
}
std::optional<int> fstat_error(int fd, struct stat& out) {
  if (::fstat(fd, &out) != 0) return errno;
  return std::nullopt;
}
std::optional<int> fstatat_error(int dir, const std::string& name, struct stat& out) {
  // c_str() would end at an embedded NUL and the call would inspect a different, shorter name.
  if (name.find('\0') != std::string::npos) return EINVAL;
  if (::fstatat(dir, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return std::nullopt;
}
// Opens one name relative to a held directory. A symlink or a non-directory at that name fails, so
// walking down one component at a time follows no links.
int open_directory_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// --- progress lines ---

struct Progress {
  // Not owned; the callers pass string literals.
  std::string_view phase;
  std::string message;
  bool cancellable = true;
  // An unset count leaves its key out of the line, and `percent` appears only when both counts are
  // set.
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
};

// The braces fill Progress in declaration order, so `current` comes before `total`; swapping them
// would still compile.
Progress with_entries(std::string_view phase, std::string message, bool cancellable, std::uint64_t current,
                      std::uint64_t total) {
  return {phase, std::move(message), cancellable, current, total};
}

// Rounds down and stays within 0 to 100: 1 of 3 gives 33, and 5 of 4, possible when entries appear
// after the count, gives 100. An empty total counts as finished.
std::uint8_t percent_of(std::uint64_t current, std::uint64_t total) {
  if (total == 0) return 100;
  // Saturates where the multiplication by 100 would wrap round to a small number.
  const std::uint64_t product = current > UINT64_MAX / 100 ? UINT64_MAX : current * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, product / total));
}

// Does nothing and succeeds when progress is off, so callers need no test of their own. Before the
// commit callers pass a failure on with TRY; after it they drop the result, because a closed
// standard error must not stop a cleanup already begun.
Status emit(bool progress_json, const Progress& event) {
  if (!progress_json) return ok();
  nlohmann::ordered_json line;
  line["schema_version"] = "project_delete_progress.v1";
  line["phase"] = std::string(event.phase);
  line["message"] = event.message;
  line["cancellable"] = event.cancellable;
  if (event.current) line["current_entries"] = *event.current;
  if (event.total) line["total_entries"] = *event.total;
  if (event.current && event.total) line["percent"] = percent_of(*event.current, *event.total);
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, which a message built from a path can contain;
    // it becomes an error value here.
    text = line.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return JsonError{e.what()};
  }
  // One write per line, so a line never interleaves with other output.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// The marker, or the engine's own SIGINT/SIGTERM, which cancels as the marker would.
Result<bool> cancelled(const std::optional<fs::path>& marker) {
  // Tested before the marker, so an interruption cancels even if the marker cannot be inspected.
  if (process::build_interruption_requested()) return true;
  return project_delete_cancel_requested(marker);
}

// The Build Accelerator's lock files are named after the project's root and live in the account's
// home: once the root is gone nothing takes them, and a project put there later makes its own.
// Resolved before the commit, while the root can still be read.
void remove_build_accelerator_locks(const Result<build_accelerator::BuildAcceleratorContext>& context) {
  if (context) (void)build_accelerator::remove_project_lock_files(*context);
}

// Used only for a cancellation before the rename: no quarantine exists yet, so cleanup is reported
// as complete although the project was not removed.
ProjectDeleteResult cancelled_record(const CommandContext& context, std::string root, bool stop_attempted) {
  return {context.dry_run,
          true,
          false,
          true,
          stop_attempted,
          std::move(root),
          "Project deletion cancelled; the project was not removed"};
}

// --- the bound target ---

struct BoundTarget {
  // The paths are what the user's target is called; the descriptors below are what was opened
  // under those names. verify_bound_target checks that the two still agree.
  fs::path target_path;
  fs::path parent_path;
  std::string target_name;
  platform::UniqueFd parent_dir;
  platform::UniqueFd target_dir;
};

// Proves through the held descriptor that the directory looks like a project, by walking to
// modules/configuration/product.properties without following a link at any of the three steps.
Status validate_bound_marker(int target) {
  platform::UniqueFd modules(open_directory_at(target, "modules"));
  if (!modules) return refuse("bound project deletion target is missing a safe modules directory");
  platform::UniqueFd configuration(open_directory_at(modules.get(), "configuration"));
  if (!configuration) return refuse("bound project deletion target is missing a safe modules/configuration directory");
  platform::UniqueFd marker(::openat(configuration.get(), "product.properties", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!marker) {
    return refuse("bound project deletion target is missing a safe modules/configuration/product.properties marker");
  }
  struct stat entry {};
  if (const auto error = fstatat_error(configuration.get(), "product.properties", entry)) {
    return refuse(fmt::format("could not inspect bound project deletion marker: {}", os_text(*error)));
  }
  struct stat opened {};
  if (const auto error = fstat_error(marker.get(), opened)) {
    return refuse(fmt::format("could not inspect opened project deletion marker: {}", os_text(*error)));
  }
  // The name is looked up again after the open and compared with the opened file, so a marker
  // swapped in between is noticed. It must also be a regular file.
  if (!S_ISREG(entry.st_mode) || !same_identity(entry, opened)) {
    return refuse("project deletion marker changed while it was opened");
  }
  return ok();
}

// Checks three relations with fresh stats: the parent path against the held parent, the target
// path against the held target, and the target's name inside the held parent against the held
// target. The last one matters most, because the rename acts on exactly that pair of parent
// descriptor and name.
Status verify_bound_target(const BoundTarget& bound) {
  struct stat parent {};
  if (const auto error = lstat_error(bound.parent_path, parent)) {
    return refuse(fmt::format("project deletion target parent changed before commit: {}", os_text(*error)));
  }
  struct stat parent_fd {};
  if (fstat_error(bound.parent_dir.get(), parent_fd)) return VelmoraError::io_last();
  if (!S_ISDIR(parent.st_mode) || !same_identity(parent, parent_fd)) {
    return refuse("project deletion target parent changed before commit");
  }
  struct stat target {};
  if (const auto error = lstat_error(bound.target_path, target)) {
    return refuse(fmt::format("project deletion target changed before commit: {}", os_text(*error)));
  }
  struct stat target_fd {};
  if (fstat_error(bound.target_dir.get(), target_fd)) return VelmoraError::io_last();
  if (!S_ISDIR(target.st_mode) || !same_identity(target, target_fd)) {
    return refuse("project deletion target changed before commit");
  }
  struct stat entry {};
  if (const auto error = fstatat_error(bound.parent_dir.get(), bound.target_name, entry)) {
    return refuse(fmt::format("project deletion target changed before commit: {}", os_text(*error)));
  }
  // Stat the held directory again, so that both sides of the last comparison are equally recent.
  if (const auto error = fstat_error(bound.target_dir.get(), target_fd)) {
    return refuse(fmt::format("could not recheck bound project deletion target: {}", os_text(*error)));
  }
  if (!S_ISDIR(entry.st_mode) || !same_identity(entry, target_fd)) {
    return refuse("project deletion target changed before commit");
  }
  return validate_bound_marker(bound.target_dir.get());
}

// --- the remover ---

using RemoveOutcome = std::expected<bool, std::string>;

// Reads the complete listing into memory before anything is removed, so removals cannot disturb a
// directory stream in progress. Names are kept as raw bytes, without "." and "..".
std::expected<std::vector<std::string>, std::string> list_names(int directory) {
  // Opening "." gives a new open file description with its own read position. A duplicate would
  // share the position of `directory`, so it serves only when "." can no longer be opened by name.
  int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("could not enumerate deletion quarantine: {}", os_text(errno)));
  DIR* stream = ::fdopendir(fd);
  // fdopendir takes over the descriptor only on success; on failure it has to be closed here.
  // errno is saved first because close may change it.
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("could not enumerate deletion quarantine: {}", os_text(error)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite it.
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return std::unexpected(fmt::format("could not enumerate deletion quarantine: {}", os_text(error)));
  return names;
}

// One directory being emptied. The remover keeps these on a stack, with the directory now worked
// on at the top and its ancestors below.
struct Level {
  int parent = -1;  // the descriptor of the level above (or the caller's)
  std::string name;
  // Owned by the level and closed when it is popped. The level above it on the stack borrows this
  // number as its `parent`, so a level must not go before its children.
  platform::UniqueFd directory;
  std::string label;
  // The names from the latest listing; `next` is the index of the first one not yet handled.
  std::vector<std::string> names;
  std::size_t next = 0;
  // How often removing this directory has failed with ENOTEMPTY. It survives a new listing, which
  // is what bounds the retries.
  int attempts = 0;
  bool listed = false;
};

}  // namespace

// Bytes that are not valid UTF-8 are replaced, not thrown on, so a result can be printed whatever
// the project's path contains.
std::string project_delete_result_json(const ProjectDeleteResult& result) {
  nlohmann::ordered_json record;
  record["schema_version"] = "project_delete_result.v1";
  record["dry_run"] = result.dry_run;
  record["cancelled"] = result.cancelled;
  record["project_removed"] = result.project_removed;
  record["cleanup_complete"] = result.cleanup_complete;
  record["server_stop_attempted"] = result.server_stop_attempted;
  record["project_root"] = result.project_root;
  record["message"] = result.message;
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The marker's existence alone is the signal. lstat makes a dangling symlink count as well. Only
// ENOENT means not cancelled; another failure, such as an unreadable parent directory, is an error
// and not a silent no.
Result<bool> project_delete_cancel_requested(const std::optional<fs::path>& marker) {
  if (!marker) return false;
  struct stat entry {};
  if (::lstat(marker->c_str(), &entry) == 0) return true;
  if (errno == ENOENT) return false;
  return VelmoraError::io_last();
}

// The path given as confirmation is resolved before it is compared, so a spelling with ".." or
// through a link is accepted if it leads to `target`. A path that cannot be resolved is treated as
// a mismatch.
Status require_project_delete_confirmation(const CommandContext& context, const fs::path& target) {
  const std::string shown = paths::display(target);
  if (!context.confirm_project_delete) {
    return refuse(fmt::format("project deletion requires --confirm-project-delete {}", shown));
  }
  std::error_code error;
  const fs::path confirmed = fs::canonical(*context.confirm_project_delete, error);
  if (error || confirmed != target)
    return refuse(fmt::format("project deletion confirmation does not match {}", shown));
  return ok();
}

// Returns nothing when `name` in `directory` is still the directory held as `opened`, and
// otherwise the reason, with `label` in front. Used before steps that act by name, since rmdir and
// rename offer no way to act on a descriptor's own directory.
std::optional<std::string> verify_open_directory_entry_unix(int directory, const std::string& name, int opened,
                                                            std::string_view label) {
  struct stat entry {};
  if (const auto error = fstatat_error(directory, name, entry)) return fmt::format("{}: {}", label, os_text(*error));
  struct stat held {};
  if (const auto error = fstat_error(opened, held)) {
    return fmt::format("{}: could not inspect opened directory: {}", label, os_text(*error));
  }
  if (!S_ISDIR(entry.st_mode) || !same_identity(entry, held)) {
    return fmt::format("{}: directory name no longer identifies the opened inode", label);
  }
  return std::nullopt;
}

// Binds the target to descriptors, checks it, and renames it within its parent. Staying in the
// same directory keeps the move on one file system and makes it a single step: either the whole
// project has the new name or nothing has changed. The returned descriptors let the cleanup go on
// without looking up the original path again.
Result<ProjectDeleteQuarantine> quarantine_project_for_delete(const fs::path& path) {
  const fs::path target = TRY(validate_project_delete_target(path));
  // The file system root is its own parent and cannot be renamed into quarantine.
  if (!target.has_parent_path() || target.parent_path() == target) {
    return refuse("project deletion target has no parent directory");
  }
  if (!target.has_filename()) return refuse("project deletion target has no directory name");
  BoundTarget bound{target, target.parent_path(), target.filename().string(), {}, {}};
  // Taken by path before anything is opened, as the reference that the descriptors opened below
  // must match.
  struct stat target_entry {};
  if (::lstat(target.c_str(), &target_entry) != 0) return VelmoraError::io_last();
  struct stat parent_entry {};
  if (::lstat(bound.parent_path.c_str(), &parent_entry) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(parent_entry.st_mode)) return refuse("project deletion target parent must be a non-symlink directory");
  bound.parent_dir.reset(::open(bound.parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bound.parent_dir) {
    return refuse(fmt::format("could not bind project deletion parent {} without following links: {}",
                              paths::display(bound.parent_path), os_text(errno)));
  }
  struct stat parent_fd {};
  if (fstat_error(bound.parent_dir.get(), parent_fd)) return VelmoraError::io_last();
  // From here on names are looked up relative to this descriptor, so it must be the very directory
  // that the path named.
  if (!same_identity(parent_fd, parent_entry))
    return refuse("project deletion target parent changed while it was opened");
  struct stat named {};
  if (const auto error = fstatat_error(bound.parent_dir.get(), bound.target_name, named)) {
    return refuse(fmt::format("could not inspect project deletion target before binding: {}", os_text(*error)));
  }
  bound.target_dir.reset(open_directory_at(bound.parent_dir.get(), bound.target_name.c_str()));
  if (!bound.target_dir) {
    return refuse(fmt::format("could not bind project deletion target without following links: {}", os_text(errno)));
  }
  struct stat target_fd {};
  if (const auto error = fstat_error(bound.target_dir.get(), target_fd)) {
    return refuse(fmt::format("could not inspect bound project deletion target: {}", os_text(*error)));
  }
  // Three looks have to agree: the path before opening, the name inside the held parent, and the
  // opened directory. A replacement at any point between them shows up as a difference.
  if (!S_ISDIR(named.st_mode) || !same_identity(named, target_fd) || !same_identity(target_fd, target_entry)) {
    return refuse("project deletion target changed while it was opened");
  }
  TRY(validate_bound_marker(bound.target_dir.get()));
  TRY(verify_bound_target(bound));
  confined_fs::reach_stage("before the pre-commit check", bound.target_name);
  // The same check once more, directly before the rename, to catch a change made since the first
  // one.
  TRY(verify_bound_target(bound));
  // Each round draws a new random name. Only a name that is already taken leads to another round;
  // other errors end the loop at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto hex = platform::random_hex(16);
    if (!hex) {
      return refuse(fmt::format("could not generate project deletion quarantine identity: {}", hex.error().text()));
    }
    const std::string name = ".velmora-delete-" + *hex;
    confined_fs::reach_stage("before the quarantine rename", name);
    // Exclusive: an existing name is never replaced.
    if (::renameat2(bound.parent_dir.get(), bound.target_name.c_str(), bound.parent_dir.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      const fs::path quarantine = bound.parent_path / name;
      confined_fs::reach_stage("after the quarantine rename", name);
      // The rename goes by name, so another directory could have taken that name after the last
      // check. Comparing the moved entry with the descriptor held since before the rename reveals
      // this.
      if (auto mismatch = verify_open_directory_entry_unix(bound.parent_dir.get(), name, bound.target_dir.get(),
                                                           "project deletion quarantine changed after commit")) {
        // The moved directory is neither deleted nor moved back, because it is not known to be the
        // one that was confirmed. The message tells the user where it is.
        return refuse(
            fmt::format("project deletion source changed during commit; unverified quarantine was preserved "
                        "at {}: {}",
                        paths::display(quarantine), *mismatch));
      }
      return ProjectDeleteQuarantine{quarantine, name, std::move(bound.parent_dir), std::move(bound.target_dir)};
    }
    const int error = errno;
    if (error == EEXIST) continue;
    struct stat taken {};
    // ENOTEMPTY counts as a collision only if the new name really exists; otherwise it is reported
    // as an ordinary error.
    if (error == ENOTEMPTY && !fstatat_error(bound.parent_dir.get(), name, taken)) continue;
    return VelmoraError::io_errno(error);
  }
  return refuse("could not reserve a unique project deletion quarantine");
}

// Members are initialised in the order the class declares them, so last_progress_at_ has to be
// declared before last_probe_at_, which copies it.
ProjectDeleteCleanupControl::ProjectDeleteCleanupControl(std::optional<fs::path> cancel_file,
                                                         std::uint64_t total_entries, bool progress_json,
                                                         bool watch_interruption)
    : cancel_file_(std::move(cancel_file)),
      last_progress_at_(rt::Clock::now()),
      last_probe_at_(last_progress_at_),
      total_(total_entries),
      progress_json_(progress_json),
      watch_interruption_(watch_interruption) {}

// True asks the remover to stop, and an error means the marker could not be inspected. An
// interruption is looked at on every call when watched, the marker only now and then: unforced
// calls 1 to 127 within 100 ms return false without looking, and call 128 looks. `force` skips
// that wait and is used around whole directories.
std::expected<bool, std::string> ProjectDeleteCleanupControl::cancellation_requested(bool force) {
  if (watch_interruption_ && process::build_interruption_requested()) return true;
  if (!cancel_file_) return false;
  // Saturates, so the count cannot wrap to zero and postpone the next look.
  if (unprobed_checks_ < UINT64_MAX) ++unprobed_checks_;
  const auto now = rt::Clock::now();
  if (!force && unprobed_checks_ < kChecksPerProbe && now - last_probe_at_ < kThrottle) return false;
  unprobed_checks_ = 0;
  last_probe_at_ = now;
  auto probed = project_delete_cancel_requested(cancel_file_);
  if (!probed) {
    return std::unexpected(
        fmt::format("could not inspect project deletion cancellation marker: {}", probed.error().text()));
  }
  return *probed;
}

// Counts each removed file or directory, but writes a line at most every 100 ms. The last removals
// may therefore go unreported here; the caller's closing line carries the final count.
void ProjectDeleteCleanupControl::record_removed() {
  if (removed_ < UINT64_MAX) ++removed_;
  const auto now = rt::Clock::now();
  if (progress_json_ && now - last_progress_at_ >= kThrottle) {
    last_progress_at_ = now;
    (void)emit(true, with_entries("deleting", "Cleaning project deletion quarantine", true, removed_, total_));
  }
}

// Empties and removes one directory tree, children before parents. False means all of it is gone,
// true that a cancellation stopped it, and an error that something failed or changed. In the last
// two cases the entries already removed stay removed and the rest stays where it is.
RemoveOutcome remove_project_delete_directory_entry_unix_with_control(int parent, const std::string& name,
                                                                      platform::UniqueFd directory,
                                                                      ProjectDeleteCleanupControl& control,
                                                                      std::string label) {
  // An explicit stack in place of recursion, so a deep tree does not use up the call stack. Each
  // level on it holds one open descriptor.
  std::vector<Level> stack;
  stack.push_back(Level{parent, name, std::move(directory), std::move(label), {}, 0, 0, false});
  while (!stack.empty()) {
    Level& level = stack.back();
    const int d = level.directory.get();
    if (!level.listed) {
      // `stop` is returned as it is: either the error or the true that means cancelled. The same
      // test recurs below.
      if (auto stop = control.cancellation_requested(true); !stop || *stop) return stop;
      // Checked before listing, so that nothing is removed from a directory whose name has
      // meanwhile passed to another one.
      if (auto mismatch = verify_open_directory_entry_unix(level.parent, level.name, d, level.label)) {
        return std::unexpected(*mismatch);
      }
      auto names = list_names(d);
      if (!names) return std::unexpected(names.error());
      level.names = std::move(*names);
      level.next = 0;
      level.listed = true;
      if (auto stop = control.cancellation_requested(true); !stop || *stop) return stop;
    }
    bool descended = false;
    while (level.next < level.names.size()) {
      const std::string& child = level.names[level.next];
      if (auto stop = control.cancellation_requested(false); !stop || *stop) return stop;
      struct stat seen {};
      // An entry that has vanished since the listing is an error too: something else is changing
      // the quarantine.
      if (const auto error = fstatat_error(d, child, seen)) {
        return std::unexpected(fmt::format("could not inspect deletion quarantine entry: {}", os_text(*error)));
      }
      // Everything but a real directory is unlinked, symlinks included; the link goes and what it
      // points to is untouched.
      if (!S_ISDIR(seen.st_mode)) {
        struct stat again {};
        if (const auto error = fstatat_error(d, child, again)) {
          return std::unexpected(fmt::format("deletion quarantine entry changed before removal: {}", os_text(*error)));
        }
        // unlinkat goes by name, so the entry is looked at again just before it and must be
        // unchanged.
        if (!same_identity(seen, again)) return std::unexpected("deletion quarantine entry changed before removal");
        if (::unlinkat(d, child.c_str(), 0) != 0) {
          return std::unexpected(fmt::format("could not remove deletion quarantine entry: {}", os_text(errno)));
        }
        control.record_removed();
        ++level.next;
        continue;
      }
      platform::UniqueFd opened(open_directory_at(d, child.c_str()));
      if (!opened) {
        return std::unexpected(fmt::format("deletion quarantine directory changed before cleanup: {}", os_text(errno)));
      }
      struct stat held {};
      if (const auto error = fstat_error(opened.get(), held)) {
        return std::unexpected(
            fmt::format("could not inspect opened deletion quarantine directory: {}", os_text(*error)));
      }
      // The opened directory must be the one just inspected, or the descent would empty a
      // different tree.
      if (!same_identity(held, seen))
        return std::unexpected("deletion quarantine directory changed while it was opened");
      // Copied because push_back may reallocate the stack; `level` and `child` must not be used
      // after it.
      std::string child_name = child;
      // Moved on before descending: the child's level removes its own directory, so the parent
      // resumes with the next name when it is on top again.
      ++level.next;
      // The child borrows `d` as its parent. Its level stays below on the stack, and thus open,
      // until the child is popped.
      stack.push_back(Level{d,
                            std::move(child_name),
                            std::move(opened),
                            "could not remove deletion quarantine directory",
                            {},
                            0,
                            0,
                            false});
      descended = true;
      break;
    }
    if (descended) continue;
    // `level` is still the top: every child is gone.
    if (auto stop = control.cancellation_requested(true); !stop || *stop) return stop;
    // Emptying may have taken long, so the name is checked again before the rmdir that relies on
    // it.
    if (auto mismatch = verify_open_directory_entry_unix(level.parent, level.name, d, level.label)) {
      return std::unexpected(*mismatch);
    }
    // On success the level is popped, which closes its descriptor, and the parent continues. For
    // the first level `parent` is the caller's descriptor and stays open.
    if (::unlinkat(level.parent, level.name.c_str(), AT_REMOVEDIR) == 0) {
      control.record_removed();
      stack.pop_back();
      continue;
    }
    const int error = errno;
    // The counter goes up before the comparison, so failures 1 to 8 list the directory again and
    // the ninth falls through to the error below.
    if (error == ENOTEMPTY && ++level.attempts < kRemovalAttempts) {
      level.listed = false;  // something appeared meanwhile: list again
      continue;
    }
    if (error == ENOTEMPTY) {
      return std::unexpected(
          fmt::format("{}: directory remained non-empty after 8 descriptor-relative cleanup retries", level.label));
    }
    return std::unexpected(fmt::format("{}: {}", level.label, os_text(error)));
  }
  return false;
}

// Removes the single entry "idea-gclasses" of the directory `gosu` with the same remover, but
// without marker, interruption or progress. It cannot be cancelled, so the outcome is either an
// error text or nothing.
std::optional<std::string> remove_project_delete_directory_entry_unix(int gosu, platform::UniqueFd target,
                                                                      std::uint64_t& removed) {
  ProjectDeleteCleanupControl control(std::nullopt, 0, false, false);
  const auto outcome = remove_project_delete_directory_entry_unix_with_control(
      gosu, "idea-gclasses", std::move(target), control, "failed to delete descriptor-bound full clean target");
  // Set before the outcome is tested, so the caller learns the count after a partial removal as
  // well.
  removed = control.removed_entries();
  if (!outcome) return outcome.error();
  return std::nullopt;
}

// Gives whether the count ran to its end, and the count so far. The root counts as one, as it does
// in the remover: a root holding one directory with two files gives 1 + 1 + 2 = 4, and removing it
// records 4 entries.
Result<std::pair<bool, std::uint64_t>> count_project_delete_entries(const fs::path& root,
                                                                    const std::optional<fs::path>& marker,
                                                                    bool progress_json, bool watch_interruption) {
  // Hides the function of the same name in this scope, so that an interruption is ignored when
  // `watch_interruption` is false.
  const auto cancelled = [&](const std::optional<fs::path>& m) -> Result<bool> {
    if (watch_interruption && process::build_interruption_requested()) return true;
    return project_delete_cancel_requested(m);
  };
  std::uint64_t count = 1;
  std::vector<std::string> stack{root.string()};
  auto last_line = rt::Clock::now();
  auto last_probe = last_line;
  std::uint64_t checks = 0;
  while (!stack.empty()) {
    // Taken off before its children are pushed, so only directories still to be read are on the
    // stack, and one directory is open at a time.
    const std::string directory = std::move(stack.back());
    stack.pop_back();
    if (TRY(cancelled(marker))) return std::pair{false, count};
    // The listing's own entry types, taken without following links: a stat of every entry would
    // cost as much as the removal's own checks on a fast file system.
    platform::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return VelmoraError::io_last();
    platform::DirectoryReader reader(std::move(opened));
    for (;;) {
      const auto entry = TRY(reader.next());
      if (!entry) break;
      const std::string_view name = entry->name;
      if (name == "." || name == "..") continue;
      // `checks` runs on across directories, so many small ones are throttled like one large one.
      if (++checks >= kChecksPerProbe || rt::Clock::now() - last_probe >= kThrottle) {
        checks = 0;
        last_probe = rt::Clock::now();
        if (TRY(cancelled(marker))) return std::pair{false, count};
      }
      bool is_directory = entry->type == DT_DIR;
      // Some file systems do not report the type in the listing; only then is a stat needed.
      if (entry->type == DT_UNKNOWN) {
        // The name is the listing's own, terminated in the reader's buffer.
        struct stat status {};
        if (::fstatat(reader.descriptor(), name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
          return VelmoraError::io_last();
        }
        is_directory = S_ISDIR(status.st_mode);
      }
      if (count == UINT64_MAX) return refuse("project deletion entry count exceeded the supported range");
      ++count;
      if (is_directory) {
        // Only directories get a path built; a symlink to a directory is counted as one entry and
        // not entered.
        std::string child;
        child.reserve(directory.size() + 1 + name.size());
        child.append(directory).append("/").append(name);
        stack.push_back(std::move(child));
      }
      if (progress_json && rt::Clock::now() - last_line >= kThrottle) {
        last_line = rt::Clock::now();
        // The total is not known yet, so the line carries only the running count and no
        // percentage.
        TRY(emit(true, Progress{"preflight", "Counting project entries", true, count, std::nullopt}));
      }
    }
  }
  if (TRY(cancelled(marker))) return std::pair{false, count};
  TRY(emit(progress_json, Progress{"preflight", "Project entry count completed", true, std::nullopt, count}));
  return std::pair{true, count};
}

// For cancellations before the rename only. `stop_attempted` is passed on because the server may
// have been stopped although the project stays.
Result<ProjectDeleteResult> complete_cancelled_project_delete(const CommandContext& context, bool progress_json,
                                                              std::string root, bool stop_attempted) {
  TRY(emit(progress_json, Progress{"cancelled", "Project deletion cancelled before project removal", false, {}, {}}));
  return cancelled_record(context, std::move(root), stop_attempted);
}

// Runs after the rename, so it returns a plain result and not an error: the project is gone from
// its path whatever happens to the cleanup. Trouble is told through `cleanup_complete` and the
// message, which names the quarantine path.
ProjectDeleteResult complete_committed_project_delete(const std::optional<fs::path>& marker, bool progress_json,
                                                      const fs::path& target, std::string root, bool stop_attempted,
                                                      ProjectDeleteQuarantine quarantine, std::uint64_t count) {
  (void)emit(progress_json, with_entries("deleting", "Project removed; cleaning deletion quarantine", true, 0, count));
  const std::string quarantine_shown = paths::display(quarantine.quarantine_path);
  ProjectDeleteResult result{false, false, true, false, stop_attempted, std::move(root), {}};
  const auto incomplete = [&](const std::string& error, std::uint64_t removed) {
    result.message = fmt::format("Project was removed, but deletion quarantine cleanup is incomplete at {}: {}",
                                 quarantine_shown, error);
    (void)emit(progress_json, with_entries("cleanup_incomplete", result.message, false, removed, count));
    return result;
  };
  // The entry is checked before the cleanup begins, so a replaced quarantine is reported with zero
  // entries removed.
  if (auto mismatch = verify_open_directory_entry_unix(quarantine.parent_dir.get(), quarantine.quarantine_name,
                                                       quarantine.target_dir.get(),
                                                       "project deletion quarantine changed before cleanup")) {
    return incomplete(*mismatch, 0);
  }
  ProjectDeleteCleanupControl control(marker, count, progress_json);
  // Hands over the target descriptor, which the remover then closes, while the parent descriptor
  // stays with `quarantine` for the whole run.
  const auto removed = remove_project_delete_directory_entry_unix_with_control(
      quarantine.parent_dir.get(), quarantine.quarantine_name, std::move(quarantine.target_dir), control,
      quarantine_shown);
  if (!removed) return incomplete(removed.error(), control.removed_entries());
  // Cancelled during cleanup: both `cancelled` and `project_removed` are true, unlike the earlier
  // cancellation, where the project is still in place.
  if (*removed) {
    result.cancelled = true;
    result.message =
        fmt::format("Project removed; cleanup stopped. Remaining files were retained in deletion quarantine at {}",
                    quarantine_shown);
    (void)emit(progress_json, with_entries("cancelled", result.message, false, control.removed_entries(), count));
    return result;
  }
  result.cleanup_complete = true;
  result.message = fmt::format("Deleted project {}", paths::display(target));
  (void)emit(progress_json,
             with_entries("completed", "Project deletion completed", false, control.removed_entries(), count));
  return result;
}

// Order matters: stop the server, make sure none runs, count, validate again, confirm, and only
// then rename. Every step up to the rename can still be cancelled or refused with the project
// directory in place.
Result<ProjectDeleteResult> dispatch_delete_project(const CommandContext& context,
                                                    const std::optional<fs::path>& marker, bool progress_json) {
  const fs::path target = TRY(validate_project_delete_target(context.project_root));
  const std::string root = paths::display(target);
  const bool named = !text::trim(context.application_name).empty();
  bool stop_attempted = false;
  // Captures by reference, so it reports the value `stop_attempted` has at the time of the
  // cancellation.
  const auto cancel = [&]() { return complete_cancelled_project_delete(context, progress_json, root, stop_attempted); };
// Returns from the enclosing function. It is undefined before the rename, since its record says
// that the project was not removed.
#define VELMORA_DELETE_CHECK_CANCEL() \
  if (TRY(cancelled(marker))) return cancel()

  TRY(emit(progress_json, Progress{"planning", "Preparing project deletion", true, {}, {}}));
  VELMORA_DELETE_CHECK_CANCEL();
  TRY(emit(progress_json, Progress{"stopping_server",
                                   named ? "Stopping the selected project server if it is running"
                                         : "Checking for running project servers",
                                   true,
                                   {},
                                   {}}));
  VELMORA_DELETE_CHECK_CANCEL();
  if (named) {
    // Set before the call, so that a cancellation noticed right after it still reports the
    // attempt.
    stop_attempted = true;
    rt::Interrupt interrupt;
    interrupt.checkpoint = [] { return process::build_interruption_requested(); };
    TRY(stop_configured_server_if_running(context, "stop-server", true, false, interrupt));
  }
  VELMORA_DELETE_CHECK_CANCEL();
  TRY(emit(progress_json, Progress{"waiting_for_server", "Verifying that no project server is running", true, {}, {}}));
  if (named) {
    if (context.dry_run ||
        !process_scan::has_configured_server_runtime_target(context.project_root, context.application_name)) {
      VELMORA_DELETE_CHECK_CANCEL();
    } else {
      // The server must be absent for two unbroken seconds, so a restart between two polls is not
      // missed. Absent at 0 s, seen again at 1 s and absent from 1.5 s on, the wait ends at 3.5 s
      // at the earliest.
      const rt::Deadline deadline = rt::Deadline::after(context.step_timeout);
      bool absent = false;
      rt::Clock::time_point absent_since{};
      for (;;) {
        VELMORA_DELETE_CHECK_CANCEL();
        const auto pid =
            TRY(process_scan::find_configured_server_process_id(context.project_root, context.application_name));
        if (pid) {
          absent = false;
        } else {
          if (!absent) absent_since = rt::Clock::now();
          absent = true;
          if (rt::Clock::now() - absent_since >= std::chrono::seconds(2)) {
            VELMORA_DELETE_CHECK_CANCEL();
            break;
          }
        }
        // Tested after the absence, so a server that has just been gone for two seconds passes
        // even if the time is up.
        if (deadline.passed()) return refuse("timed out while waiting for configured server process to exit");
        rt::Interrupt interrupt;
        interrupt.checkpoint = [] { return process::build_interruption_requested(); };
        (void)rt::sleep_until(rt::Deadline::after(context.poll_interval), interrupt);
      }
    }
  }
  // Covers every server of the project, not only the named application's. A dry run for a named
  // application skips it, as it skips the wait above.
  if (!(context.dry_run && named) && TRY(process_scan::has_live_project_server_activity(target))) {
    return refuse(
        "cannot delete the project while one of its servers is running; stop every server for this project "
        "and try again");
  }
  TRY(emit(progress_json, Progress{"preflight", "Counting project entries", true, {}, {}}));
  const auto [finished, count] = TRY(count_project_delete_entries(target, marker, progress_json));
  // An unfinished count means that a cancellation was seen; real errors have already returned
  // through TRY.
  if (!finished) return cancel();
  VELMORA_DELETE_CHECK_CANCEL();
  if (context.dry_run) {
    TRY(emit(progress_json, with_entries("completed", "Project deletion dry run completed", false, count, count)));
    return ProjectDeleteResult{
        true, false, false, true, stop_attempted, root, fmt::format("Dry run: would delete project {}", root)};
  }
  TRY(emit(progress_json, Progress{"preparing_commit", "Revalidating project deletion", true, {}, {}}));
  VELMORA_DELETE_CHECK_CANCEL();
  // Stopping the server and counting can take long, so the path is validated afresh and must still
  // lead to the same directory.
  const fs::path revalidated = TRY(validate_project_delete_target(context.project_root));
  if (revalidated != target) return refuse("project deletion target changed before commit; retry the operation");
  // The dry run has returned above, so it needs no confirmation.
  TRY(require_project_delete_confirmation(context, revalidated));
  VELMORA_DELETE_CHECK_CANCEL();
  TRY(emit(progress_json, Progress{"committing", "Committing project removal", true, {}, {}}));
  VELMORA_DELETE_CHECK_CANCEL();
#undef VELMORA_DELETE_CHECK_CANCEL
  const auto accelerator = build_accelerator::resolve_context(revalidated);
  // The commit. Once this succeeds the project no longer exists under its own path, and later
  // problems are reported inside the result.
  ProjectDeleteQuarantine quarantine = TRY(quarantine_project_for_delete(revalidated));
  remove_build_accelerator_locks(accelerator);
  return complete_committed_project_delete(marker, progress_json, target, root, stop_attempted, std::move(quarantine),
                                           count);
}

// The removal as one step, without server handling, marker, interruption or progress. A dry run
// validates the target and returns the step's description before any confirmation is asked for.
Result<ExecutedStep> delete_project_directory(const CommandContext& context, const fs::path& path) {
  const fs::path target = TRY(validate_project_delete_target(path));
  ExecutedStep step{fmt::format("delete project directory {}", paths::display(target)), "", "", 0};
  if (context.dry_run) return step;
  TRY(require_project_delete_confirmation(context, target));
  // Cannot be cancelled without a marker or interruption watch, so `finished` is true here. The
  // walk also opens every directory, so an unreadable one fails the step before the rename.
  const auto [finished, count] = TRY(count_project_delete_entries(target, std::nullopt, false, false));
  (void)finished;
  const auto accelerator = build_accelerator::resolve_context(target);
  ProjectDeleteQuarantine quarantine = TRY(quarantine_project_for_delete(target));
  remove_build_accelerator_locks(accelerator);
  const std::string shown = paths::display(quarantine.quarantine_path);
  std::optional<std::string> failure = verify_open_directory_entry_unix(
      quarantine.parent_dir.get(), quarantine.quarantine_name, quarantine.target_dir.get(),
      "project deletion quarantine changed before cleanup");
  if (!failure) {
    ProjectDeleteCleanupControl control(std::nullopt, count, false, false);
    const auto removed = remove_project_delete_directory_entry_unix_with_control(
        quarantine.parent_dir.get(), quarantine.quarantine_name, std::move(quarantine.target_dir), control, shown);
    // This control never asks to stop, so only an error needs handling.
    if (!removed) failure = removed.error();
  }
  // The step keeps status 0, because the project has left its path; the leftover quarantine is
  // named in the step's output text.
  if (failure) {
    step.stdout_text =
        fmt::format("Project was removed, but deletion quarantine cleanup is incomplete at {}: {}\n", shown, *failure);
  }
  return step;
}

}  // namespace velmora::commands
