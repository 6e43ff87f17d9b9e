#pragma once
// A ZIP archive (a JAR) held in memory, read and rewritten through libzip. Names are the stored
// bytes, never converted. Entries are visited by index, in archive order; an archive with a
// name stored twice still opens, so callers can count and refuse duplicates themselves.
//
// Archive failures are Zip errors with libzip's text; libzip missing is its loader's error.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

struct zip;
struct zip_source;

namespace velmora::jar {

struct ZipEntryStat {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::optional<std::time_t> mtime;
  std::optional<std::uint32_t> unix_mode;  // from the external attributes of a Unix entry
  bool is_directory = false;
};

// One new or replaced entry of a rebuild.
struct ZipWrite {
  std::string bytes;
  std::uint16_t method = 8;     // deflate
  std::uint32_t permissions = 0644;
  std::optional<std::time_t> mtime;  // none: 1980-01-01 00:00:00
};

class ZipArchive {
 public:
  // Copies nothing: `bytes` must outlive the archive.
  static Result<ZipArchive> open(std::string_view bytes);
  // The first `size` bytes of an open file, read as entries are asked for (the central directory
  // and the entries read, not the whole file). The descriptor is duplicated and shares its file
  // offset: nothing else may read through it while the archive lives.
  static Result<ZipArchive> open_descriptor(int fd, std::uint64_t size);
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::uint64_t size() const { return entries_; }
  Result<std::string> name(std::uint64_t index) const;
  Result<ZipEntryStat> stat(std::uint64_t index) const;
  // The names in archive order.
  Result<std::vector<std::string>> names() const;
  // The indices whose stored name is exactly `name`.
  Result<std::vector<std::uint64_t>> locate_all(std::string_view name) const;
  // The decompressed content, reading at most `limit` bytes (the caller detects "more" by asking
  // one byte beyond its bound).
  Result<std::string> read(std::uint64_t index, std::uint64_t limit) const;
  // The stored (compressed) bytes of an entry.
  Result<std::string> read_raw(std::uint64_t index) const;
  Result<std::string> comment() const;

  // A new archive: every entry in order, those in `replacements` (by index) written anew, the
  // others copied in compressed form (bytes, CRC and sizes untouched), then `added` entries;
  // the comment kept.
  struct Replacement {
    std::uint64_t index;
    ZipWrite write;
  };
  struct Addition {
    std::string name;
    ZipWrite write;
  };
  // Entries whose index is in `dropped` are left out.
  static Result<std::string> rebuild(std::string_view snapshot, const std::vector<Replacement>& replacements,
                                     const std::vector<Addition>& added,
                                     const std::vector<std::uint64_t>& dropped = {});

 private:
  ZipArchive(::zip* archive, ::zip_source* source, std::uint64_t entries)
      : archive_(archive), source_(source), entries_(entries) {}
  ::zip* archive_ = nullptr;
  ::zip_source* source_ = nullptr;
  std::uint64_t entries_ = 0;
};

}  // namespace velmora::jar
