/*
 * Keeps the learning stores' directory, lock files and snapshots private to one user, for writers
 * and readers. A writer passes its step to run_locked_update, which prepares the directory, takes
 * a lock beside the store and checks the lock file before and after the step. A reader takes no
 * lock; it holds the directory open and compares metadata around the read to prove the snapshot
 * whole. State of the wrong type, owner or mode is refused, and only create_private_directory
 * alters the mode of something that already exists.
 */
#include "build_memory_tuning/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "build_memory_tuning/canonical_paths.hpp"
#include "confined_fs/target.hpp"
#include "paths/paths.hpp"
#include "platform/read_file.hpp"
#include "rt/file_lock.hpp"

namespace velmora::build_memory_tuning {

namespace {

namespace fs = std::filesystem;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }
// The system text is appended directly, so `what` must bring its own trailing colon and space.
VelmoraError fail_with(std::string_view what, int error_number) {
  return VelmoraError::message(std::string(what) + IoError::from_errno(error_number).text());
}
VelmoraError system_error(int error_number) { return VelmoraError::message(IoError::from_errno(error_number).text()); }

// The 07777 mask includes the setuid, setgid and sticky bits, so 04600 is refused as well as 0644.
// Exactly one link means the lock file has no second name and has not been unlinked.
bool private_lock_shape(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid();
}

// A published snapshot: a regular file the effective user owns with mode 0600, at most one
// link (none once a writer replaced it while it is open) and within the store bound.
bool readable_snapshot_shape(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_nlink <= 1 && st.st_uid == ::geteuid() &&
         static_cast<std::uint64_t>(st.st_size) <= kStoreByteBound;
}

// Comparing the whole st_mode tests the file type and all permission bits in one step.
bool private_parent_shape(const struct stat& st) { return st.st_mode == (S_IFDIR | 0700) && st.st_uid == ::geteuid(); }

struct Split {
  fs::path parent;
  std::string name;
};

// An empty result has two causes, and `has_parent` tells the caller which: false for no parent,
// true for a parent without a usable file name.
std::optional<Split> split_store_path(const fs::path& store_path, bool& has_parent) {
  const auto parent = paths::parent(store_path.native());
  has_parent = parent && !parent->empty();
  if (!has_parent) return std::nullopt;
  const auto name = paths::file_name(store_path.native());
  if (!name) return std::nullopt;
  return Split{fs::path(*parent), std::string(*name)};
}

// A lock held elsewhere fails at once as EWOULDBLOCK, or after the wait limit as timed out.
Status take_lock(int fd, TuningLockWait wait) {
  if (wait.wait) return rt::lock_exclusive_within(fd, wait.limit);
  // A false result means another holder has the lock and becomes EWOULDBLOCK below; a real locking
  // error is passed on by TRY.
  if (TRY(rt::try_lock_exclusive(fd))) return ok();
  return IoError::from_errno(EWOULDBLOCK);
}

}  // namespace

Result<fs::path> create_private_directory(const fs::path& path) {
  // A relative path would depend on the current directory, and processes started in different
  // places would use different stores.
  if (!paths::is_absolute(path.native())) return fail("build-memory state directory must be absolute");
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail_with("cannot create build-memory state directory: ", ec.value());
  struct stat st {};
  // Creating directories succeeds when the path is a link to an existing directory, so lstat is
  // needed to see and refuse the link itself.
  if (::lstat(path.c_str(), &st) != 0) return fail_with("cannot inspect build-memory state directory: ", errno);
  if (!S_ISDIR(st.st_mode)) return fail("build-memory state parent is not a real directory");
  // Ownership is checked before chmod, so another user's directory is reported and not altered.
  if (st.st_uid != ::geteuid()) return fail("build-memory state directory is not owned by the effective user");
  if (::chmod(path.c_str(), 0700) != 0) return fail_with("cannot secure build-memory state directory: ", errno);
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail_with("cannot canonicalize build-memory state directory: ", ec.value());
  // The canonical path is what callers go on to use, so the mode and owner are confirmed on it and
  // not just on the path as given.
  TRY(validate_private_directory(canonical));
  return canonical;
}

