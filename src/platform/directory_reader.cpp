/*
 * Reads raw kernel directory records in blocks and hands them out one at a time. next refills the
 * buffer only once offset_ has reached filled_, and rewind empties it after moving the descriptor
 * back, so no stale records are served.
 */
#include "platform/directory_reader.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace velmora::platform {

namespace {

constexpr std::size_t kBufferBytes = 32 * 1024;

}  // namespace

DirectoryReader::DirectoryReader(UniqueFd directory)
    : directory_(std::move(directory)), buffer_(std::make_unique<std::byte[]>(kBufferBytes)) {}

Result<std::optional<DirectoryReader::Entry>> DirectoryReader::next() {
  if (offset_ >= filled_) {
    ssize_t got = 0;
    do {
      got = ::getdents64(directory_.get(), buffer_.get(), kBufferBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return IoError::last();
    filled_ = static_cast<std::size_t>(got);
    offset_ = 0;
    // Both counters are zero here, so a further call asks the kernel again instead of reading old
    // bytes.
    if (filled_ == 0) return std::optional<Entry>();
  }
  // The kernel writes whole, 8-byte aligned dirent64 records.
  const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
  offset_ += record->d_reclen;
  return std::optional<Entry>(Entry{std::string_view(record->d_name), record->d_type});
}

Status DirectoryReader::rewind() {
  if (::lseek(directory_.get(), 0, SEEK_SET) < 0) return IoError::last();
  filled_ = 0;
  offset_ = 0;
  return {};
}

}  // namespace velmora::platform
