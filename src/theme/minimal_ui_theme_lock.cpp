/*
 * Takes an exclusive flock on a file named after the project root, inside a private directory
 * reached by openat from "/". acquire_in works in a fixed order: bind the parent chain, create,
 * open and tighten the directory, record its identity, open and tighten the lock file, then wait
 * for the lock. Between these steps the revalidate methods compare the held descriptors with the
 * recorded identities and with what the names lead to now. The lock object owns the descriptors,
 * so release runs before a move assignment overwrites them and again at destruction.
 */
#include "theme/minimal_ui_theme_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "digest/sha256.hpp"
#include "paths/display.hpp"
#include "platform/temp_root.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;

constexpr int kLockAttempts = 300;
// The last failed attempt returns before its pause, so 300 attempts sleep at most 299 times, about
// 2.99 s.
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);
// O_NOFOLLOW refuses a symbolic link in the last component only, which is why the chain is opened
// one component at a time. O_CLOEXEC keeps the descriptors out of programs started by exec.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The format is parsed at run time, so the text passed in needs one placeholder for the path; a
// malformed one throws instead of failing to compile.
VelmoraError theme_refusal(std::string_view format, const fs::path& path) {
  return VelmoraError::message(fmt::format(fmt::runtime(format), paths::display(path)));
}

// The mode holds the file type and permission bits, so a chmod counts as a changed identity. The
// link count is left out because a directory's count can change as subdirectories come and go.
BoundEntryIdentity theme_identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_uid, st.st_gid, st.st_mode};
}

Result<struct stat> theme_fstat_io(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) return std::unexpected(VelmoraError::io_last());
  return st;
}

Result<platform::UniqueFd> open_directory_at(int parent, const char* name) {
  platform::UniqueFd fd(::openat(parent, name, kDirectoryOpenFlags));
  if (!fd) return std::unexpected(VelmoraError::io_last());
  return fd;
}

Status validate_real_directory(const fs::path& path, mode_t mode) {
  if (!S_ISDIR(mode)) return std::unexpected(theme_refusal("Minimal UI Theme path `{}` must be a real directory", path));
  return {};
}

// Kept apart from the permission test so that acquire_in can check the owner before it tightens
// the mode.
Status validate_lock_directory_owner(const fs::path& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        theme_refusal("Minimal UI Theme lock directory `{}` must be a current-user-owned real directory", path));
  }
  return {};
}

Status validate_lock_directory_metadata(const fs::path& path, const struct stat& st) {
  TRY(validate_lock_directory_owner(path, st));
  // The mask drops the file type, set-id and sticky bits: 040755 gives 0755 and is refused, 040700
  // gives 0700 and passes.
  if ((st.st_mode & 0777) != 0700) {
    return std::unexpected(theme_refusal("Minimal UI Theme lock directory `{}` must have private 0700 permissions", path));
  }
  return {};
}

Status validate_lock_file_metadata(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return std::unexpected(theme_refusal(
        "Minimal UI Theme lock file `{}` must be a current-user-owned regular file with one link", path));
  }
  if ((st.st_mode & 0777) != 0600) {
    return std::unexpected(theme_refusal("Minimal UI Theme lock file `{}` must have private 0600 permissions", path));
  }
  return {};
}

VelmoraError theme_changed_after_binding(const fs::path& path) {
  return theme_refusal("Minimal UI Theme lock path `{}` changed after its no-follow descriptor was bound", path);
}

// The named entry of a directory, not followed, must be the open entry.
Status require_named_entry(int directory, const std::string& name, const struct stat& held, const fs::path& path,
                           bool compare_links) {
  struct stat named {};
  // A name that can no longer be looked up is reported as a change, not as an I/O error.
  if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      theme_identity_of(named) != theme_identity_of(held) || (compare_links && named.st_nlink != held.st_nlink)) {
    return std::unexpected(theme_changed_after_binding(path));
  }
  return {};
}

