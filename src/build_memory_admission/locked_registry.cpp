/*
 * Gives one holder exclusive use of the registry through two locks, taken in a fixed order: the
 * process-local mutex, then an flock on the lock file. Both ways to begin end in the same load,
 * which validates the lock file and decodes the registry. Callers edit the decoded state, write it
 * if it should persist, and finish; edits that are not written are lost.
 */
#include "build_memory_admission/locked_registry.hpp"

#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>

#include "build_memory_admission/validation.hpp"
#include "rt/wait.hpp"

namespace velmora::build_memory_admission {

namespace {

enum class Form { non_waiting, waiting };

VelmoraError poisoned(Form form) {
  return VelmoraError::message(form == Form::waiting
                                   ? "build-memory admission process-local lock is poisoned; refusing mutation"
                                   : "build-memory admission process-local lock is poisoned; refusing admission");
}

VelmoraError timed_out(const AdmissionStore& store, std::string_view what) {
  return IoError::custom(IoKind::timed_out,
                         fmt::format("timed out after {} ms waiting for {}", store.lock_wait_bound.count(), what));
}

// flock(LOCK_EX | LOCK_NB): true when taken, false when held elsewhere.
Result<bool> try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A signal interrupted the call, which says nothing about who holds the lock, so it is tried
    // again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return IoError::last();
  }
}

}  // namespace

struct LockedRegistry::ProcessLocalHold {
  std::shared_ptr<ProcessLocalLock> lock;
  // A higher count at destruction means an exception is unwinding through this hold. With 0 at
  // construction and 1 at destruction the lock is poisoned; with 1 and 1 the exception was already
  // in flight and it is not. Errors returned as a Result never poison.
  int uncaught = std::uncaught_exceptions();

  explicit ProcessLocalHold(std::shared_ptr<ProcessLocalLock> held) : lock(std::move(held)) {}
  ~ProcessLocalHold() {
    if (std::uncaught_exceptions() > uncaught) lock->poisoned = true;
    lock->mutex.unlock();
  }
};

LockedRegistry::LockedRegistry(const AdmissionStore& store, std::unique_ptr<ProcessLocalHold> hold,
                               platform::UniqueFd fd)
    : store_(&store), hold_(std::move(hold)), fd_(std::move(fd)) {}

// The move leaves the source with a null hold, so destroying the source does not unlock the mutex
// a second time.
LockedRegistry::LockedRegistry(LockedRegistry&& other) noexcept
    : store_(other.store_),
      hold_(std::move(other.hold_)),
      fd_(std::move(other.fd_)),
      bytes_(std::move(other.bytes_)),
      state_(std::move(other.state_)) {}

LockedRegistry::~LockedRegistry() { release(); }

void LockedRegistry::release() noexcept {
  // The file lock goes first, in reverse order of taking, so the next thread to get the mutex does
  // not run into this holder's flock. A second call finds both members empty, which lets the
  // destructor follow a finish.
  if (fd_) {
    (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
  hold_.reset();
}

Result<std::optional<LockedRegistry>> LockedRegistry::try_begin(const AdmissionStore& store) {
  if (!store.process_lock->mutex.try_lock()) return std::optional<LockedRegistry>();
  // The hold adopts a mutex that is already locked. From here on each return unlocks it, including
  // the poisoned and the busy one.
  auto hold = std::make_unique<ProcessLocalHold>(store.process_lock);
  if (hold->lock->poisoned) return poisoned(Form::non_waiting);
  platform::UniqueFd fd = TRY(open_admission_lock_file(store.directory, store.lock_path));
  if (!TRY(try_flock(fd.get()))) return std::optional<LockedRegistry>();
  LockedRegistry locked(store, std::move(hold), std::move(fd));
  TRY(locked.load());
  return std::optional<LockedRegistry>(std::move(locked));
}

Result<LockedRegistry> LockedRegistry::begin_waiting(const AdmissionStore& store) {
  // One deadline covers both waits: with a bound of 1000 ms, 700 ms spent on the mutex leaves 300
  // ms for the file lock.
  const auto deadline = rt::Deadline::after(store.lock_wait_bound);
  if (!store.process_lock->mutex.try_lock_until(deadline.instant())) {
    return timed_out(store,
                     fmt::format("the build-memory admission process-local lock of `{}`", store.directory.string()));
  }
  auto hold = std::make_unique<ProcessLocalHold>(store.process_lock);
  if (hold->lock->poisoned) return poisoned(Form::waiting);
  platform::UniqueFd fd = TRY(open_admission_lock_file(store.directory, store.lock_path));
  while (!TRY(try_flock(fd.get()))) {
    // Tested only after a failed try, so the file lock is tried at least once even if the mutex
    // used up the time. The sleep is cut to the deadline, which allows a last try when it arrives.
    if (deadline.passed()) {
      return timed_out(store, fmt::format("build-memory admission lock `{}`", store.lock_path.string()));
    }
    (void)rt::sleep_until(rt::Deadline::after(kLockPollInterval).earliest(deadline), rt::Interrupt::none());
  }
  // Constructed before loading, so a failed load releases both locks through the destructor.
  LockedRegistry locked(store, std::move(hold), std::move(fd));
  TRY(locked.load());
  return locked;
}

Status LockedRegistry::load() {
  // Must precede the cleanup below, which may delete temporaries only because the registry's own
  // lock is held.
  TRY(validate_admission_lock_file(store_->directory, store_->lock_path, fd_.get()));
  // A writer killed mid-replacement leaves its temporary behind; with both locks held no writer
  // is in flight, so those of gone writers are ours to remove.
  (void)remove_dead_writer_temporaries(store_->directory);
  return reread();
}

Status LockedRegistry::reread() {
  // Replaces unsaved edits. If decoding fails, the bytes are already new while the state is still
  // the previous one.
  bytes_ = TRY(read_registry_bytes(*store_));
  state_ = TRY(decode_state(bytes_));
  return ok();
}

Status LockedRegistry::write() {
  // Hands over the bytes last read or written along with the new state, then keeps the result, so
  // a second write starts from the first. On failure the old bytes stay.
  bytes_ = TRY(write_state_file(store_->directory, store_->state_path, bytes_, state_));
  return ok();
}

Status LockedRegistry::validate_lock() const {
  return validate_admission_lock_file(store_->directory, store_->lock_path, fd_.get());
}

Status LockedRegistry::finish() {
  // Checked while the lock is still held, with the result kept aside so that a failed check
  // releases the locks as well. Nothing may be written through this object afterwards.
  Status checked = validate_lock();
  release();
  return checked;
}

}  // namespace velmora::build_memory_admission
