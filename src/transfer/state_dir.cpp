/*
 * Opens a private state directory by descending from "/" through descriptors, and builds
 * inter-process locks on top of it. Taking a lock claims an in-process slot first and an flock on
 * a file in the directory second, both against one deadline, and then proves that the names still
 * lead to what was opened. The resulting lock value owns the slot, the lock file and the
 * directory, and gives them up in its destructor. Slots are shared between threads through a
 * process-wide registry. The timestamp functions at the end stand apart from the locking.
 */
#include "transfer/state_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "paths/paths.hpp"

namespace velmora::transfer {

using platform::UniqueFd;

namespace {

constexpr std::string_view kSymlinkMessage = "transfer state path contains a symlink or non-directory component";

VelmoraError refusal(std::string_view text) { return VelmoraError::message(std::string(text)); }

Status flush(int fd) {
  // A signal can interrupt fsync before it finishes, so EINTR is tried again; any other error is
  // returned.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return ok();
}

Result<struct stat> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// Opens `name` below `dir` as a directory, never following a final link.
int open_directory_at(int dir, const std::string& name) {
  // c_str() ends at the first NUL, so without this test a name such as "a\0b" would open "a".
  if (name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // O_NOFOLLOW applies only to the last component of a path. Passing one name per call is what
  // extends it to the whole path.
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<std::filesystem::path> resolve_state_dir(const std::optional<std::filesystem::path>& given) {
  // A given path is not checked here; open_private_state_directory refuses a relative one. An
  // empty HOME is not null, so USERPROFILE is not consulted, and the relative result is refused
  // there too.
  if (given) return *given;
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return refusal("failed to resolve HOME/USERPROFILE for transfer state directory");
  return std::filesystem::path(home) / ".velmora" / "transfer";
}

Status validate_unix_owner(uid_t owner, std::string_view label) {
  if (owner == ::geteuid()) return ok();
  return VelmoraError::message(std::string(label) + " is not owned by the current user");
}

VelmoraError transfer_state_path_error(int error_number) {
  // With O_NOFOLLOW and O_DIRECTORY, a link or a plain file in a directory's place is reported as
  // one of these two errors, so they share a message.
  if (error_number == ELOOP || error_number == ENOTDIR) return refusal(kSymlinkMessage);
  return IoError::from_errno(error_number);
}

Result<UniqueFd> open_private_state_directory(const std::filesystem::path& path, bool create) {
  const std::string text = path.native();
  if (!paths::is_absolute(text)) return refusal("transfer state path must be an absolute private directory");
  std::vector<std::string> names;
  for (const paths::Component& component : paths::components(text)) {
    switch (component.kind) {
      case paths::ComponentKind::root:
      case paths::ComponentKind::current:
        break;
      case paths::ComponentKind::parent:
        return refusal("transfer state path contains an unsupported component");
      case paths::ComponentKind::normal:
        names.emplace_back(component.bytes);
        break;
    }
  }
  // "/" and "/." leave no names. Going on would apply the owner and mode steps to the root
  // directory itself.
  if (names.empty()) return refusal("transfer state path must name a private directory");

  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return transfer_state_path_error(errno);
  for (const std::string& name : names) {
    // Each name is looked up in the directory already open, so renaming a component that was
    // passed earlier cannot divert the rest of the walk.
    UniqueFd next(open_directory_at(dir.get(), name));
    if (!next) {
      const int error = errno;
      if (!create || error != ENOENT) return transfer_state_path_error(error);
      // EEXIST means another process made the entry after the failed open. That is accepted, and
      // the second open decides whether it is a real directory.
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return transfer_state_path_error(errno);
      // The new entry lives in its parent, so the parent is what must be flushed, before the walk
      // moves below it.
      TRY(flush(dir.get()));
      next.reset(open_directory_at(dir.get(), name));
      if (!next) {
        if (errno == ELOOP || errno == ENOTDIR) return refusal(kSymlinkMessage);
        return IoError::last();
      }
    }
    // After the loop `dir` is the last named directory. Only that one has its owner and mode
    // checked; those above it may belong to other users.
    dir = std::move(next);
  }

  const struct stat st = TRY(status_of(dir.get()));
  if (!S_ISDIR(st.st_mode)) return refusal("transfer state path is not a directory");
  // Ownership comes before the mode change, so that a process running as root does not alter
  // another user's directory.
  TRY(validate_unix_owner(st.st_uid, "transfer state directory"));
  // Any mode other than 0700 is replaced, not only wider ones: 0755, 01700 and 0500 all become
  // 0700.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(dir.get(), 0700) != 0) return IoError::last();
    TRY(flush(dir.get()));
  }
  // The mode is read again because a file system can accept fchmod without applying it.
  if ((TRY(status_of(dir.get())).st_mode & 07777) != 0700) {
    return refusal("transfer state directory permissions are not private");
  }
  return dir;
}

Status ensure_state_dir(const std::filesystem::path& path) {
  TRY(open_private_state_directory(path, true));
  return ok();
}

// One (directory, lock name) slot of this process: `held` while a lock of this process owns it.
class InProcessSlot {
 public:
  // Waits until the slot is free, or fails once `deadline` has passed.
  bool claim(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(mutex_);
    // The predicate is tested before any waiting, so a free slot is claimed even when the deadline
    // has already passed.
    if (!free_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void give_back() noexcept {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    // One wake-up is enough, as only one waiter can take the slot. The mutex is already released,
    // so the woken thread need not wait for it.
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  // Read and written only under `mutex_`.
  bool held_ = false;
};

namespace {

using SlotKey = std::tuple<dev_t, ino_t, std::string>;

// The registry of slots: weak references, purged of dead entries at every lookup.
std::shared_ptr<InProcessSlot> slot_for(const SlotKey& key) {
  // The mutex covers the purge, the lookup and the insertion, so two threads asking for one key
  // cannot end up with different slots. Since the key holds device and inode, different spellings
  // of a path to one directory share a slot.
  static std::mutex registry_mutex;
  static std::map<SlotKey, std::weak_ptr<InProcessSlot>> registry;
  std::lock_guard guard(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = registry[key];
  // The last owner may let go between the purge and this line, because that needs no registry
  // mutex; the entry then gets a new slot.
  if (auto slot = entry.lock()) return slot;
  auto slot = std::make_shared<InProcessSlot>();
  entry = slot;
  return slot;
}

IoError timed_out(std::string_view lock_name) {
  return IoError::custom(IoKind::timed_out, "timed out waiting for " + std::string(lock_name));
}

// The exclusive flock, polled without blocking until it is granted or the deadline passes.
Status lock_file_until(int fd, std::string_view lock_name, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The first attempt precedes any look at the clock, so a wait of zero still takes a free lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ok();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return IoError::last();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return timed_out(lock_name);
    // The sleep never passes the deadline: with 20 ms left it is 20 ms rather than 50, and one
    // more attempt follows before the timeout is reported.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                                deadline - now));
  }
}

}  // namespace

TransferStateLock::TransferStateLock(std::shared_ptr<InProcessSlot> slot, UniqueFd lock_file, UniqueFd directory)
    : slot_(std::move(slot)), lock_file_(std::move(lock_file)), directory_(std::move(directory)) {}

TransferStateLock::TransferStateLock(TransferStateLock&& other) noexcept = default;

TransferStateLock& TransferStateLock::operator=(TransferStateLock&& other) noexcept {
  if (this != &other) {
    // The lock already held here must go first. Overwriting `slot_` without give_back would leave
    // `held_` set for whoever else shares that slot.
    release();
    slot_ = std::move(other.slot_);
    lock_file_ = std::move(other.lock_file_);
    directory_ = std::move(other.directory_);
  }
  return *this;
}

TransferStateLock::~TransferStateLock() { release(); }

void TransferStateLock::release() noexcept {
  // An flock belongs to the open file description, which a forked child may share, so closing this
  // descriptor alone might not end it.
  if (lock_file_) (void)::flock(lock_file_.get(), LOCK_UN);
  lock_file_.reset();
  directory_.reset();
  // The slot goes last, so the next thread of this process finds the file lock already dropped.
  // Clearing the pointer afterwards makes a second release do nothing.
  if (slot_) slot_->give_back();
  slot_.reset();
}

Status TransferStateLock::revalidate_state_directory_path(const std::filesystem::path& path) const {
  const UniqueFd reopened = TRY(open_private_state_directory(path, false));
  const struct stat now = TRY(status_of(reopened.get()));
  const struct stat locked = TRY(status_of(directory_.get()));
  // The open `directory_` descriptor keeps its inode in existence, so the number cannot have been
  // reused by a replacement directory.
  if (now.st_dev != locked.st_dev || now.st_ino != locked.st_ino) {
    return refusal("transfer state directory changed while locked");
  }
  return ok();
}

Result<TransferStateLock> acquire_transfer_state_lock(const std::filesystem::path& state_dir,
                                                      std::string_view lock_name, std::chrono::milliseconds wait) {
  // One deadline covers both waits: of 30 s, 12 s spent on the slot leave 18 s for the file.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  UniqueFd dir = TRY(open_private_state_directory(state_dir, true));
  const struct stat dir_status = TRY(status_of(dir.get()));
  std::shared_ptr<InProcessSlot> slot = slot_for({dir_status.st_dev, dir_status.st_ino, std::string(lock_name)});
  // No lock value exists yet, so a timeout here cannot give back a slot that another thread holds.
  if (!slot->claim(deadline)) return timed_out(lock_name);
  // From here the slot is ours: the lock value gives it back on every path.
  TransferStateLock lock(std::move(slot), UniqueFd(), std::move(dir));

  const std::string name(lock_name);
  if (name.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
  // O_NONBLOCK keeps the open from waiting on a special file before the regular-file test has run.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Opening without O_CREAT first tells whether the file was absent. There is no O_EXCL on the
  // second try, so a file made by another process in between is opened as well, at the cost of one
  // extra flush.
  UniqueFd file(::openat(lock.directory(), name.c_str(), kFlags));
  const bool created = !file && errno == ENOENT;
  if (created) file.reset(::openat(lock.directory(), name.c_str(), kFlags | O_CREAT, 0600));
  if (!file) return transfer_state_path_error(errno);
  struct stat st = TRY(status_of(file.get()));
  if (!S_ISREG(st.st_mode)) return refusal("transfer state lock is not a regular file");
  TRY(validate_unix_owner(st.st_uid, "transfer state lock"));
  // More than one link means the same inode is also reachable under another name.
  if (st.st_nlink != 1) return refusal("transfer state lock has an unsafe link count");
  if ((st.st_mode & 07777) != 0600) {
    if (::fchmod(file.get(), 0600) != 0) return IoError::last();
    if ((TRY(status_of(file.get())).st_mode & 07777) != 0600) {
      return refusal("transfer state lock permissions are not private");
    }
  }
  TRY(lock_file_until(file.get(), lock_name, deadline));
  lock.lock_file_ = std::move(file);

  struct stat named {};
  // The file may have been removed or replaced while this call waited for it. Another process
  // could then lock the new file at the same time, so the name must still lead to the inode locked
  // here.
  if (::fstatat(lock.directory(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return transfer_state_path_error(errno);
  }
  st = TRY(status_of(lock.lock_file_.get()));
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return refusal("transfer state lock changed while opening");
  // A new lock file is made durable; an existing one has nothing to flush.
  if (created) TRY(flush(lock.directory()));
  TRY(lock.revalidate_state_directory_path(state_dir));
  return lock;
}

std::uint64_t unix_timestamp_of(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past: 1.9 s gives 1, and half a second before the epoch gives -1,
  // which is returned as 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_timestamp_now() { return unix_timestamp_of(std::chrono::system_clock::now()); }

Result<std::string> rfc3339_timestamp_of(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  const std::time_t whole = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  // Negative seconds are accepted: -1 gives "1969-12-31T23:59:59Z". gmtime_r returns null when the
  // year does not fit its field.
  if (nanoseconds > 999'999'999 || ::gmtime_r(&whole, &utc) == nullptr || utc.tm_year + 1900 < 0 ||
      utc.tm_year + 1900 > 9999) {
    return refusal("failed to format session timestamp");
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanoseconds != 0) {
    // Padding to nine digits keeps the leading zeros: 1,500,000 ns becomes "001500000" and then
    // ".0015". The trimming loop stops because a non-zero value has a non-zero digit.
    std::string fraction = fmt::format("{:09}", nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

Result<std::string> current_rfc3339_timestamp() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return refusal("failed to format session timestamp");
  return rfc3339_timestamp_of(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

}  // namespace velmora::transfer
