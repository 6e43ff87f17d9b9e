#include "platform/stable_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::platform {

namespace {
constexpr std::string_view kUnsafe = "project metadata file is unsafe or exceeds its size limit";
constexpr std::string_view kOpenedUnsafe = "opened project metadata file is unsafe or exceeds its size limit";
constexpr std::string_view kChanged = "project metadata file changed or exceeded its size limit while being read";
constexpr std::string_view kNotUtf8 = "project metadata file must be valid UTF-8";

bool within(const struct stat& st, std::uint64_t max_bytes) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes;
}
}  // namespace

Result<std::string> read_stable_bounded_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!within(st, max_bytes)) return VelmoraError::message(std::string(kUnsafe));

  // O_NONBLOCK: a FIFO swapped in after the check must not block the open; the descriptor
  // check below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return IoError::last();
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (!within(st, max_bytes)) return VelmoraError::message(std::string(kOpenedUnsafe));

  // Read to the end, never taking more than one byte past the limit. The buffer holds the
  // reported size; a one-byte probe finds the end without a second allocation.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::uint64_t total = 0;
  const std::uint64_t cap = max_bytes + 1;
  while (total < cap) {
    char probe = 0;
    bool full = total == bytes.size();
    char* into = full ? &probe : bytes.data() + total;
    auto want = full ? std::size_t{1} : static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cap) - total);
    auto got = ::read(fd.get(), into, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    if (full) bytes.push_back(probe);
    total += static_cast<std::uint64_t>(got);
  }
  bytes.resize(static_cast<std::size_t>(total));

  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  if (total > max_bytes || !S_ISREG(st.st_mode) || total != static_cast<std::uint64_t>(st.st_size)) {
    return VelmoraError::message(std::string(kChanged));
  }
  if (!text::is_valid_utf8(bytes)) return VelmoraError::message(std::string(kNotUtf8));
  return bytes;
}

}  // namespace velmora::platform
