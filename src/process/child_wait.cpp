#include "process/child_wait.hpp"

#include <pthread.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "rt/wait.hpp"

namespace velmora::process {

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
      if (info.si_pid == 0) return std::optional<int>();
      return std::optional<int>(raw_wait_status(info));
    }
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

bool reap_in_background(platform::UniqueFd pidfd) {
  try {
    std::thread reaper([fd = std::move(pidfd)] {
      // "velmora-child-reaper", cut to the 15 bytes Linux keeps of a thread name.
      ::pthread_setname_np(::pthread_self(), "velmora-child-r");
      for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const auto woke = rt::wait_fds({&p, 1}, rt::Deadline::never(), rt::Interrupt::none());
        const auto reaped = try_reap(fd.get());
        if (!reaped || reaped->has_value() || !woke) return;
      }
    });
    reaper.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velmora::process
