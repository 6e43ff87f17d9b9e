#pragma once
// Reading files the Codex desktop app writes. Every such file lies in a folder another program
// owns, so a FIFO or a device may stand where a log, rollout or state file is expected: it is
// opened without blocking and read only when the open descriptor is a regular file, so no read of
// the app ever waits on a foreign file. Anything else reads as an error, as a failed read does.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::mac {

// An open descriptor of a regular file, closed when it goes.
class CodexReadableFile {
 public:
  // Opens the path for reading and keeps it only when it is a regular file: the errno of the
  // failed open, or EINVAL for a file of another kind. A symbolic link is followed unless
  // `followsLinks` is false (then opening one fails with ELOOP).
  static std::expected<CodexReadableFile, int> open(const std::string& path, bool followsLinks = true);
  CodexReadableFile(CodexReadableFile&& other) noexcept;
  CodexReadableFile& operator=(CodexReadableFile&& other) noexcept;
  CodexReadableFile(const CodexReadableFile&) = delete;
  CodexReadableFile& operator=(const CodexReadableFile&) = delete;
  ~CodexReadableFile();

  // The size the open file has now.
  std::uint64_t size() const;
  // Up to `length` bytes from `offset` (fewer at the end of the file); the errno of a failed read.
  std::expected<std::string, int> read(std::uint64_t offset, std::uint64_t length) const;
  // The same into `bytes`, whose storage is reused (a read of many ranges allocates once).
  std::expected<void, int> readInto(std::uint64_t offset, std::uint64_t length, std::string& bytes) const;

 private:
  explicit CodexReadableFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace velmora::mac
