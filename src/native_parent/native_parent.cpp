/*
 * Ties work to the life of the direct parent process. A binding records the parent's PID together
 * with its instance identifier, and later checks compare both, since a PID alone may be reused.
 * The watch runs the operation through the runtime's blocking facility while the calling thread
 * polls the parent. On loss it writes the cancel marker, keeps an operation that has not started
 * from starting, and gives a started one a limited time to end.
 */
#include "native_parent/native_parent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/unique_fd.hpp"
#include "rt/runtime.hpp"

namespace velmora::native_parent {
namespace {

// Whether the operation started, or was barred from starting after the parent was lost.
struct Gate {
  std::mutex mutex;
  bool started = false;
  bool barred = false;
};

}  // namespace

VelmoraError parent_ownership_error() {
  return VelmoraError::message("native Velmora lifecycle owner exited or changed");
}

// The caller's PID must match what the system reports as parent; zero is refused. The final
// recheck covers a parent that exits between the first test and the identity read.
Result<NativeParentOwnership> NativeParentOwnership::bind_current_direct_parent(std::uint32_t pid) {
  const pid_t parent = ::getppid();
  if (pid == 0 || parent < 1 || static_cast<std::uint32_t>(parent) != pid) {
    return VelmoraError::message("lifecycle notification authority parent does not match");
  }
  auto instance = platform::current_process_instance_id(static_cast<std::int32_t>(pid));
  if (!instance) return VelmoraError::message("native lifecycle parent process identity is unavailable");
  NativeParentOwnership ownership(static_cast<std::int32_t>(pid), std::move(*instance));
  TRY(ownership.ensure_current());
  return ownership;
}

Status NativeParentOwnership::ensure_current() const {
  const pid_t parent = ::getppid();
  // When a parent exits, the child gets a new one, so a changed getppid value already proves the
  // loss.
  if (parent < 1 || parent != pid_) return parent_ownership_error();
  const auto instance = platform::current_process_instance_id(pid_);
  if (!instance || *instance != instance_) return parent_ownership_error();
  return ok();
}

// Checks before sleeping, so a parent already gone is reported at once, and a later loss after
// about 250 ms at most. False means that the wait was ended by something other than its deadline,
// not that the parent was proved alive.
bool NativeParentOwnership::wait_until_lost(const rt::Interrupt& interrupt) const {
  for (;;) {
    if (!ensure_current()) return true;
    if (rt::sleep_until(rt::Deadline::after(std::chrono::milliseconds(250)), interrupt) != rt::Wake::deadline) {
      return false;
    }
  }
}

Status request_cooperative_cancellation(const std::filesystem::path& marker) {
  if (!marker.is_absolute()) {
    return VelmoraError::message("native lifecycle parent-loss cancellation marker must be absolute");
  }
  // O_EXCL makes creation a single step: an existing marker is left as it is and counts as
  // success, so repeated requests are harmless.
  platform::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return ok();
    return VelmoraError::io_last();
  }
  constexpr std::string_view kContent = "cancel\n";
  std::string_view rest = kContent;
  // A write may take only part of the text: if 3 of the 7 bytes go out, the next pass sends the
  // other 4. A signal that interrupts the call just repeats it.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fdatasync(fd.get()) != 0) return VelmoraError::io_last();
  return ok();
}

Status run_lifecycle_operation_with_parent_watch(std::move_only_function<Status()> operation, const ParentWatch& watch,
                                                 const std::optional<std::filesystem::path>& cancel_marker) {
  // Shared ownership is needed because the task can outlive this call when the grace time runs
  // out.
  auto gate = std::make_shared<Gate>();
  auto receiver = rt::Runtime::current().blocking(
      [gate, check = watch.parent_current, operation = std::move(operation)]() mutable -> Status {
        {
          // Both sides decide under this mutex, so either the operation is marked started or it is
          // barred, never both.
          std::lock_guard lock(gate->mutex);
          if (gate->barred) return parent_ownership_error();
          gate->started = true;
        }
        if (!check()) return parent_ownership_error();
        return operation();
      });
  // Turns a wait result into a final status, or nothing when the wait ended without one. A closed
  // channel counts as lost ownership.
  const auto finished = [](auto&& outcome) -> std::optional<Status> {
    if (auto* status = std::get_if<Status>(&outcome)) return std::move(*status);
    if (std::holds_alternative<rt::Closed>(outcome)) return Status(parent_ownership_error());
    return std::nullopt;
  };
  // While the parent stays: the watch first, then the operation, at every wake-up.
  for (;;) {
    if (!watch.parent_current()) break;
    if (auto done = finished(receiver.wait(rt::Deadline::after(watch.check_interval), rt::Interrupt::none()))) {
      // The operation ended; a parent lost at the same moment still wins.
      if (!watch.parent_current()) break;
      return std::move(*done);
    }
  }
  // The parent is lost.
  if (cancel_marker) TRY(request_cooperative_cancellation(*cancel_marker));
  {
    std::lock_guard lock(gate->mutex);
    if (!gate->started) {
      gate->barred = true;
      return parent_ownership_error();
    }
  }
  // After the loss, success is not reported: an operation that ends well within the grace time
  // still yields the ownership error, while its own error is passed on. When the time runs out,
  // this returns without stopping the operation.
  auto done = finished(receiver.wait(rt::Deadline::after(watch.grace), rt::Interrupt::none()));
  if (done && !*done) return std::move(*done);
  return parent_ownership_error();
}

}  // namespace velmora::native_parent
