#include "platform/file_change.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace velmora::platform {

FileChangeWatch FileChangeWatch::of_open_file(int fd) noexcept {
  if (fd < 0) return {};
  UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify) return {};
  // The descriptor's own link names the open file, so the watch is on its inode.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  constexpr std::uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
  if (::inotify_add_watch(notify.get(), self.c_str(), mask) < 0) return {};
  return FileChangeWatch(std::move(notify));
}

void FileChangeWatch::clear() const noexcept {
  if (!notify_) return;
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(notify_.get(), events, sizeof events);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // nothing pending (EAGAIN), or the watch is gone
  }
}

}  // namespace velmora::platform
