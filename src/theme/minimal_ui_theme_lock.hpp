#pragma once
// The per-project Minimal UI Theme lock. Theme updates and Web Resources runs of one project take
// the same exclusive advisory lock, so at most one of them changes or rebuilds the project's web
// resources at a time across all of the user's processes.
//
// The lock file is "{sha256 of the project root path}.lock" in a private lock directory (0700,
// owned by the effective user, its name carrying the effective user id so that another user of a
// shared temporary directory cannot occupy it). The directory is reached through a chain of
// no-follow directory descriptors from "/" that is re-proven by descriptor and by a fresh walk at
// every step; the lock file is re-proven to be the file still linked under its name. Lock files
// are never removed; a leftover unlocked one is reused, and the kernel releases the lock of a
// process that died.
//
// Acquisition tries a non-blocking lock 300 times, 10 ms apart (about 3 s), then refuses with
// "Minimal UI Theme is already being updated for `{}`". All calls are synchronous system calls on
// the calling thread.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::theme::minimal {

// Device, inode, owner, group and mode of a bound directory or file.
struct BoundEntryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  bool operator==(const BoundEntryIdentity&) const = default;
};

// "velmora-minimal-ui-theme-locks-{euid}" in the process's temporary directory.
std::filesystem::path default_minimal_ui_theme_lock_directory();

// The open private lock directory with the descriptor chain from "/" to its parent.
class UnixBoundLockDirectory {
 public:
  const std::filesystem::path& path() const noexcept { return path_; }
  int descriptor() const noexcept { return descriptor_.get(); }

  // Proves the parent chain, the held directory (current-user-owned, exactly 0700, the recorded
  // identity) and that its name still leads to it.
  Status revalidate() const;
  // revalidate(), then proves the lock file descriptor (regular, one link, current-user-owned,
  // exactly 0600) and that `name` in the directory is still that file.
  Status revalidate_lock_file(const std::string& name, int file_descriptor) const;

 private:
  friend class MinimalUiThemeLock;
  struct Level {
    std::filesystem::path path;
    std::string name;  // empty for "/"
    BoundEntryIdentity identity;
    platform::UniqueFd descriptor;
  };
  UnixBoundLockDirectory() = default;
  Status revalidate_chain() const;

  std::filesystem::path path_;
  std::string name_;
  std::vector<Level> chain_;  // "/" first, the lock directory's parent last
  platform::UniqueFd descriptor_;
  BoundEntryIdentity identity_;
};

class MinimalUiThemeLock {
 public:
  // acquire_in with the default lock directory. The caller passes the canonical project root.
  static Result<MinimalUiThemeLock> acquire(const std::filesystem::path& project_root);
  static Result<MinimalUiThemeLock> acquire_in(const std::filesystem::path& project_root,
                                               const std::filesystem::path& lock_directory);

  MinimalUiThemeLock(MinimalUiThemeLock&&) noexcept = default;
  MinimalUiThemeLock& operator=(MinimalUiThemeLock&& other) noexcept;
  MinimalUiThemeLock(const MinimalUiThemeLock&) = delete;
  MinimalUiThemeLock& operator=(const MinimalUiThemeLock&) = delete;
  // Unlocks (an unlock error is ignored) and closes the file and directory descriptors.
  ~MinimalUiThemeLock();

  // The directory's and the lock file's proofs, as at acquisition.
  Status revalidate() const;

  const UnixBoundLockDirectory& directory() const noexcept { return directory_; }
  const std::string& file_name() const noexcept { return file_name_; }
  std::filesystem::path file_path() const { return directory_.path() / file_name_; }

 private:
  MinimalUiThemeLock() = default;
  void release() noexcept;

  UnixBoundLockDirectory directory_;
  std::string file_name_;
  platform::UniqueFd file_;
};

}  // namespace velmora::theme::minimal
