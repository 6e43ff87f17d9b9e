/*
 * Takes and re-proves an exclusive flock on a private file, which keeps two updates of one project
 * apart. acquire opens the file through a confined parent directory, checks its metadata, locks it
 * without waiting and moves both descriptors into the ProjectLock. revalidate later compares those
 * held descriptors with what the same paths lead to now, so the directory descriptor has to live
 * as long as the lock.
 */
#include "fast_server_mode_project/project_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fast_server_mode_project/state_directory.hpp"
#include "paths/display.hpp"
#include "platform/file_status.hpp"
#include "platform/fs.hpp"

namespace velmora::fast_server_mode_project {

namespace fs = std::filesystem;

// The body runs before the members are destroyed, so the descriptor is still open here. The test
// skips an object that holds none.
ProjectLock::~ProjectLock() {
  if (lock_) (void)::flock(lock_.get(), LOCK_UN);
}

// The mask takes in the setuid, setgid and sticky bits, so 01600 fails just as 0644 does. The link
// count rejects a second name for the file, and also a held file that has been deleted, whose
// count is 0.
Status validate_private_lock_metadata(const struct stat& st, const fs::path& lock_path) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode lock must be a current-user-owned regular file with one link and mode 0600: `{}`",
                    paths::display(lock_path)));
  }
  return ok();
}

Result<ProjectLock> ProjectLock::acquire(const ProjectContext& context) {
  TRY(create_private_state_directory(context.state_directory));
  auto target = TRY(open_confined_target(context.state_directory, context.lock_path));
  const std::string kernel = TRY(platform::kernel_name(target.name));
  // O_EXCL tells a new file from an existing one. Only a new file has its mode set below; an
  // existing one with other permissions is refused and not repaired.
  int fd = ::openat(target.parent.get(), kernel.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::openat(target.parent.get(), kernel.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fast_mode_path_error(context.lock_path, errno);
  UniqueFd lock(fd);
  // The umask can take bits away from the mode given to openat: with 0277, 0600 would become 0400
  // and fail the check that follows.
  if (created && ::fchmod(lock.get(), 0600) != 0) return IoError::from_errno(errno);
  TRY(validate_private_lock_metadata(TRY(platform::fstat_fd(lock.get())), context.lock_path));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return VelmoraError::message(fmt::format("another Fast Server Mode project update is already active for `{}`: {}",
                                             paths::display(context.project_root), IoError::from_errno(errno).text()));
  }
  ProjectLock held;
  held.state_directory_ = context.state_directory;
  held.lock_path_ = context.lock_path;
  held.name_ = std::move(target.name);
  held.lock_ = std::move(lock);
  held.directory_ = std::move(target.parent);
  // The name could have been pointed at another file between opening and locking, and a lock on
  // the old file would no longer exclude a run that opens the new one.
  TRY(held.revalidate());
  return held;
}

Status ProjectLock::revalidate() const {
  const auto fresh = TRY(open_confined_target(state_directory_, lock_path_));
  const auto held_dir = TRY(platform::fstat_fd(directory_.get()));
  const auto fresh_dir = TRY(platform::fstat_fd(fresh.parent.get()));
  if (fresh.name != name_ || held_dir.st_dev != fresh_dir.st_dev || held_dir.st_ino != fresh_dir.st_ino) {
    return VelmoraError::message(fmt::format("Fast Server Mode lock directory changed while the lock was held: `{}`",
                                             paths::display(state_directory_)));
  }
  const std::string kernel = TRY(platform::kernel_name(name_));
  // Closing this second descriptor does not drop the lock, because flock belongs to the open file
  // description and not to the file, as fcntl locks do.
  UniqueFd reopened(::openat(directory_.get(), kernel.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!reopened) return fast_mode_path_error(lock_path_, errno);
  const auto held = TRY(platform::fstat_fd(lock_.get()));
  const auto now = TRY(platform::fstat_fd(reopened.get()));
  TRY(validate_private_lock_metadata(held, lock_path_));
  TRY(validate_private_lock_metadata(now, lock_path_));
  // Catches a lock file renamed away with a new one put in its place: both can pass the metadata
  // check, but their inodes differ.
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
    return VelmoraError::message(fmt::format(
        "Fast Server Mode lock entry changed or is not a unique regular file: `{}`", paths::display(lock_path_)));
  }
  return ok();
}

}  // namespace velmora::fast_server_mode_project
