#pragma once
// A small reader of ZIP archives (plug-in JARs, the IDE's app.jar): the end records (ZIP64
// included) and the central directory are read when the archive is opened, and single entries
// are found by their exact name in that directory and read, stored or deflated, up to a byte
// limit. Reads stop one byte past the limit. Not thread-safe per archive; no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::ide_plugins {

class ZipArchive {
 public:
  // Reads the archive's directory from an open file. Fails with the Zip error (the reader's own
  // text) when the file is no well-formed ZIP archive, or the Io error when it can't be read.
  [[nodiscard]] static Result<ZipArchive> open(platform::UniqueFd fd);

  struct Entry {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
  };
  // The first directory entry with exactly this name (case-sensitive, no normalising).
  std::optional<Entry> find(std::string_view name) const;

  // The entry's content, at most `limit` + 1 bytes of it (the caller tells a longer one by its
  // size). Fails with the Zip error for encrypted entries and unsupported methods, the Io error
  // for a failed read, a corrupt stream or a wrong checksum.
  [[nodiscard]] Result<std::string> read(const Entry& entry, std::uint64_t limit) const;

 private:
  ZipArchive() = default;
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t base_ = 0;  // bytes before the archive proper (a prefixed archive)
  std::string directory_;
};

// The entry's bytes; nothing when the archive has no entry of that name. Fails with "archive
// entry `{name}` exceeds the {limit}-byte limit" when its declared or actual size is larger, or
// with the archive's read failure.
[[nodiscard]] Result<std::optional<std::string>> read_zip_entry(const ZipArchive& archive, std::string_view name,
                                                                std::uint64_t limit);

}  // namespace velmora::ide_plugins
