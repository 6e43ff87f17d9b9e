#pragma once
// A ZIP reader over one open descriptor at an archive offset the caller fixes (no detection of
// its own): the end records and the central directory as stored, each entry by index with its
// raw name, enclosed path, type bits, encryption flag and declared sizes, and a stream of an
// entry's bytes (stored, or raw deflate through zlib) whose CRC-32 is checked at its end.
//
// Opening reads the central directory into memory (its size bounded by the caller's preflight).
// Failures to open or to hand out an entry are Zip errors; failures while streaming are Io
// errors (a broken stream or checksum of kind "invalid data").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace velmora::project_import {

struct ZipReaderEntry {
  std::string name;
  // None when the name holds a NUL byte, is absolute or climbs above the archive's top.
  std::optional<std::string> enclosed_path;
  bool is_directory = false;  // the name ends with "/"
  std::optional<std::uint32_t> unix_mode;
  bool is_symlink = false;
  bool encrypted = false;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // relative to the archive offset
};

class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();
  // Up to `size` decompressed bytes; 0 at the end (where the checksum is verified).
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipReader {
 public:
  static Result<ZipReader> open(int fd, std::uint64_t archive_size, std::uint64_t archive_offset);

  std::uint64_t central_directory_start() const noexcept { return central_directory_start_; }
  std::size_t distinct_name_count() const noexcept { return distinct_names_; }
  std::size_t size() const noexcept { return entries_.size(); }
  Result<ZipReaderEntry> entry(std::size_t index) const;
  Result<ZipEntryStream> stream(std::size_t index) const;

 private:
  int fd_ = -1;
  std::uint64_t archive_size_ = 0;
  std::uint64_t archive_offset_ = 0;
  std::uint64_t central_directory_start_ = 0;
  std::size_t distinct_names_ = 0;
  std::vector<ZipReaderEntry> entries_;
};

// Where the end records (ZIP64's when its locator is there) put the central directory; the
// offset is relative to the archive offset.
struct ZipDirectoryLocation {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};
Result<ZipDirectoryLocation> locate_zip_directory(int fd, std::uint64_t archive_size, std::uint64_t archive_offset);

// Reads exactly `size` bytes at `offset` (short: an Io error of kind "unexpected end").
Status read_exact_at(int fd, std::uint64_t offset, char* buffer, std::size_t size);

}  // namespace velmora::project_import
