/*
 * Turns a path into an in-memory string under a byte cap: the status check refuses oversized or
 * irregular files early, and the read loop enforces the cap again on what actually arrives.
 */
#include "ide_plugins/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::ide_plugins {

Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit, std::string_view label) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return VelmoraError::message(
        fmt::format("could not read {} at {}: {}", label, paths::display(path), IoError::last().text()));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return VelmoraError::message(
        fmt::format("{} at {} is not a regular file within the {}-byte limit", label, paths::display(path), limit));
  }
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the status check.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return VelmoraError::io_last();
  std::string bytes;
  // The spare byte lets an unchanged file reach end of file without growing the buffer.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got_total = 0;
  while (true) {
    if (got_total == bytes.size()) {
      // A full buffer of limit + 1 bytes already proves the excess. With limit 100 and a 10-byte
      // status size, the buffer goes from 11 to 101 bytes, then stops.
      if (bytes.size() > limit) break;
      bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + got_total, bytes.size() - got_total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (got == 0) break;
    got_total += static_cast<std::size_t>(got);
  }
  bytes.resize(got_total);
  if (got_total > limit) {
    return VelmoraError::message(fmt::format("{} at {} exceeds the {}-byte limit", label, paths::display(path), limit));
  }
  return bytes;
}

}  // namespace velmora::ide_plugins
