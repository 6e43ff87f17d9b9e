/*
 * Keeps a descriptor only when fstat shows a regular file, then reads byte ranges from it by
 * absolute offset. The kind is checked on the open descriptor, so a path replaced in the meantime
 * cannot change what is read. `read` wraps `readInto`, whose pread neither uses nor moves a file
 * position, so ranges may be asked for in any order. The descriptor is the only state: it travels
 * with a move, and -1 marks an object that owns none.
 */
#include "codex_routing/codex_file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::mac {

std::expected<CodexReadableFile, int> CodexReadableFile::open(const std::string& path, bool followsLinks) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followsLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno);
  // Owned from here on, so each failure below closes the descriptor; errno is copied into the
  // result before that close can change it.
  CodexReadableFile file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(errno);
  if (!S_ISREG(status.st_mode)) return std::unexpected(EINVAL);
  // A regular file never blocks; the flag is cleared so reads behave as plain reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return file;
}

CodexReadableFile::CodexReadableFile(CodexReadableFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

CodexReadableFile& CodexReadableFile::operator=(CodexReadableFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

CodexReadableFile::~CodexReadableFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::uint64_t CodexReadableFile::size() const {
  struct stat status {};
  // A failed fstat gives 0, which callers cannot tell from an empty file.
  if (::fstat(descriptor_, &status) != 0 || status.st_size < 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::expected<std::string, int> CodexReadableFile::read(std::uint64_t offset, std::uint64_t length) const {
  std::string bytes;
  if (auto done = readInto(offset, length, bytes); !done) return std::unexpected(done.error());
  return bytes;
}

std::expected<void, int> CodexReadableFile::readInto(std::uint64_t offset, std::uint64_t length,
                                                     std::string& bytes) const {
  int error = 0;
  // Filled by the reads alone: a log read's megabytes are not zeroed first.
  bytes.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      // pread may deliver less than asked: with 100 bytes wanted and 60 delivered, the next call
      // asks for 40 at `offset` + 60.
      const auto n = ::pread(descriptor_, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        // The callback can only report a length, so the error leaves through the captured variable
        // and the bytes read so far are dropped.
        return std::size_t{0};
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  if (error != 0) return std::unexpected(error);
  return {};
}

}  // namespace velmora::mac
