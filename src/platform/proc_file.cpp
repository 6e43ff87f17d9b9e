/*
 * Reads /proc files into memory under a byte bound. Four of the readers differ only in how they
 * open the file and in whether a short read ends it; they share one loop that fills a growing
 * string. The record reader instead makes one successful read into the caller's buffer. All of
 * them turn ENOENT and ESRCH into an empty optional and retry a read that a signal interrupted.
 */
#include "platform/proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.hpp"

namespace velmora::platform {

namespace {
constexpr std::size_t kFirstChunk = 4096;
bool means_gone(int error_number) { return error_number == ENOENT || error_number == ESRCH; }

// Reads the opened file `fd` (or reports why it could not be opened). `short_read_ends`: a read
// that returns less than it was offered ends the file, as it does for an argument area.
Result<std::optional<std::string>> read_opened(UniqueFd fd, std::size_t bound, bool short_read_ends = false) {
  if (!fd) {
    // This errno comes from the caller's open, so nothing that may change it can go before this
    // line.
    const int error_number = errno;
    if (means_gone(error_number)) return std::optional<std::string>();
    return IoError::from_errno(error_number);
  }
  // Grow as data arrives, so a large bound costs nothing for a small file.
  std::string bytes(std::min(kFirstChunk, bound), '\0');
  std::size_t filled = 0;
  while (filled < bound) {
    // With a bound of 10000 the buffer goes 4096, 8192, 10000. Growing whenever it is full also
    // keeps the read size above zero; a read of zero bytes would return 0 and look like the end of
    // the file.
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, bound));
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      const int error_number = errno;
      if (error_number == EINTR) continue;
      if (means_gone(error_number)) return std::optional<std::string>();
      return IoError::from_errno(error_number);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // The read was offered all the room left, so an unfilled buffer means a short read: 300 bytes
    // into 4096 stop here, while a full 4096 go round again.
    if (short_read_ends && filled < bytes.size()) break;
  }
  // Cuts off the unfilled zero bytes, which a caller would take for data.
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

Result<std::optional<std::string>> read_proc_file(const std::string& path, std::size_t bound) {
  return read_opened(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)), bound);
}

Result<std::optional<std::string>> read_proc_file_at(int dir_fd, const char* name, std::size_t bound) {
  return read_opened(UniqueFd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY)), bound);
}

Result<std::optional<std::string>> read_proc_argument_area(const std::string& path, std::size_t bound) {
  return read_opened(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)), bound, true);
}

Result<std::optional<std::string>> read_proc_argument_area_at(int dir_fd, const char* name, std::size_t bound) {
  return read_opened(UniqueFd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY)), bound, true);
}

Result<std::optional<std::size_t>> read_proc_record_at(int dir_fd, const char* name, std::span<char> buffer) {
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int error_number = errno;
    if (means_gone(error_number)) return std::optional<std::size_t>();
    return IoError::from_errno(error_number);
  }
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read of nothing is a count of 0, which callers can tell from the empty optional of a
    // process that is gone.
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (means_gone(error_number)) return std::optional<std::size_t>();
    return IoError::from_errno(error_number);
  }
}

}  // namespace velmora::platform
