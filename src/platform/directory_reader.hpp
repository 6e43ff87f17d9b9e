#pragma once
// The entries of an open directory, read with getdents64 in the order the kernel lists them.
// Unlike a C library stream made from the descriptor (fdopendir), creating one costs no system
// call: the caller has already checked what it opened.
//
// A reader owns its descriptor and a 32 KiB buffer and belongs to one thread. "." and ".." are
// listed like any other entry.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {

class DirectoryReader {
 public:
  struct Entry {
    std::string_view name;  // valid until the next call of next() or rewind()
    unsigned char type;     // DT_DIR, DT_REG, ..., DT_UNKNOWN where the file system doesn't say
  };

  // Takes over a descriptor opened on a directory (O_RDONLY | O_DIRECTORY).
  explicit DirectoryReader(UniqueFd directory);

  int descriptor() const noexcept { return directory_.get(); }

  // The next entry, nothing at the end, or the failed read's errno.
  Result<std::optional<Entry>> next();
  // Back to the first entry.
  Status rewind();

 private:
  UniqueFd directory_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace velmora::platform