Status validate_private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_with("cannot inspect build-memory state directory: ", errno);
  if (!S_ISDIR(st.st_mode)) return fail("build-memory state directory must remain a real directory");
  if ((st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return fail("build-memory state directory must remain current-user-owned with mode 0700");
  }
  return ok();
}

Result<platform::UniqueFd> open_tuning_lock_file(const fs::path& directory, const fs::path& lock_path) {
  TRY(validate_private_directory(directory));
  // The mode applies only when the file is created. An existing lock file with another mode is
  // left as it is and refused by the validation that follows.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_with("cannot open build-memory tuning lock: ", errno);
  platform::UniqueFd lock(fd);
  TRY(validate_tuning_lock_file(directory, lock_path, lock.get()));
  return lock;
}

Status validate_tuning_lock_file(const fs::path& directory, const fs::path& lock_path, int lock_fd) {
  TRY(validate_private_directory(directory));
  struct stat by_path {};
  // The path and the descriptor are examined separately. If the lock file were replaced, a later
  // process would lock a different inode and both could update the store at once; comparing device
  // and inode exposes that.
  if (::lstat(lock_path.c_str(), &by_path) != 0) return fail_with("cannot inspect build-memory tuning lock: ", errno);
  struct stat by_fd {};
  if (::fstat(lock_fd, &by_fd) != 0) return fail_with("cannot inspect bound build-memory tuning lock: ", errno);
  if (!S_ISREG(by_path.st_mode) || !S_ISREG(by_fd.st_mode)) {
    return fail("build-memory tuning lock is not a regular non-symlink file");
  }
  if (!private_lock_shape(by_path) || !private_lock_shape(by_fd) || by_path.st_dev != by_fd.st_dev ||
      by_path.st_ino != by_fd.st_ino) {
    return fail("build-memory tuning lock identity, owner, link count, or mode is unsafe");
  }
  return ok();
}

Status run_locked_update(const fs::path& store_path, std::string_view label, TuningLockWait wait,
                         const std::function<Status(const PrivateStorePaths&)>& step) {
  bool has_parent = false;
  const std::optional<Split> split = split_store_path(store_path, has_parent);
  // Must come before the test of `split`, which is also empty when there is no parent.
  if (!has_parent) return fail(std::string(label) + " path has no parent");
  if (!split) return fail(std::string(label) + " path has no file name");

  const fs::path directory = TRY(create_private_directory(split->parent));
  const PrivateStorePaths paths{directory, directory / split->name};
  // The lock is a separate file because a store replaced by rename gets a new inode, and a lock on
  // the old one would no longer exclude anybody. For "a.json" it is "a.json.lock".
  const fs::path lock_path = fs::path(paths.store.native() + ".lock");
  platform::UniqueFd lock = TRY(open_tuning_lock_file(directory, lock_path));

  const Status locked = take_lock(lock.get(), wait);
  if (!locked) return fail("cannot lock " + std::string(label) + ": " + system_error_text(locked.error()));
  // Repeated because the lock file may have been replaced while this call waited for the lock.
  TRY(validate_tuning_lock_file(directory, lock_path, lock.get()));

  // The result is held instead of returned at once, so that the last validation and the unlock
  // also run when the step fails.
  const Status result = step(paths);
  const Status still_valid = validate_tuning_lock_file(directory, lock_path, lock.get());
  const Status unlocked = rt::unlock_file(lock.get());
  lock.reset();
  if (!result) return result;
  // A failure from here on does not undo the step: the store may already hold the new contents
  // although the update reports an error.
  if (!still_valid) return still_valid;
  if (!unlocked) return fail("cannot unlock " + std::string(label) + ": " + system_error_text(unlocked.error()));
  return ok();
}

