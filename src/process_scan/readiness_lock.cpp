/*
 * Takes exclusive flocks on files in the readiness state directory and ties each to an object that
 * gives it up when destroyed. The public functions differ in the file name and in the kind shown
 * in messages; they all end in take_lock, which opens the file through open_lock_file and then
 * polls. A flock belongs to one opening of the file and each call opens it anew, so holders
 * exclude each other between threads as well as between processes. Taking a lock again while still
 * holding it therefore waits until the limit runs out.
 */
#include "process_scan/readiness_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "process_scan/readiness_directory.hpp"
#include "process_scan/readiness_state.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// How often a held lock is tried again.
constexpr std::chrono::milliseconds kPollInterval{25};

// Whole seconds are shown as seconds and the rest as milliseconds: 180000 gives "180 s", 1500
// gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

Result<platform::UniqueFd> open_lock_file(const ServerReadinessStateDir& dir, const std::string& name) {
  const std::string kernel = TRY(platform::kernel_name(name));
  const std::filesystem::path path = dir.file(name);
  // Opening relative to the directory's descriptor stays in the directory already opened even if
  // its path is renamed; `path` serves the messages only. O_NONBLOCK keeps a FIFO put under this
  // name from stalling the open before the type check, and O_CLOEXEC keeps a program started
  // meanwhile from inheriting the lock.
  platform::UniqueFd file(
      ::openat(dir.fd.get(), kernel.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == ELOOP) {
      return VelmoraError::message(
          fmt::format("server readiness lock `{}` is a symbolic link", text::lossy_utf8(path.native())));
    }
    return IoError::last();
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return IoError::last();
  // Type and owner come from the open descriptor, so they describe the very file that will be
  // locked, whatever the name refers to by then.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return VelmoraError::message(fmt::format("server readiness lock `{}` is not a regular file of the current user",
                                             text::lossy_utf8(path.native())));
  }
  return file;
}

Result<HeldReadinessLock> take_lock(const ServerReadinessStateDir& dir, const std::string& name, std::string_view kind,
                                    const ServerReadinessLockWait& wait) {
  // Started before the file is opened, so that time counts towards the limit too.
  const rt::Deadline deadline = rt::Deadline::after(wait.limit);
  platform::UniqueFd file = TRY(open_lock_file(dir, name));
  for (;;) {
    // Tried before the deadline is looked at, so a limit of zero still gets one attempt.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return HeldReadinessLock(std::move(file));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return IoError::last();
    const std::string path = text::lossy_utf8(dir.file(name).native());
    if (deadline.passed()) {
      return IoError::custom(IoKind::timed_out,
                             fmt::format("timed out after {} waiting for the server readiness {} lock `{}`",
                                         limit_text(wait.limit), kind, path));
    }
    // The pause is cut short at the deadline, after which the lock is tried one last time: with a
    // limit of 60 ms the attempts fall at about 0, 25, 50 and 60 ms.
    const rt::Wake wake = rt::sleep_until(rt::Deadline::after(kPollInterval).earliest(deadline), wait.interrupt);
    if (wake == rt::Wake::stopped || wake == rt::Wake::checkpoint) {
      return IoError::custom(IoKind::interrupted,
                             fmt::format("stopped while waiting for the server readiness {} lock `{}`", kind, path));
    }
  }
}

std::string application_key_of(const std::filesystem::path& project_root, std::string_view application_name) {
  return server_readiness_application_key(readiness_project_key(project_root), application_name);
}

}  // namespace

// Gives up the lock held so far before taking over the other one. The self-assignment test matters
// because release() would otherwise drop the lock being moved.
HeldReadinessLock& HeldReadinessLock::operator=(HeldReadinessLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

HeldReadinessLock::~HeldReadinessLock() { release(); }

void HeldReadinessLock::release() noexcept {
  // An explicit unlock ends the lock even where a forked child still has a copy of the descriptor;
  // closing alone would leave it held until that copy closes.
  if (file_) (void)::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<ServerReadinessProbeLock> lock_server_readiness_probe(const std::optional<std::filesystem::path>& state_dir,
                                                             const std::filesystem::path& project_root,
                                                             std::string_view application_name,
                                                             const ServerReadinessLockWait& wait) {
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, true));
  const std::string name = application_key_of(project_root, application_name) + ".login-probe.lock";
  // The lock rests on the file's own descriptor, so it outlives `dir`, which ends with this call.
  return ServerReadinessProbeLock(TRY(take_lock(*dir, name, "login-probe", wait)));
}

Result<ServerReadinessApplicationLock> lock_server_readiness_application(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name, const ServerReadinessLockWait& wait) {
  const auto dir = TRY(open_server_readiness_state_dir(state_dir, true));
  return lock_server_readiness_application_in(*dir, application_key_of(project_root, application_name), wait);
}

// `application_key` is the finished key, not the Application's name. A caller that goes on to read
// or write state passes the directory it has open, so the lock and the files it guards lie in the
// same one.
Result<ServerReadinessApplicationLock> lock_server_readiness_application_in(const ServerReadinessStateDir& dir,
                                                                            std::string_view application_key,
                                                                            const ServerReadinessLockWait& wait) {
  const std::string name = std::string(application_key) + ".readiness.lock";
  return ServerReadinessApplicationLock(TRY(take_lock(dir, name, "application", wait)));
}

}  // namespace velmora::process_scan
