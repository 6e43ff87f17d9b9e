#pragma once
// Per-user advisory locks of Lightweight IDE commands: one for a project, one per Studio profile.
//
// Lock files live in "velmora-lightweight-ide-locks-{euid}" of the temporary directory (a real
// directory of the effective user, mode 0700) as "{identity}.lock" (a single-linked regular file
// of the user, mode 0600). The lock is flock(2), so a second open of the same file excludes even
// within one process. Acquisition waits at most about two seconds (200 tries 10 ms apart). The
// order that avoids deadlock is the callers': the project lock first, then the profile locks in
// one acquire_profile_locks call. Lock files and the directory stay on disk.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::lightweight_ide {

class LightweightIdeLock {
 public:
  // Identity: 1 to 128 bytes of [a-z0-9-]; `kind` names the lock in messages ("project identity",
  // "profile"). Blocks the calling thread up to about two seconds.
  static Result<LightweightIdeLock> acquire_by_id(std::string_view identity, std::string_view kind);

  LightweightIdeLock(LightweightIdeLock&&) noexcept = default;
  LightweightIdeLock& operator=(LightweightIdeLock&&) noexcept;
  ~LightweightIdeLock();

  const std::filesystem::path& path() const noexcept { return path_; }
  int descriptor() const noexcept { return file_.get(); }

 private:
  LightweightIdeLock(std::filesystem::path path, platform::UniqueFd file);
  void release() noexcept;

  std::filesystem::path path_;
  platform::UniqueFd file_;
};

// The project lock's identity: "project-" and the project root id.
std::string project_lock_identity(const LightweightIdeContext& context);

// One lock per distinct profile, in ascending order of profile_config_id; on a failure none is held.
Result<std::vector<LightweightIdeLock>> acquire_profile_locks(std::vector<LightweightIdeContext> contexts);

// Every held lock file is still the file that was locked, and still private.
Status revalidate_held_locks(const LightweightIdeLock& project_lock,
                             const std::vector<LightweightIdeLock>& profile_locks);

Status validate_lock_directory(const std::filesystem::path& directory, mode_t mode);

Status validate_opened_lock_file(const std::filesystem::path& path, int descriptor, std::string_view kind);

// The lock directory of the effective user in the temporary directory.
std::filesystem::path lock_directory();

}  // namespace velmora::lightweight_ide
