#pragma once
// The ZIP format's fixed records, read from and written to bytes: the local file header, the
// central directory header, the end of central directory record, the ZIP64 end record and its
// locator, the extra fields with the ZIP64 extended information, and the backward search for an
// end record. What a reader trusts (where the archive begins, ZIP64, encryption, size and count
// bounds), what it reads from (a descriptor, a window) and how it words a refusal stay with the
// reader: nothing here reads a file or fails. A record is absent when the bytes are too few for
// it or its signature is another. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kDigitalSignatureSignature = 0x05054b50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndRecordSize = 56;
inline constexpr std::size_t kMaxCommentSize = 65'535;

// A 32-bit size or offset (or a 16-bit count or disk) holding this value is in the ZIP64 records.
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Little-endian fields at the start of `bytes`, which holds at least their width.
std::uint16_t le16(const void* bytes) noexcept;
std::uint32_t le32(const void* bytes) noexcept;
std::uint64_t le64(const void* bytes) noexcept;

// The same fields appended.
void append_le16(std::string& out, std::uint16_t value);
void append_le32(std::string& out, std::uint32_t value);
void append_le64(std::string& out, std::uint64_t value);

// The same bytes as characters.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct LocalHeader {
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  // The header with its name and extra field: where the entry's data starts.
  std::uint64_t size() const noexcept { return kLocalHeaderSize + std::uint64_t{name_length} + extra_length; }
};

struct CentralHeader {
  std::uint16_t made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t comment_length = 0;
  std::uint16_t start_disk = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_header_offset = 0;
  // The header with its name, extra field and comment: where the next one starts.
  std::uint64_t size() const noexcept {
    return kCentralHeaderSize + std::uint64_t{name_length} + extra_length + comment_length;
  }
};

struct EndRecord {
  std::uint16_t this_disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t disk_entries = 0;
  std::uint16_t total_entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  std::uint16_t comment_length = 0;
};

struct Zip64Locator {
  std::uint32_t end_record_disk = 0;
  std::uint64_t end_record_offset = 0;
  std::uint32_t total_disks = 0;
};

struct Zip64EndRecord {
  std::uint64_t record_size = kZip64EndRecordSize - 12;  // what follows this field
  std::uint16_t made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint32_t disk = 0;
  std::uint32_t directory_disk = 0;
  std::uint64_t disk_entries = 0;
  std::uint64_t total_entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

// A central header repeating the local header's fields; the rest (made by, comment, disk,
// attributes, offset) is the caller's.
CentralHeader central_header_of(const LocalHeader& local) noexcept;

// The record at the start of `bytes`.
std::optional<LocalHeader> parse_local_header(std::string_view bytes) noexcept;
std::optional<CentralHeader> parse_central_header(std::string_view bytes) noexcept;
std::optional<EndRecord> parse_end_record(std::string_view bytes) noexcept;
std::optional<Zip64Locator> parse_zip64_locator(std::string_view bytes) noexcept;
std::optional<Zip64EndRecord> parse_zip64_end_record(std::string_view bytes) noexcept;

// The record's fixed part, signature first; the caller appends the name, extra field and comment.
void append_local_header(std::string& out, const LocalHeader& header);
void append_central_header(std::string& out, const CentralHeader& header);
void append_end_record(std::string& out, const EndRecord& record);
void append_zip64_end_record(std::string& out, const Zip64EndRecord& record);
void append_zip64_locator(std::string& out, const Zip64Locator& locator);

enum class CommentEnd {
  exact,   // the comment ends at the archive's end
  within,  // the comment ends at or before it
};

// Where, in `window`, the last end record starts whose comment meets `rule` for an archive that
// ends `after` bytes past the window's end. A record must lie whole inside the window.
std::optional<std::size_t> find_end_record(std::string_view window, std::uint64_t after, CommentEnd rule) noexcept;

// Where, in `window`, the last ZIP64 end record starts that ends exactly at the window's end (as
// it does right before its locator) with at least the version 1 fields.
std::optional<std::size_t> find_zip64_end_record(std::string_view window) noexcept;

struct ExtraField {
  std::uint16_t id = 0;
  std::string_view data;
};

// The fields of an extra area, in order. A field whose header or data runs past the area ends
// the walk and marks it truncated; leftover bytes too few for a header do too.
class ExtraFields {
 public:
  explicit ExtraFields(std::string_view extra) noexcept : rest_(extra) {}
  std::optional<ExtraField> next() noexcept;
  bool truncated() const noexcept { return truncated_; }

 private:
  std::string_view rest_;
  bool truncated_ = false;
};

// Applies the ZIP64 extended information field's data: of the uncompressed size, the compressed
// size and the local header offset, in that order, each holding kZip64Marker32 takes the next
// eight bytes. False, with what was taken applied, when the data runs short.
bool apply_zip64_extra(std::string_view data, std::uint64_t& uncompressed_size, std::uint64_t& compressed_size,
                       std::uint64_t& local_header_offset) noexcept;

}  // namespace velmora::zip
