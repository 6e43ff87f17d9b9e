// Whole-file reads by path.

#include "platform/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::platform {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::optional<std::size_t> limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return IoError::last();
  std::string bytes;
  char buffer[65'536];
  while (!limit || bytes.size() <= *limit) {
    std::size_t want = sizeof buffer;
    // Asks for one byte past the limit at most: with limit 10 and 8 bytes held, want is 3, and the
    // loop ends at 11.
    if (limit) want = std::min(want, *limit + 1 - bytes.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    // Only a zero read means end of file; a short read just goes round again.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

IoError invalid_utf8_error() { return IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8"); }

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Read without a limit, so the whole file is in memory before its text is checked.
  auto bytes = TRY(read_file_bytes(path));
  if (!text::is_valid_utf8(bytes)) return invalid_utf8_error();
  return bytes;
}

}  // namespace velmora::platform
