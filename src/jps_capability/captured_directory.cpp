/*
 * Lists a directory from raw kernel records, a batch at a time. A separate descriptor is opened
 * and matched to the caller's, then each call hands out one entry, refilling the buffer when it is
 * used up. A batch is validated whole before its first name is read, which is what lets the later
 * copying go without checks.
 */
#include "jps_capability/captured_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::headless_jps::input_capture::captured_directory {
namespace {

// struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
constexpr std::size_t kNameOffset = 19;

// The length field follows two 8-byte fields, hence offset 16; memcpy avoids an unaligned typed
// read.
std::uint16_t record_length(std::span<const std::uint8_t> batch, std::size_t at) {
  std::uint16_t length = 0;
  std::memcpy(&length, batch.data() + at + 16, sizeof length);
  return length;
}

}  // namespace

bool valid_record_batch(std::span<const std::uint8_t> batch) {
  std::size_t at = 0;
  while (at < batch.size()) {
    // The smallest record has the 19 header bytes, one name byte and the zero, so 21. With 8-byte
    // alignment, the name "a" takes a record of 24.
    if (at % 8 != 0 || batch.size() - at < kNameOffset + 2) return false;
    const std::size_t length = record_length(batch, at);
    if (length < kNameOffset + 2 || length % 8 != 0 || length > batch.size() - at) return false;
    const std::uint8_t* name = batch.data() + at + kNameOffset;
    const std::size_t room = length - kNameOffset;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(name, 0, room));
    if (zero == nullptr) return false;
    const auto name_length = static_cast<std::size_t>(zero - name);
    if (name_length == 0 || name_length + 1 > NAME_BUFFER_BYTES) return false;
    if (std::memchr(name, '/', name_length) != nullptr) return false;
    at += length;
  }
  return true;
}

// Opening "." gives a new file description, so reading here does not move the caller's directory
// offset, as a duplicated descriptor would.
std::variant<Dir, int> Dir::read_from(int directory_fd) {
  struct stat outer {};
  if (::fstat(directory_fd, &outer) != 0) return errno;
  if (outer.st_nlink == 0) return ENOENT;
  platform::UniqueFd own(::openat(directory_fd, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!own) return errno;
  struct stat inner {};
  if (::fstat(own.get(), &inner) != 0) return errno;
  if (inner.st_nlink == 0) return ENOENT;
  if (inner.st_dev != outer.st_dev || inner.st_ino != outer.st_ino) return ESTALE;
  return Dir(std::move(own));
}

DirNext Dir::next() {
  if (exhausted_) return DirEnd{};
  if (offset_ >= filled_) {
    buffer_.fill(0);
    const long got = ::syscall(SYS_getdents64, descriptor_.get(), buffer_.data(), buffer_.size());
    if (got < 0) return errno;
    filled_ = 0;
    offset_ = 0;
    // Set before the checks, so after the end or a malformed batch later calls return DirEnd; a
    // failed system call leaves it unset and the next call reads again.
    exhausted_ = true;
    if (got == 0) return DirEnd{};
    if (static_cast<std::size_t>(got) > buffer_.size() ||
        !valid_record_batch(std::span(buffer_.data(), static_cast<std::size_t>(got)))) {
      return EIO;
    }
    filled_ = static_cast<std::size_t>(got);
    exhausted_ = false;
  }
  DirEntry entry;
  const char* name = reinterpret_cast<const char*>(buffer_.data() + offset_ + kNameOffset);
  entry.length = std::strlen(name);
  std::memcpy(entry.name.data(), name, entry.length + 1);
  offset_ += record_length(std::span(buffer_.data(), filled_), offset_);
  return entry;
}

}  // namespace velmora::headless_jps::input_capture::captured_directory
