/*
 * Loads one named file of the pinned parent into memory under a size limit, with metadata checks
 * on both sides of the read. The checks and the read share one descriptor, so renaming files in
 * between cannot switch the file being read. That descriptor is returned with the bytes, because
 * this code does not look at the name again and leaves that check to its callers.
 */
#include "confined_fs/entry_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "confined_fs/stage_hook.hpp"
#include "numeric/saturating.hpp"

namespace velmora::confined_fs {

namespace {

constexpr std::uint64_t kReadChunk = 64 * 1024;

// Reads until end of file, never more than `limit` bytes in total.
Result<std::string> read_at_most(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  std::string buffer;
  std::uint64_t total = 0;
  // The extra byte lets a stable file end without growing the buffer: with a size of 10 and a
  // limit of 101 the capacity is 11, and after 10 bytes the next read finds end of file.
  std::uint64_t capacity = std::min(limit, numeric::saturating_add(size_hint, 1));
  buffer.resize(static_cast<std::size_t>(capacity));
  while (total < limit) {
    if (total == capacity) {
      // Runs only when the file outgrew its hint. Since total is below limit here, the capacity
      // grows, so read is not asked for zero bytes, which would look like end of file.
      capacity = std::min(limit, numeric::saturating_add(capacity, std::max(capacity, kReadChunk)));
      buffer.resize(static_cast<std::size_t>(capacity));
    }
    const ssize_t n = ::read(fd, buffer.data() + total, static_cast<std::size_t>(capacity - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  buffer.resize(static_cast<std::size_t>(total));
  return buffer;
}

}  // namespace

Result<std::optional<ConfinedEntry>> read_entry(const ConfinedTarget& target, std::string_view name,
                                                std::uint64_t max_bytes, bool is_private,
                                                const std::filesystem::path& path, std::string_view label) {
  auto opened = TRY(open_named_file(target, name, path, label));
  if (!opened) return std::optional<ConfinedEntry>();
  UniqueFd file = std::move(*opened);

  const struct stat before = TRY(fstat_fd(file.get()));
  TRY(validate_file_metadata(before, is_private, path, label));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > max_bytes) return message(label, path, "the target exceeds its size limit");

  reach_stage("before the bytes are read", name);
  std::string bytes = TRY(read_at_most(file.get(), numeric::saturating_add(max_bytes, 1), size));
  if (bytes.size() > max_bytes) return message(label, path, "the target grew beyond its size limit while it was read");
  reach_stage("after the bytes were read", name);

  const struct stat after = TRY(fstat_fd(file.get()));
  TRY(validate_file_metadata(after, is_private, path, label));
  // The count of bytes actually read is the reference, so a file that grew or shrank after its end
  // was reached is refused.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      static_cast<std::uint64_t>(after.st_size) != bytes.size()) {
    return message(label, path, "the target changed while it was read");
  }
  return std::optional<ConfinedEntry>(
      ConfinedEntry{std::move(bytes), std::move(file), static_cast<std::uint16_t>(before.st_mode)});
}

}  // namespace velmora::confined_fs
