#include "jar/jar_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "text/text.hpp"

namespace velmora::jar {

namespace {

Result<std::filesystem::path> sibling(const std::filesystem::path& jar, std::string_view family,
                                      std::string_view suffix, std::string_view kind) {
  const std::string name = jar.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) {
    return VelmoraError::message(fmt::format("cannot derive {}Fast Server Mode {} path for `{}`", kind, suffix,
                                             jar.string()));
  }
  return jar.parent_path() / fmt::format("{}.{}-fast-server-mode.{}", name, family, suffix);
}

VelmoraError link_component(std::string_view label, const std::filesystem::path& path) {
  return VelmoraError::message(
      fmt::format("{} path contains a symlink or non-directory component: `{}`", label, path.string()));
}

bool normalized_absolute(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  bool first = true;
  for (const auto& component : path) {
    if (first) {
      first = false;
      continue;
    }
    if (component == "." || component == ".." || component.empty()) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> fast_server_mode_sibling_path(const std::filesystem::path& jar, std::string_view suffix) {
  return sibling(jar, "velmora", suffix, "");
}

Result<std::filesystem::path> legacy_fast_server_mode_sibling_path(const std::filesystem::path& jar,
                                                                   std::string_view suffix) {
  return sibling(jar, "pellbrook", suffix, "legacy ");
}

VelmoraError fast_server_mode_lock_path_error(const std::filesystem::path& lock_path, std::string_view label,
                                              int error_number) {
  if (error_number == ENOTDIR || error_number == ELOOP) return link_component(label, lock_path);
  return VelmoraError::io_errno(error_number);
}

Status ensure_fast_server_mode_lock_parent_identity(const std::filesystem::path& parent, dev_t device, ino_t inode,
                                                    int parent_fd, std::string_view label) {
  struct stat by_path{};
  if (::lstat(parent.c_str(), &by_path) != 0) return VelmoraError::io_last();
  struct stat by_fd{};
  if (::fstat(parent_fd, &by_fd) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(by_path.st_mode) || by_path.st_dev != device || by_path.st_ino != inode || by_fd.st_dev != device ||
      by_fd.st_ino != inode) {
    return VelmoraError::message(fmt::format("{} parent `{}` changed while it was bound", label, parent.string()));
  }
  return ok();
}

Status validate_fast_server_mode_lock_file_identity(int lock_fd, int parent_fd, std::string_view file_name,
                                                    const std::filesystem::path& lock_path, std::string_view label) {
  struct stat open_stat{};
  if (::fstat(lock_fd, &open_stat) != 0) return VelmoraError::io_last();
  if (!S_ISREG(open_stat.st_mode) || open_stat.st_nlink != 1 || open_stat.st_uid != ::geteuid()) {
    return VelmoraError::message(fmt::format("{} `{}` must be a current-user-owned, single-linked regular file", label,
                                             lock_path.string()));
  }
  struct stat named{};
  if (::fstatat(parent_fd, std::string(file_name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOTDIR || errno == ELOOP) return link_component(label, lock_path);
    return VelmoraError::io_last();
  }
  if (!S_ISREG(named.st_mode) || named.st_dev != open_stat.st_dev || named.st_ino != open_stat.st_ino) {
    return VelmoraError::message(fmt::format("{} `{}` was substituted while it was opened; the substitute was preserved",
                                             label, lock_path.string()));
  }
  return ok();
}

Status FastServerModeLock::revalidate() const {
  TRY(ensure_fast_server_mode_lock_parent_identity(parent_, parent_device_, parent_inode_, parent_fd_.get(), label_));
  return validate_fast_server_mode_lock_file_identity(lock_fd_.get(), parent_fd_.get(), file_name_, lock_path_, label_);
}

Result<FastServerModeLock> acquire_fast_server_mode_lock(const std::filesystem::path& lock_path,
                                                         std::string_view label, std::chrono::milliseconds wait) {
  const std::filesystem::path parent = lock_path.parent_path();
  if (parent.empty()) {
    return VelmoraError::message(
        fmt::format("cannot acquire {} `{}` without a parent directory", label, lock_path.string()));
  }
  if (!lock_path.has_filename()) {
    return VelmoraError::message(fmt::format("cannot acquire {} `{}` without a file name", label, lock_path.string()));
  }
  // macOS binds /tmp, /var and /etc through /private; those are the real directories here, so
  // the parent stays as given.
  struct stat parent_stat{};
  if (::lstat(parent.c_str(), &parent_stat) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(parent_stat.st_mode)) {
    return VelmoraError::message(fmt::format("{} parent `{}` must be a real directory", label, parent.string()));
  }
  if (!normalized_absolute(parent)) {
    return VelmoraError::message(
        fmt::format("{} directory must be a normalized absolute path: `{}`", label, parent.string()));
  }
  platform::UniqueFd directory(::open("/", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
  if (!directory) return VelmoraError::io_last();
  bool first = true;
  for (const auto& component : parent) {
    if (first) {
      first = false;
      continue;
    }
    platform::UniqueFd next(
        ::openat(directory.get(), component.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
    if (!next) {
      if (errno == ENOTDIR || errno == ELOOP) return link_component(label, parent);
      return VelmoraError::io_last();
    }
    directory = std::move(next);
  }
  TRY(ensure_fast_server_mode_lock_parent_identity(parent, parent_stat.st_dev, parent_stat.st_ino, directory.get(),
                                                   label));
  const std::string file_name = lock_path.filename().string();
  platform::UniqueFd lock(
      ::openat(directory.get(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return fast_server_mode_lock_path_error(lock_path, label, errno);
  TRY(validate_fast_server_mode_lock_file_identity(lock.get(), directory.get(), file_name, lock_path, label));
  TRY(ensure_fast_server_mode_lock_parent_identity(parent, parent_stat.st_dev, parent_stat.st_ino, directory.get(),
                                                   label));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return VelmoraError::io_last();
    if (std::chrono::steady_clock::now() >= deadline) {
      return VelmoraError::message(fmt::format("{} `{}` is held by another process; gave up after {:g} s", label,
                                               lock_path.string(), static_cast<double>(wait.count()) / 1000.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto recheck = [&]() -> Status {
    TRY(validate_fast_server_mode_lock_file_identity(lock.get(), directory.get(), file_name, lock_path, label));
    return ensure_fast_server_mode_lock_parent_identity(parent, parent_stat.st_dev, parent_stat.st_ino,
                                                        directory.get(), label);
  }();
  if (!recheck) {
    ::flock(lock.get(), LOCK_UN);
    return recheck.error();
  }
  FastServerModeLock held;
  held.parent_ = parent;
  held.file_name_ = file_name;
  held.lock_path_ = lock_path;
  held.label_ = std::string(label);
  held.parent_device_ = parent_stat.st_dev;
  held.parent_inode_ = parent_stat.st_ino;
  held.parent_fd_ = std::move(directory);
  held.lock_fd_ = std::move(lock);
  return held;
}

}  // namespace velmora::jar
