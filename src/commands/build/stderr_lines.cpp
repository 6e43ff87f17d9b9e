/*
 * Joins the text and its line feed in one buffer, then repeats the system write until the buffer
 * is out or fails.
 */
#include "commands/build/stderr_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace velmora::commands {

Status write_stderr_line(std::string_view line) {
  static std::mutex lock;
  std::string bytes(line);
  bytes.push_back('\n');
  const std::lock_guard guard(lock);
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the next starts at `done`.
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return IoError::last();
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace velmora::commands