Result<std::optional<std::string>> read_published_tuning_snapshot_with_hook(const fs::path& store_path,
                                                                            const std::function<void()>& after_read) {
  constexpr std::string_view kParentLabel = "build-memory tuning parent";
  const auto parent_text = paths::parent(store_path.native());
  if (!parent_text || parent_text->empty()) return fail("build-memory tuning store has no parent");
  const fs::path parent(*parent_text);
  struct stat parent_stat {};
  if (::lstat(parent.c_str(), &parent_stat) != 0) {
    // A missing parent means nothing has been learned yet, so it reads as absent. Other errors
    // fail, which keeps an unreadable store from passing as an empty one.
    if (errno == ENOENT) return std::optional<std::string>{};
    return system_error(errno);
  }
  const fs::path canonical = TRY(canonical_directory(parent, kParentLabel));
  const auto name = paths::file_name(store_path.native());
  if (!name) return fail("build-memory tuning store has no file name");

  // The directory stays open for the whole read, so the file is looked up in the directory that
  // was checked, even if the path is later pointed elsewhere.
  auto directory = confined_fs::open_absolute_directory_nofollow(canonical, kParentLabel);
  if (!directory) return fail(directory.error().text());
  struct stat directory_stat {};
  if (::fstat(directory->get(), &directory_stat) != 0) return system_error(errno);
  if (!private_parent_shape(directory_stat))
    return fail("build-memory tuning parent must be private and current-user-owned");

  // Resolves the original parent path afresh and requires the same canonical path, private shape,
  // device and inode as at the start. A directory recreated under the same name has the same path
  // but not the same identity, hence both comparisons.
  const auto recheck_parent = [&]() -> Status {
    const fs::path again = TRY(canonical_directory(parent, kParentLabel));
    if (again != canonical) return fail("build-memory tuning parent alias changed while read");
    auto reopened = confined_fs::open_absolute_directory_nofollow(again, kParentLabel);
    if (!reopened) return fail(reopened.error().text());
    struct stat st {};
    if (::fstat(reopened->get(), &st) != 0) return system_error(errno);
    if (!private_parent_shape(st) || st.st_dev != directory_stat.st_dev || st.st_ino != directory_stat.st_ino) {
      return fail("build-memory tuning parent changed while its published snapshot was read");
    }
    return ok();
  };

  // O_NONBLOCK keeps a FIFO under the store's name from stalling the open; the shape check below
  // then refuses it.
  const int fd = ::openat(directory->get(), std::string(*name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // Absence is believed only if the parent is still the same directory; otherwise the file may
      // be missing just because the directory was swapped.
      TRY(recheck_parent());
      return std::optional<std::string>{};
    }
    return fail_with("cannot open published build-memory tuning snapshot: ", errno);
  }
  const platform::UniqueFd file(fd);
  struct stat before {};
  if (::fstat(fd, &before) != 0) return system_error(errno);
  // A link count of zero is allowed here: a writer may have renamed a new store over this one
  // after the open, and the descriptor still reads the complete older snapshot.
  if (!readable_snapshot_shape(before)) return fail("published build-memory tuning snapshot is unsafe or oversized");
  auto bytes = platform::read_descriptor_bytes(fd, kStoreByteBound);
  if (!bytes) return fail("cannot read published build-memory tuning snapshot: " + system_error_text(bytes.error()));
  if (after_read) after_read();
  struct stat after {};
  if (::fstat(fd, &after) != 0) return system_error(errno);
  // The byte count must equal the final size, which catches a short read, and size and
  // modification time must match the first fstat, which catches a write in place. The link count
  // is not compared between the two, since a replacement during the read is legitimate.
  if (!readable_snapshot_shape(after) || bytes->size() > kStoreByteBound ||
      bytes->size() != static_cast<std::uint64_t>(after.st_size) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return fail("published build-memory tuning snapshot changed in place while read");
  }
  TRY(recheck_parent());
  return std::optional<std::string>{std::move(*bytes)};
}

Result<std::uint64_t> now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the conversion, because a negative count cast to unsigned would become a huge
  // time, and half a millisecond before the epoch would truncate to 0 and look valid.
  if (since_epoch.count() < 0) return fail("system clock predates Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace velmora::build_memory_tuning
