/*
 * Binds a pid to one process instance through a pidfd and sends signals through that descriptor.
 * Binding goes from a first identity check to opening the pidfd, then to an owner check and a
 * second identity check; a handle is built only after all of them pass. Afterwards signalling and
 * exit polling use the descriptor alone, so reuse of the pid cannot redirect them. The binder and
 * the two exact methods offer the same operations to the settlement code with errors flattened to
 * text.
 */
#include "process_scan/verified_signal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/proc_owner.hpp"
#include "platform/spawn.hpp"
#include "process_scan/instance_id.hpp"
#include "rt/wait.hpp"

namespace velmora::process_scan {

namespace {

// Gives 0 when the error is not an Io error or carries no errno, so messages built from it then
// read "os error 0".
int os_error_number(const VelmoraError& error) {
  const auto* io = error.as<VelmoraError::Io>();
  return io && io->error.os_errno ? *io->error.os_errno : 0;
}

// The second reading of the instance id, after the pidfd exists: equal to the first means
// the pidfd was opened on that very instance.
Status recheck_identity(std::uint32_t pid, std::string_view expected) {
  const auto current = current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!current) {
    return VelmoraError::message(fmt::format(
        "refusing to signal pid {} because its process identity disappeared during capability binding", pid));
  }
  if (*current != expected) {
    return VelmoraError::message(
        fmt::format("refusing to signal pid {} because its process instance changed during capability binding", pid));
  }
  return ok();
}

}  // namespace

Result<VerifiedUnixProcessSignalHandle> open_verified_unix_process_signal_handle(
    std::uint32_t pid, std::string_view expected_instance_id) {
  const auto current = current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!current) {
    return VelmoraError::message(
        fmt::format("refusing to signal pid {} because its current process identity is unavailable", pid));
  }
  // A mismatch here means the caller's record is about an earlier process, so no descriptor is
  // opened at all.
  if (*current != expected_instance_id) {
    return VelmoraError::message(
        fmt::format("refusing to signal pid {} because its process instance changed before capability binding", pid));
  }
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return VelmoraError::message("process id is outside the supported range");
  }
  const auto native_pid = static_cast<pid_t>(pid);

  auto pidfd = platform::pidfd_open(native_pid);
  if (!pidfd) {
    return VelmoraError::message(
        fmt::format("cannot bind pid {} to a task-name port (os error {})", pid, os_error_number(pidfd.error())));
  }

  // Only a process acting as the engine's own user may be signalled through a handle.
  const auto euid = platform::read_proc_effective_uid(native_pid);
  // An unreadable owner, an absent one and a different one are all refused alike; ownership has to
  // be proven, not assumed.
  if (!euid || !*euid || **euid != ::geteuid()) {
    TRY(recheck_identity(pid, expected_instance_id));  // a vanished process says so first
    return VelmoraError::message(fmt::format("pid {} task-name port returned a mismatched audit identity", pid));
  }

  // This must stay after pidfd_open. Were the pid reused between the first check and the open, the
  // descriptor would name the newcomer, and only this comparison would reveal it.
  TRY(recheck_identity(pid, expected_instance_id));
  return VerifiedUnixProcessSignalHandle(pid, std::string(expected_instance_id), std::move(*pidfd));
}

Status VerifiedUnixProcessSignalHandle::signal(std::int32_t signal) const {
  // Signal 0, the usual existence test, is refused as well; is_exited answers that question.
  if (signal != SIGTERM && signal != SIGKILL) {
    return VelmoraError::message("exact process handle received an unsupported signal");
  }
  // ESRCH means the bound instance is already gone, which is the outcome a termination request
  // wants. It cannot refer to a newer process, because the descriptor does not follow the pid.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0 || errno == ESRCH) return ok();
  return IoError::last();
}

Result<bool> VerifiedUnixProcessSignalHandle::is_exited() const {
  // Without a descriptor there is no instance to ask about, so this is an error rather than an
  // answer of "still running".
  if (!pidfd_) return IoError::from_errno(EBADF);
  // A pidfd becomes readable when its process exits; looking costs no wait.
  pollfd fd{pidfd_.get(), POLLIN, 0};
  const auto woke = rt::wait_fds({&fd, 1}, rt::Deadline::after(rt::Clock::duration::zero()), rt::Interrupt::none());
  if (!woke) {
    return VelmoraError::message(
        fmt::format("cannot inspect exact process task-name port (os error {})", os_error_number(woke.error())));
  }
  // The deadline has already passed when the wait begins, so anything but ready means that no exit
  // has been reported yet.
  if (*woke != rt::Wake::ready) return false;
  // poll also reports an invalid descriptor as ready, so this case has to be split off before
  // readiness is read as an exit.
  if ((fd.revents & POLLNVAL) != 0)
    return VelmoraError::message("exact process task-name port has an unexpected right type");
  return (fd.revents & (POLLIN | POLLHUP)) != 0;
}

// Only the error's text crosses this interface; the errno is not available to the caller as a
// separate value.
std::expected<void, std::string> VerifiedUnixProcessSignalHandle::signal_exact(std::int32_t signal) {
  auto sent = this->signal(signal);
  if (!sent) return std::unexpected(sent.error().text());
  return {};
}

std::expected<bool, std::string> VerifiedUnixProcessSignalHandle::is_exited_exact() {
  auto exited = is_exited();
  if (!exited) return std::unexpected(exited.error().text());
  return *exited;
}

// The lambda captures nothing, so the binder may outlive its creator. Each successful call moves
// the new handle to the heap, and the caller owns it and its descriptor.
headless_jps::ExactProcessBinder verified_process_binder() {
  return [](std::uint32_t pid, std::string_view instance_id)
             -> std::expected<std::unique_ptr<headless_jps::ExactUnixProcessCapability>, std::string> {
    auto handle = open_verified_unix_process_signal_handle(pid, instance_id);
    if (!handle) return std::unexpected(handle.error().text());
    return std::make_unique<VerifiedUnixProcessSignalHandle>(std::move(*handle));
  };
}

}  // namespace velmora::process_scan