// The lock directory's path with trailing separators dropped, so "a/locks/" names "locks".
fs::path without_trailing_separators(const fs::path& path) {
  // The size test keeps "/" from becoming empty; "a/locks//" becomes "a/locks".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

fs::path default_minimal_ui_theme_lock_directory() {
  return platform::temporary_directory() / fmt::format("velmora-minimal-ui-theme-locks-{}", ::geteuid());
}

Status UnixBoundLockDirectory::revalidate_chain() const {
  const auto changed = [](const Level& level) {
    return VelmoraError::message(fmt::format(
        "Minimal UI Theme path `{}` changed after its no-follow directory chain was bound", paths::display(level.path)));
  };
  // This pass catches a changed owner, group or mode. A directory that was renamed away would
  // still pass, since a descriptor stays with its inode; the second pass covers that.
  for (const auto& level : chain_) {
    const auto st = TRY(theme_fstat_io(level.descriptor.get()));
    TRY(validate_real_directory(level.path, st.st_mode));
    if (theme_identity_of(st) != level.identity) return std::unexpected(changed(level));
  }
  // The names must still lead to the same directories.
  platform::UniqueFd walked;
  for (const auto& level : chain_) {
    // Each name is opened relative to the directory just walked, and `walked` keeps that one open
    // until its child is. The absolute "/" ignores AT_FDCWD.
    auto next = TRY(open_directory_at(walked ? walked.get() : AT_FDCWD, level.name.empty() ? "/" : level.name.c_str()));
    const auto st = TRY(theme_fstat_io(next.get()));
    TRY(validate_real_directory(level.path, st.st_mode));
    if (theme_identity_of(st) != level.identity) return std::unexpected(changed(level));
    walked = std::move(next);
  }
  return {};
}

Status UnixBoundLockDirectory::revalidate() const {
  TRY(revalidate_chain());
  const auto st = TRY(theme_fstat_io(descriptor_.get()));
  TRY(validate_lock_directory_metadata(path_, st));
  if (theme_identity_of(st) != identity_) return std::unexpected(theme_changed_after_binding(path_));
  // The chain must not be empty here; acquire_in fills it before the first call.
  return require_named_entry(chain_.back().descriptor.get(), name_, st, path_, false);
}

Status UnixBoundLockDirectory::revalidate_lock_file(const std::string& name, int file_descriptor) const {
  TRY(revalidate());
  const auto path = path_ / name;
  const auto st = TRY(theme_fstat_io(file_descriptor));
  TRY(validate_lock_file_metadata(path, st));
  return require_named_entry(descriptor_.get(), name, st, path, true);
}

Result<MinimalUiThemeLock> MinimalUiThemeLock::acquire(const fs::path& project_root) {
  return acquire_in(project_root, default_minimal_ui_theme_lock_directory());
}

Result<MinimalUiThemeLock> MinimalUiThemeLock::acquire_in(const fs::path& project_root,
                                                          const fs::path& lock_directory) {
  const auto requested = without_trailing_separators(lock_directory);
  // A bare "locks" has no parent path, while "/" counts as its own parent and needs the second
  // test.
  if (!requested.has_parent_path() || requested == requested.root_path()) {
    return std::unexpected(theme_refusal("Minimal UI Theme lock directory `{}` has no parent", lock_directory));
  }
  const std::string name = requested.filename().native();
  if (name.empty() || name == "..") {
    return std::unexpected(theme_refusal("Minimal UI Theme lock directory `{}` has no final component", lock_directory));
  }
  // "." names the parent itself, not a directory of its own to create and lock in.
  if (name == ".") {
    return std::unexpected(
        theme_refusal("Minimal UI Theme lock directory `{}` has an unsupported final component", lock_directory));
  }
  std::error_code error;
  // Links in the parent are resolved here so that the no-follow walk can open each component; a
  // missing parent is an error. The final component stays unresolved, so a link in its place fails
  // at its own open.
  const auto parent = fs::canonical(requested.parent_path(), error);
  if (error) return std::unexpected(VelmoraError::io_errno(error.value()));

  MinimalUiThemeLock lock;
  auto& directory = lock.directory_;
  directory.path_ = parent / name;
  directory.name_ = name;

  // The chain from "/" to the canonical parent; the directories need not be private.
  {
    fs::path walked = "/";
    auto root = TRY(open_directory_at(AT_FDCWD, "/"));
    const auto st = TRY(theme_fstat_io(root.get()));
    TRY(validate_real_directory(walked, st.st_mode));
    directory.chain_.push_back({walked, {}, theme_identity_of(st), std::move(root)});
    // For the parent "/var/tmp" the chain becomes "/", "var", "tmp"; for "/" the loop adds
    // nothing.
    for (const auto& component : parent.relative_path()) {
      walked /= component;
      auto next = TRY(open_directory_at(directory.chain_.back().descriptor.get(), component.c_str()));
      const auto next_st = TRY(theme_fstat_io(next.get()));
      TRY(validate_real_directory(walked, next_st.st_mode));
      directory.chain_.push_back({walked, component.native(), theme_identity_of(next_st), std::move(next)});
    }
  }
  TRY(directory.revalidate_chain());

  const int parent_fd = directory.chain_.back().descriptor.get();
  // EEXIST may mean a directory, a file or a link; the open below accepts only a directory.
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(VelmoraError::io_last());
  }
  TRY(directory.revalidate_chain());

  directory.descriptor_ = TRY(open_directory_at(parent_fd, name.c_str()));
  const int directory_fd = directory.descriptor_.get();
  TRY(validate_lock_directory_owner(directory.path_, TRY(theme_fstat_io(directory_fd))));
  // An existing directory with wider permissions is tightened, never refused.
  if (::fchmod(directory_fd, 0700) != 0 || ::fsync(directory_fd) != 0) {
    return std::unexpected(VelmoraError::io_last());
  }
  const auto directory_st = TRY(theme_fstat_io(directory_fd));
  TRY(validate_lock_directory_metadata(directory.path_, directory_st));
  TRY(require_named_entry(parent_fd, name, directory_st, directory.path_, false));
  // Recorded after fchmod because the mode is part of the identity: taken earlier, a directory
  // tightened from 0755 would fail its own check.
  directory.identity_ = theme_identity_of(directory_st);
  TRY(directory.revalidate());

  // The digest gives a 69-character name without separators, whatever the path holds. It covers
  // the path's exact text, so "/p" and "/p/" would lead to two different locks.
  lock.file_name_ = digest::sha256_hex(project_root.native()) + ".lock";
  const auto file_path = lock.file_path();
  TRY(directory.revalidate());
  platform::UniqueFd file(
      ::openat(directory_fd, lock.file_name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(VelmoraError::io_last());
  {
    // Permissions are not tested yet, as a leftover file may still be tightened. Owner and link
    // count come first so that fchmod does not alter a file that is also linked elsewhere.
    const auto st = TRY(theme_fstat_io(file.get()));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
      return std::unexpected(theme_refusal(
          "Minimal UI Theme lock file `{}` must be a current-user-owned regular file with one link", file_path));
    }
  }
  // A leftover file with wider permissions is tightened and reused.
  if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) return std::unexpected(VelmoraError::io_last());
  const auto file_st = TRY(theme_fstat_io(file.get()));
  TRY(validate_lock_file_metadata(file_path, file_st));
  TRY(require_named_entry(directory_fd, lock.file_name_, file_st, file_path, true));
  TRY(directory.revalidate_lock_file(lock.file_name_, file.get()));

  // flock belongs to the open file description, so a second acquire in the same process also waits
  // here.
  for (int attempt = 1;; ++attempt) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    // An interrupted call uses up an attempt but retries without a pause.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(VelmoraError::io_last());
    // A file replaced during the wait ends the wait at once instead of after the remaining
    // attempts.
    TRY(directory.revalidate_lock_file(lock.file_name_, file.get()));
    if (attempt >= kLockAttempts) {
      return std::unexpected(theme_refusal("Minimal UI Theme is already being updated for `{}`", project_root));
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
  // Stored only once locked: on an earlier return the local descriptor closes itself and release
  // finds nothing to unlock.
  lock.file_ = std::move(file);
  // A lock on a file that was unlinked or replaced is never trusted; the lock releases itself.
  TRY(directory.revalidate_lock_file(lock.file_name_, lock.file_.get()));
  return lock;
}

MinimalUiThemeLock& MinimalUiThemeLock::operator=(MinimalUiThemeLock&& other) noexcept {
  if (this != &other) {
    // The old lock must go while its descriptor is still held; the self-assignment test keeps a
    // lock from releasing itself.
    release();
    directory_ = std::move(other.directory_);
    file_name_ = std::move(other.file_name_);
    file_ = std::move(other.file_);
  }
  return *this;
}

MinimalUiThemeLock::~MinimalUiThemeLock() { release(); }

void MinimalUiThemeLock::release() noexcept {
  if (!file_) return;
  (void)::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Status MinimalUiThemeLock::revalidate() const { return directory_.revalidate_lock_file(file_name_, file_.get()); }

}  // namespace velmora::theme::minimal
