#pragma once
// A streaming ZIP writer for clone archives: entries deflated with zlib at level 6 (directories
// stored), Unix modes 0100644 and 040755, every time stamp 1980-01-01 00:00, no encryption and no
// comment. The local header of an entry is patched with its sizes and CRC once its data is
// written, so no data descriptors are used. An entry's data may not pass 4 GiB (an Io error while
// it is written); the archive as a whole may, and then takes ZIP64 offsets and end records, as it
// does past 65,535 entries. A repeated name is a Zip error when its entry is started.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::transfer {

// Where an archive goes: bytes appended at the end, or written over bytes already appended.
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual Status append(std::string_view bytes) = 0;
  virtual Status overwrite(std::uint64_t offset, std::string_view bytes) = 0;
};

class StringZipSink final : public ZipSink {
 public:
  Status append(std::string_view bytes) override;
  Status overwrite(std::uint64_t offset, std::string_view bytes) override;
  std::string& bytes() noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// Writes through a buffer to a descriptor positioned at offset 0 of an empty file.
class FileZipSink final : public ZipSink {
 public:
  explicit FileZipSink(int fd) : fd_(fd) {}
  Status append(std::string_view bytes) override;
  Status overwrite(std::uint64_t offset, std::string_view bytes) override;
  Status flush();

 private:
  int fd_;
  std::uint64_t flushed_ = 0;
  std::string buffer_;
};

class ZipWriter {
 public:
  explicit ZipWriter(ZipSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `name` without the trailing "/"; it is added.
  Status add_directory(std::string_view name);
  Status start_file(std::string_view name);
  Status write(std::string_view bytes);
  // Ends any open entry and writes the central directory and end records.
  Status finish();

 private:
  struct Entry;
  Status start_entry(std::string name, bool directory);
  Status end_entry();
  Status emit(std::string_view bytes);

  ZipSink& sink_;
  std::uint64_t offset_ = 0;
  std::set<std::string> names_;
  std::string central_;
  std::uint64_t entries_ = 0;
  std::unique_ptr<Entry> open_;
  bool finished_ = false;
};

}  // namespace velmora::transfer
