#pragma once
// The per-JAR writer lock: an exclusive advisory lock on a sibling file beside a runtime JAR
// ("{jar}.velmora-fast-server-mode.lock", and the earlier release's "….pellbrook-…" name),
// reached through no-follow descriptors from "/" with the parent's and the file's identity
// checked around every step. Readers never take it.
//
// Contention is not waited out: the lock is tried without blocking and retried for about 2 s,
// then the acquisition fails with "{label} `{path}` is held by another process; gave up after 2 s". Released when the record is destroyed; the lock file itself is never removed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::jar {

Result<std::filesystem::path> fast_server_mode_sibling_path(const std::filesystem::path& jar, std::string_view suffix);
Result<std::filesystem::path> legacy_fast_server_mode_sibling_path(const std::filesystem::path& jar,
                                                                   std::string_view suffix);

class FastServerModeLock {
 public:
  FastServerModeLock(FastServerModeLock&&) noexcept = default;
  FastServerModeLock& operator=(FastServerModeLock&&) noexcept = default;

  // Proves that the parent directory and the lock file are still the ones that were locked.
  Status revalidate() const;
  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::string& label() const { return label_; }

 private:
  friend Result<FastServerModeLock> acquire_fast_server_mode_lock(const std::filesystem::path&, std::string_view,
                                                                  std::chrono::milliseconds);
  FastServerModeLock() = default;
  std::filesystem::path parent_;
  std::string file_name_;
  std::filesystem::path lock_path_;
  std::string label_;
  dev_t parent_device_ = 0;
  ino_t parent_inode_ = 0;
  platform::UniqueFd parent_fd_;  // declared first of the two: closed after the lock
  platform::UniqueFd lock_fd_;
};

Result<FastServerModeLock> acquire_fast_server_mode_lock(const std::filesystem::path& lock_path,
                                                         std::string_view label,
                                                         std::chrono::milliseconds wait = std::chrono::seconds(2));

// ENOTDIR and ELOOP name a link or non-directory component; other errors are Io.
VelmoraError fast_server_mode_lock_path_error(const std::filesystem::path& lock_path, std::string_view label,
                                              int error_number);

Status ensure_fast_server_mode_lock_parent_identity(const std::filesystem::path& parent, dev_t device, ino_t inode,
                                                    int parent_fd, std::string_view label);
Status validate_fast_server_mode_lock_file_identity(int lock_fd, int parent_fd, std::string_view file_name,
                                                    const std::filesystem::path& lock_path, std::string_view label);

}  // namespace velmora::jar
