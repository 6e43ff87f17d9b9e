/*
 * Reaps a single child through its pidfd, either with one non-blocking attempt or on a detached
 * thread that polls the pidfd and repeats that attempt until it yields a status or an error.
 */
#include "process/child_wait.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace velmora::process {

// Exit code 3 gives 0x300, death by signal 9 gives 9, and signal 11 with a core dump gives 0x8b.
int raw_wait_status(const siginfo_t& info) noexcept {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0x7f;  // stopped or continued: never reported for WEXITED alone
  }
}

std::expected<std::optional<int>, IoError> try_reap(int pidfd) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      // waitid also returns 0 when nothing has exited; only the zeroed si_pid tells the two apart.
      if (info.si_pid == 0) return std::optional<int>();
      return std::optional<int>(raw_wait_status(info));
    }
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

bool reap_in_background(platform::UniqueFd pidfd) {
  auto started = rt::Runtime::current().detach("velmora-child-reaper", [fd = std::move(pidfd)] {
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      const auto woke = rt::wait_fds({&p, 1}, rt::Deadline::never(), rt::Interrupt::none());
      const auto reaped = try_reap(fd.get());
      // A failed wait still gets the one reap attempt above, then the thread ends rather than
      // spin.
      if (!reaped || reaped->has_value() || !woke) return;
    }
  });
  return started.has_value();
}

}  // namespace velmora::process
