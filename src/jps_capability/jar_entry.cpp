/*
 * Finds one named entry in a ZIP-format JAR and either returns its unpacked bytes or tells whether
 * it is there. with_archive opens the file, lends one scratch buffer to both stages, and rechecks
 * the file's revision before any result leaves. Within it, locate works backwards from the end of
 * the file to the central directory, and select walks that directory, cross-checking counts,
 * framing and the chosen entry's local header. read_selected then pulls the data through a
 * ByteSource, stored or inflated, and checks length, CRC-32 and data descriptor. Positions are
 * relative to ArchiveFile's base, which is nonzero only when a ZIP64 archive is reopened past a
 * prefix.
 */
#include "jps_capability/jar_entry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "error/io_error.hpp"
#include "jps_capability/inspection_scratch.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "zip/records.hpp"

namespace velmora::headless_jps::jar_entry {
namespace {

using zip::le16;
using zip::le32;
using zip::le64;

// A ZIP comment holds at most 65,535 bytes, so a 22-byte end record that closes the archive starts
// within its last 65,557 bytes, well inside this window.
constexpr std::uint64_t kEocdSearchWindow = 1'048'576;
constexpr std::size_t kInflateInput = 65'536;
// Bit 0 marks an encrypted entry, bit 6 strong encryption and bit 13 masked local header values;
// one of them is enough to refuse the entry.
constexpr std::uint16_t kEncryptedFlags = (1u << 0) | (1u << 6) | (1u << 13);
constexpr std::uint16_t kDescriptorFlag = 1u << 3;

VelmoraError jar_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Returns true when the sum wraps, and out then holds the wrapped value, so callers must test the
// result before they use out.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// The open JAR and its base: every position is relative to the base.
struct ArchiveFile {
  // Borrowed: this struct has no destructor that closes it, so the descriptor held in with_archive
  // must outlive every copy.
  int fd = -1;
  std::uint64_t base = 0;

  // Reads exactly out.size() bytes at pos; a short read is an unexpected end of file.
  Status read_at(std::uint64_t pos, std::span<std::uint8_t> out) const {
    std::uint64_t absolute = 0;
    // off_t is signed, so a sum that fits 64 unsigned bits but exceeds INT64_MAX would turn
    // negative in the pread call below.
    if (add_overflows(pos, base, absolute) || absolute > static_cast<std::uint64_t>(INT64_MAX)) {
      return jar_failure("JAR offset overflow");
    }
    std::size_t done = 0;
    while (done < out.size()) {
      // pread may deliver fewer bytes than asked, so the loop continues from done. It also leaves
      // the descriptor's own file offset alone.
      const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(absolute + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return jar_failure(IoError::from_errno(errno).text());
      }
      if (got == 0) return jar_failure("unexpected end of file");
      done += static_cast<std::size_t>(got);
    }
    return ok();
  }

  Result<std::uint32_t> u32_at(std::uint64_t pos) const {
    std::array<std::uint8_t, 4> b{};
    TRY(read_at(pos, b));
    return le32(b.data());
  }
};

// Directory fields are meaningful only when zip_locate ran to its end. If a locator is present but
// zip64_eocd_position is empty, directory_start and offset_adjustment are still zero and must not
// be used.
struct LocatedArchive {
  ArchiveFile file;
  std::uint64_t end = 0;  // relative to the base
  std::uint64_t eocd_position = 0;
  std::optional<std::uint64_t> zip64_eocd_position;
  std::uint64_t directory_start = 0;  // where the central directory actually starts
  std::uint64_t declared_entries = 0;
  // Added to each local header offset stored in the directory to get its real position; nonzero
  // when bytes were put before the archive without rewriting its offsets.
  std::uint64_t offset_adjustment = 0;
  bool zip64_locator_present = false;
  std::uint64_t locator_position = 0;
  std::uint64_t locator_declared_record = 0;
};

// Our ZIP record reader: the EOCD searched backwards in the last 1 MiB, then the ZIP64 record at
// the locator's declared offset when there is one. Without require_zip64 a locator whose record
// is not there is left for the caller's prefix search.
Result<LocatedArchive> zip_locate(int fd, std::uint64_t base, std::uint64_t end, std::span<std::uint8_t> buffer,
                                  bool require_zip64) {
  LocatedArchive archive;
  archive.file = {fd, base};
  archive.end = end;
  if (end < 22) return jar_failure("archive is too short to hold an end of central directory record");
  // The min keeps the subtraction from wrapping on short archives: a 500-byte file gets a window
  // that starts at 0.
  const std::uint64_t window_start = end - std::min(end, kEocdSearchWindow);
  std::optional<std::uint64_t> found;
  // Scan chunk by chunk from the end; chunks overlap by 21 bytes so no record straddles unseen.
  std::uint64_t chunk_end = end;
  // With a 1,000-byte buffer and end at 5,000, the first chunk is 4,000 to 5,000 and the next
  // 3,021 to 4,021. A record starting at 3,999 is cut by the first chunk but lies whole in the
  // second. Progress needs a buffer of more than 21 bytes.
  while (!found && chunk_end > window_start) {
    const std::uint64_t chunk_start = chunk_end - std::min<std::uint64_t>(chunk_end - window_start, buffer.size());
    const auto length = static_cast<std::size_t>(chunk_end - chunk_start);
    TRY(archive.file.read_at(chunk_start, buffer.first(length)));
    // The second argument is the number of archive bytes after this chunk, 979 for the second
    // chunk above, so a comment that runs on past the chunk can still be measured against the
    // archive's end.
    if (const auto at = zip::find_end_record(zip::as_chars(buffer.first(length)), end - chunk_end,
                                             zip::CommentEnd::exact)) {
      found = chunk_start + *at;
      break;
    }
    // Without this stop, chunk_end would settle at window_start + 21 and the same 21 bytes would
    // be read forever.
    if (chunk_start == window_start) break;
    chunk_end = chunk_start + 21;
  }
  if (!found) return jar_failure("end of central directory record not found");
  archive.eocd_position = *found;
  std::array<std::uint8_t, zip::kEndRecordSize> eocd_bytes{};
  TRY(archive.file.read_at(archive.eocd_position, eocd_bytes));
  const zip::EndRecord eocd = *zip::parse_end_record(zip::as_chars(eocd_bytes));
  std::uint64_t directory_size = eocd.directory_size;
  std::uint64_t directory_offset = eocd.directory_offset;
  archive.declared_entries = eocd.total_entries;
  // The directory is measured back from here: the end record in a plain archive, or the ZIP64
  // record once one has been accepted below.
  std::uint64_t region_end = archive.eocd_position;

  if (archive.eocd_position >= zip::kZip64LocatorSize) {
    std::array<std::uint8_t, zip::kZip64LocatorSize> locator_bytes{};
    // The ZIP64 locator has a fixed size and sits directly before the end record. Whether it
    // parses there decides if the archive is ZIP64, not marker values in the end record.
    TRY(archive.file.read_at(archive.eocd_position - locator_bytes.size(), locator_bytes));
    if (const auto locator = zip::parse_zip64_locator(zip::as_chars(locator_bytes))) {
      archive.zip64_locator_present = true;
      archive.locator_position = archive.eocd_position - locator_bytes.size();
      archive.locator_declared_record = locator->end_record_offset;
      std::array<std::uint8_t, zip::kZip64EndRecordSize> record_bytes{};
      std::optional<zip::Zip64EndRecord> record;
      // A failed read counts as a missing record, not as an error, because a prefix makes the
      // declared offset point at the wrong place.
      if (archive.file.read_at(archive.locator_declared_record, record_bytes)) {
        record = zip::parse_zip64_end_record(zip::as_chars(record_bytes));
      }
      if (record) {
        archive.zip64_eocd_position = archive.locator_declared_record;
        archive.declared_entries = record->total_entries;
        directory_size = record->directory_size;
        directory_offset = record->directory_offset;
        region_end = archive.locator_declared_record;
      } else if (require_zip64) {
        return jar_failure("ZIP64 end of central directory record not found");
      } else {
        return archive;  // the caller searches for a prefix
      }
    }
  }
  // Guards the unsigned subtraction that follows.
  if (directory_size > region_end) return jar_failure("central directory size exceeds the archive");
  // The start comes from the size, not from the stored offset. With the end record at 1,300, size
  // 200 and stored offset 1,000, the directory starts at 1,100 and the adjustment is 100. A start
  // below the stored offset would need a negative adjustment and is refused.
  archive.directory_start = region_end - directory_size;
  if (archive.directory_start < directory_offset) return jar_failure("central directory offset exceeds its position");
  archive.offset_adjustment = archive.directory_start - directory_offset;
  return archive;
}

// Makes one pass with base 0 and, only when that pass saw a locator but no record at its offset, a
// second pass with the base moved past the prefix. Both passes and the search between them
// overwrite buffer.
Result<LocatedArchive> locate(int fd, std::uint64_t end, std::span<std::uint8_t> buffer) {
  LocatedArchive archive = TRY(zip_locate(fd, 0, end, buffer, false));
  if (!archive.zip64_locator_present || archive.zip64_eocd_position) return archive;
  // A ZIP64 JAR whose records sit after a prepended prefix: find the record that ends exactly at
  // the locator, and read the archive again from the prefix's end.
  const auto prefix_error = [] { return jar_failure("JAR ZIP64 prefix is malformed or exceeds its metadata bound"); };
  const std::uint64_t locator = archive.locator_position;
  // The search covers at most one buffer of bytes directly before the locator, so a ZIP64 record
  // that starts further back is not found.
  const auto window = static_cast<std::size_t>(std::min<std::uint64_t>(locator, buffer.size()));
  if (window < zip::kZip64EndRecordSize) return prefix_error();
  const std::uint64_t window_start = locator - window;
  if (!archive.file.read_at(window_start, buffer.first(window))) return prefix_error();
  const auto at = zip::find_zip64_end_record(zip::as_chars(buffer.first(window)));
  if (!at) return prefix_error();
  const std::uint64_t found = window_start + *at;
  if (found < archive.locator_declared_record) return prefix_error();
  // With the locator at 10,056, the record found at 10,000 and a declared offset of 9,500, the
  // prefix is 500 bytes. Reading again from base 500 puts the record at 9,500, as declared.
  const std::uint64_t prefix = found - archive.locator_declared_record;
  // A prefix of zero would repeat the pass that has just failed, and one of end or more would
  // leave no archive and wrap the subtraction below.
  if (prefix == 0 || prefix >= end) return prefix_error();
  return zip_locate(fd, prefix, end - prefix, buffer, true);
}

// The central directory's view of an entry. Sizes are the 64-bit values after any ZIP64 field was
// applied, and local_header_position already includes the offset adjustment.
struct SelectedJarEntry {
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t local_header_position = 0;
  std::uint32_t crc32 = 0;
  bool uses_data_descriptor = false;
  // Set by the two sizes alone, not by a wide offset, because it selects how sizes are compared in
  // the local header and how wide they are in the data descriptor.
  bool is_zip64 = false;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::string name;
};

// Values as the local header stores them. The sizes can be ZIP64 markers, or zero when a data
// descriptor follows, so extents are computed from the directory's sizes instead.
struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  // First byte of the entry's data, after the 30 fixed bytes, the name and the extra field: a
  // header at 1,000 with a 20-byte name and 8 extra bytes gives 1,058.
  std::uint64_t data_start = 0;
};

Result<LocalHeader> read_local_header(const ArchiveFile& file, std::uint64_t position) {
  std::array<std::uint8_t, zip::kLocalHeaderSize> h{};
  TRY(file.read_at(position, h));
  const auto header = zip::parse_local_header(zip::as_chars(h));
  if (!header) return jar_failure("invalid local file header signature");
  LocalHeader local;
  local.flags = header->flags;
  local.method = header->method;
  local.crc32 = header->crc32;
  local.compressed_size = header->compressed_size;
  local.uncompressed_size = header->uncompressed_size;
  local.name_length = header->name_length;
  local.extra_length = header->extra_length;
  if (add_overflows(position, header->size(), local.data_start)) {
    return jar_failure("JAR offset overflow");
  }
  return local;
}

// Takes the directory's compressed size, since the one in local may be a marker or zero. The
// result is one past the last data byte, which is also where a data descriptor begins.
Result<std::uint64_t> data_end(const LocalHeader& local, std::uint64_t compressed_size) {
  std::uint64_t end = 0;
  if (add_overflows(local.data_start, compressed_size, end)) return jar_failure("JAR offset overflow");
  return end;
}

// Streams the central directory through the metadata buffer, refilling a window as it goes.
class DirectoryWindow {
 public:
  DirectoryWindow(const ArchiveFile& file, std::span<std::uint8_t> buffer, std::uint64_t limit)
      : file_(file), buffer_(buffer), limit_(limit) {}

  // The bytes [pos, pos + length) of the directory region, valid until the next call.
  Result<const std::uint8_t*> bytes(std::uint64_t pos, std::size_t length) {
    std::uint64_t want_end = 0;
    if (add_overflows(pos, length, want_end) || want_end > limit_) return jar_failure("central directory is truncated");
    // A refill starts at pos and takes as much as the buffer and the region allow, so many small
    // records share one read. The limit check above also keeps limit_ - pos from wrapping.
    if (pos < start_ || want_end > start_ + filled_) {
      const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit_ - pos));
      // Callers get one contiguous span, so a name and extra field that together exceed the buffer
      // cannot be served in pieces.
      if (fill < length) return jar_failure("central directory record exceeds the metadata buffer");
      TRY(file_.read_at(pos, buffer_.first(fill)));
      start_ = pos;
      filled_ = fill;
    }
    return buffer_.data() + (pos - start_);
  }

 private:
  // A reference, so the LocatedArchive that holds the file must outlive the window.
  const ArchiveFile& file_;
  std::span<std::uint8_t> buffer_;
  std::uint64_t limit_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Read demands that every entry in the archive use a supported method and end before the
// directory. Contains demands this of the named entry alone.
enum class SelectMode { Read, Contains };

// An empty entry means that the walk succeeded without a match. directory_end is the first byte
// after the last central header.
struct Selection {
  std::optional<SelectedJarEntry> entry;
  std::uint64_t directory_end = 0;
};

// Requires the trailing parts to touch without gaps: directory, optional digital signature, ZIP64
// record and locator if present, then end record. It needs directory_end from a finished walk, so
// that the headers really seen are compared with what the trailers claim.
Status validate_directory_envelope(const LocatedArchive& archive, std::uint64_t directory_end) {
  const auto framing = [] { return jar_failure("JAR has inconsistent or multi-disk ZIP framing"); };
  const ArchiveFile& file = archive.file;
  std::array<std::uint8_t, zip::kEndRecordSize> eocd_bytes{};
  if (!file.read_at(archive.eocd_position, eocd_bytes)) return framing();
  const auto eocd = zip::parse_end_record(zip::as_chars(eocd_bytes));
  if (!eocd) return framing();
  std::optional<zip::Zip64Locator> locator;
  if (archive.eocd_position >= zip::kZip64LocatorSize) {
    std::array<std::uint8_t, zip::kZip64LocatorSize> locator_bytes{};
    if (!file.read_at(archive.eocd_position - locator_bytes.size(), locator_bytes)) return framing();
    locator = zip::parse_zip64_locator(zip::as_chars(locator_bytes));
  }
  const bool zip64 = locator.has_value();
  const std::uint16_t total_entries = eocd->total_entries;
  const std::uint32_t eocd_size = eocd->directory_size;
  const std::uint32_t eocd_offset = eocd->directory_offset;
  // 0xFFFF is accepted as a disk number only beside a locator, where it defers to the ZIP64
  // record, whose disk numbers must be zero.
  const auto disk_ok = [&](std::uint16_t disk) { return disk == 0 || (zip64 && disk == zip::kZip64Marker16); };
  if (!disk_ok(eocd->this_disk) || !disk_ok(eocd->directory_disk) || eocd->disk_entries != total_entries) {
    return framing();
  }

  std::uint64_t end = directory_end;
  std::array<std::uint8_t, 6> signature{};
  // The six bytes are a four-byte signature and a two-byte length, so a signature block with 10
  // bytes of data moves end on by 16. If the bytes are anything else, end stays put.
  if (file.read_at(end, signature) && le32(signature.data()) == zip::kDigitalSignatureSignature) {
    if (add_overflows(end, 6u + le16(signature.data() + 4), end)) return framing();
  }
  const std::uint64_t start = archive.directory_start;
  if (!zip64) {
    std::uint64_t directory_stop = 0;
    // Both ways of reaching the end record must agree: the walked headers plus signature, and the
    // directory start plus its stored size.
    if (end != archive.eocd_position || total_entries != archive.declared_entries ||
        add_overflows(start, eocd_size, directory_stop) || directory_stop != archive.eocd_position ||
        start < eocd_offset) {
      return framing();
    }
    return ok();
  }
  // Read at the point where the directory ends, not at the locator's offset; the two are compared
  // below.
  std::array<std::uint8_t, zip::kZip64EndRecordSize> record_bytes{};
  if (!file.read_at(end, record_bytes)) return framing();
  const auto record = zip::parse_zip64_end_record(zip::as_chars(record_bytes));
  if (!record) return framing();
  const std::uint32_t locator_disk = locator->end_record_disk;
  const std::uint64_t locator_record = locator->end_record_offset;
  const std::uint32_t total_disks = locator->total_disks;
  const std::uint64_t record_size = record->record_size;
  const std::uint32_t record_disk = record->disk;
  const std::uint32_t record_directory_disk = record->directory_disk;
  const std::uint64_t record_disk_entries = record->disk_entries;
  const std::uint64_t record_entries = record->total_entries;
  const std::uint64_t record_directory_size = record->directory_size;
  const std::uint64_t record_directory_offset = record->directory_offset;
  std::uint64_t record_end = 0;
  std::uint64_t directory_stop = 0;
  std::uint64_t relocated = 0;
  // The record's size field leaves out its first 12 bytes, so the usual 56-byte record stores 44.
  // With end at 10,000 it must stop at 10,056, where the 20-byte locator starts, and the end
  // record must be at 10,076. The locator's offset, shifted as far as the directory was, must land
  // on end too. Each narrow field in the end record must hold its marker or repeat the ZIP64
  // value.
  if (locator_disk != 0 || total_disks != 1 || record_disk != 0 || record_directory_disk != 0 ||
      record_disk_entries != archive.declared_entries || record_entries != archive.declared_entries ||
      record_size < 44 || add_overflows(end, 12, record_end) || add_overflows(record_end, record_size, record_end) ||
      record_end != archive.eocd_position - 20 || add_overflows(start, record_directory_size, directory_stop) ||
      directory_stop != end || start < record_directory_offset ||
      add_overflows(start - record_directory_offset, locator_record, relocated) || relocated != end ||
      (total_entries != zip::kZip64Marker16 && total_entries != record_entries) ||
      (eocd_size != zip::kZip64Marker32 && eocd_size != record_directory_size) ||
      (eocd_offset != zip::kZip64Marker32 && eocd_offset != record_directory_offset)) {
    return framing();
  }
  return ok();
}

// Walks the whole directory even after a match, since a later duplicate must still be refused.
// Only when count and framing hold is the match compared with its local header.
Result<Selection> select(const LocatedArchive& archive, std::string_view entry_name, SelectMode mode,
                         std::span<std::uint8_t> buffer) {
  if (archive.declared_entries > MAX_ENTRIES) return jar_failure("JAR entry count exceeds the safety bound");
  const std::uint64_t region_end = archive.zip64_eocd_position.value_or(archive.eocd_position);
  DirectoryWindow window(archive.file, buffer, region_end);
  Selection selection;
  std::uint64_t position = archive.directory_start;
  std::uint64_t walked = 0;
  selection.directory_end = position;
  while (position + 4 <= region_end) {
    {
      const std::uint8_t* sig = TRY(window.bytes(position, 4));
      // The first other signature ends the walk without an error; a digital signature may stand
      // here, and the count and envelope checks judge whatever follows.
      if (le32(sig) != zip::kCentralHeaderSignature) break;
    }
    // Bounds the headers really present, which may be more than the declared count tested above.
    if (walked == MAX_ENTRIES) return jar_failure("JAR entry count exceeds the safety bound");
    const std::uint8_t* h = TRY(window.bytes(position, zip::kCentralHeaderSize));
    const zip::CentralHeader header = *zip::parse_central_header(zip::as_chars({h, zip::kCentralHeaderSize}));
    SelectedJarEntry entry;
    entry.flags = header.flags;
    entry.method = header.method;
    entry.crc32 = header.crc32;
    entry.compressed_size = header.compressed_size;
    entry.uncompressed_size = header.uncompressed_size;
    const std::uint16_t name_length = header.name_length;
    const std::uint16_t extra_length = header.extra_length;
    std::uint64_t local_offset = header.local_header_offset;
    entry.uses_data_descriptor = (entry.flags & kDescriptorFlag) != 0;
    // A 32-bit field of 0xFFFFFFFF means that the real value is in the ZIP64 extra field.
    const bool wide_uncompressed = entry.uncompressed_size == zip::kZip64Marker32;
    const bool wide_compressed = entry.compressed_size == zip::kZip64Marker32;
    const bool wide_offset = local_offset == zip::kZip64Marker32;
    entry.is_zip64 = wide_uncompressed || wide_compressed;

    // This call may refill the buffer and so ends the life of h. Name and extra field are fetched
    // together because a second call could invalidate the first pointer.
    const std::uint8_t* variable =
        TRY(window.bytes(position + zip::kCentralHeaderSize, std::size_t{name_length} + extra_length));
    entry.name.assign(reinterpret_cast<const char*>(variable), name_length);
    // Our reader applies the ZIP64 extra field; this walk adds the bound and Unicode name rules.
    bool needs_zip64 =
        wide_uncompressed || wide_compressed || wide_offset || header.start_disk == zip::kZip64Marker16;
    zip::ExtraFields extra(zip::as_chars({variable + name_length, extra_length}));
    while (const auto field = extra.next()) {
      // A Unicode path field holds a version byte, a four-byte checksum and then a name, so an
      // 11-byte entry name needs exactly 16 bytes here. A differing name would give the entry two
      // names.
      if (field->id == 0x7075) {
        if (field->data.size() != std::size_t{name_length} + 5 ||
            std::memcmp(field->data.data() + 5, variable, name_length) != 0) {
          return jar_failure("JAR contains an ambiguous Unicode entry name");
        }
      } else if (field->id == zip::kZip64ExtraId && needs_zip64) {
        if (!zip::apply_zip64_extra(field->data, entry.uncompressed_size, entry.compressed_size, local_offset)) {
          return jar_failure("ZIP64 extra field is truncated");
        }
        // Only the first ZIP64 field is applied; later ones are passed over.
        needs_zip64 = false;
      }
    }
    if (extra.truncated()) return jar_failure("JAR contains truncated entry metadata");
    // A start disk marker alone may go without its ZIP64 value, because nothing in this walk uses
    // the disk number.
    if (needs_zip64 && (wide_uncompressed || wide_compressed || wide_offset)) {
      return jar_failure("ZIP64 extra field is missing");
    }
    if (add_overflows(local_offset, archive.offset_adjustment, entry.local_header_position)) {
      return jar_failure("JAR offset overflow");
    }

    // Method 0 is stored and 8 is DEFLATE; read_selected relies on this test when it chooses a
    // source.
    const bool unsupported = (entry.flags & kEncryptedFlags) != 0 || (entry.method != 0 && entry.method != 8);
    if (mode == SelectMode::Read) {
      if (unsupported) return jar_failure("JAR entry is encrypted or uses unsupported compression");
      // The local header goes into an array of its own, so the directory window keeps its
      // contents.
      const LocalHeader local = TRY(read_local_header(archive.file, entry.local_header_position));
      if (TRY(data_end(local, entry.compressed_size)) > archive.directory_start) {
        return jar_failure("JAR entry extends into its central directory");
      }
    }
    if (entry.name == entry_name) {
      // A second match is a duplicate. A requested name ending in a slash is refused as well,
      // since ZIP uses that form for directories, but only if the JAR has such an entry.
      if (selection.entry || (!entry_name.empty() && entry_name.ends_with('/'))) {
        return jar_failure(fmt::format("JAR contains an invalid or duplicate `{}` entry", entry_name));
      }
      if (unsupported) return jar_failure("JAR selected entry is encrypted or uses unsupported compression");
      selection.entry = std::move(entry);
    }
    ++walked;
    // The size covers the entry comment too, which is skipped unread. One that runs past the
    // region ends the loop and leaves directory_end where the envelope check refuses it.
    position += header.size();
    selection.directory_end = position;
  }
  if (walked != archive.declared_entries) return jar_failure("JAR central directory entry count is inconsistent");
  TRY(validate_directory_envelope(archive, selection.directory_end));
  if (!selection.entry) return selection;

  const SelectedJarEntry& selected = *selection.entry;
  const LocalHeader local = TRY(read_local_header(archive.file, selected.local_header_position));
  if (TRY(data_end(local, selected.compressed_size)) > archive.directory_start) {
    return jar_failure("JAR selected entry extends into the central directory");
  }
  std::string local_name(local.name_length, '\0');
  // The name follows the 30 fixed bytes of the local header.
  TRY(archive.file.read_at(selected.local_header_position + 30,
                           std::span(reinterpret_cast<std::uint8_t*>(local_name.data()), local_name.size())));
  bool agrees = local_name == entry_name && local.method == selected.method && local.flags == selected.flags;
  // With a data descriptor the local CRC and sizes need not be filled in, so they are not compared
  // here; read_selected checks the descriptor after the data.
  if (agrees && !selected.uses_data_descriptor) {
    // A ZIP64 local header carries its sizes in its extra field; its 32-bit fields say 0xFFFFFFFF.
    const auto size_agrees = [&](std::uint32_t local_size, std::uint64_t central) {
      return selected.is_zip64 ? (local_size == zip::kZip64Marker32 || local_size == central) : local_size == central;
    };
    agrees = local.crc32 == selected.crc32 && size_agrees(local.compressed_size, selected.compressed_size) &&
             size_agrees(local.uncompressed_size, selected.uncompressed_size);
  }
  if (!agrees) return jar_failure("JAR selected local header disagrees with its directory entry");
  return selection;
}

// A byte source with a sticky outcome.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returns the number of bytes written, which may be fewer than asked. Zero means the source has
  // ended, or that out was empty.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Serves a fixed range of the file unchanged. Position and remainder move only after a successful
// read, and the file must outlive the source.
class StoredSource final : public ByteSource {
 public:
  StoredSource(const ArchiveFile& file, std::uint64_t start, std::uint64_t length)
      : file_(file), position_(start), remaining_(length) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    if (n == 0) return std::size_t{0};
    TRY(file_.read_at(position_, out.first(n)));
    position_ += n;
    remaining_ -= n;
    return n;
  }

 private:
  const ArchiveFile& file_;
  std::uint64_t position_;
  std::uint64_t remaining_;
};

namespace deflate {

// Inflates a raw DEFLATE stream read from the entry's compressed bytes.
class Decoder final : public ByteSource {
 public:
  Decoder(const ArchiveFile& file, std::uint64_t start, std::uint64_t length)
      : compressed_(file, start, length), input_(kInflateInput) {
    // Negative window bits select raw DEFLATE, without zlib header or checksum, as ZIP stores it.
    // A constructor cannot return a Result, so a failure is kept for the first read to report.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) failed_ = true;
  }
  ~Decoder() override { inflateEnd(&stream_); }
  // zlib's inner state points back to its z_stream and is freed by inflateEnd, so a copied decoder
  // could not work and would free it twice.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (failed_) return jar_failure("DEFLATE decoder previously failed");
    if (out.empty() || finished_) return std::size_t{0};
    while (true) {
      // Input is refilled only once used up, and compressed_ stops at the entry's compressed size,
      // so inflate gets no bytes from beyond the entry.
      if (stream_.avail_in == 0) {
        auto filled = compressed_.read(input_);
        if (!filled) {
          failed_ = true;
          return std::unexpected(std::move(filled).error());
        }
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(*filled);
      }
      const uInt available = stream_.avail_in;
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
      // No input after a refill means the compressed data is exhausted; Z_FINISH tells zlib so,
      // while output it still holds can come out.
      const int status = inflate(&stream_, available == 0 ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t written = out.size() - stream_.avail_out;
      const uInt consumed = available - stream_.avail_in;
      if (status == Z_STREAM_END) {
        finished_ = true;
        return written;
      }
      // Z_BUF_ERROR only says that this call could make no progress, so the two counts below
      // decide whether that is fatal.
      if ((status != Z_OK && status != Z_BUF_ERROR) || status == Z_NEED_DICT) {
        failed_ = true;
        return jar_failure("corrupt DEFLATE stream");
      }
      if (written > 0) return written;
      // Input can be taken without output, for instance part of a block's code tables, so the loop
      // goes back for more. With neither input used nor output made, another turn would repeat
      // itself without end.
      if (consumed > 0) continue;
      failed_ = true;
      return jar_failure("DEFLATE stream ended or stalled before completion");
    }
  }

 private:
  StoredSource compressed_;
  std::vector<std::uint8_t> input_;
  z_stream stream_{};
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace deflate

// A descriptor is an optional four-byte signature, a CRC and two sizes of four bytes each, or
// eight for ZIP64. That makes 12 or 16 bytes, or 20 or 24, and the longer form is read only after
// the signature was seen.
Status check_data_descriptor(const ArchiveFile& file, const SelectedJarEntry& entry, std::uint64_t position,
                             std::string_view entry_name) {
  std::array<std::uint8_t, 24> d{};
  const std::size_t length = entry.is_zip64 ? 24 : 16;
  TRY(file.read_at(position, std::span(d).first(length - 4)));
  std::size_t at = 0;
  if (le32(d.data()) == zip::kDataDescriptorSignature) {
    TRY(file.read_at(position, std::span(d).first(length)));
    at = 4;
  }
  // For ZIP64 with a signature, the CRC is at 4 and the sizes are at 8 and 16, ending at 24.
  const std::uint32_t crc = le32(d.data() + at);
  const std::uint64_t compressed = entry.is_zip64 ? le64(d.data() + at + 4) : le32(d.data() + at + 4);
  const std::uint64_t uncompressed = entry.is_zip64 ? le64(d.data() + at + 12) : le32(d.data() + at + 8);
  if (crc != entry.crc32 || compressed != entry.compressed_size || uncompressed != entry.uncompressed_size) {
    return jar_failure(fmt::format("JAR entry `{}` has an inconsistent data descriptor", entry_name));
  }
  return ok();
}

Result<std::optional<std::string>> read_selected(const LocatedArchive& archive, std::string_view entry_name,
                                                 std::uint64_t max_bytes, std::span<std::uint8_t> buffer) {
  const Selection selection = TRY(select(archive, entry_name, SelectMode::Read, buffer));
  if (!selection.entry) return std::optional<std::string>();
  const SelectedJarEntry& entry = *selection.entry;
  if (entry.uncompressed_size < 1 || entry.uncompressed_size > max_bytes) {
    return jar_failure(fmt::format("JAR entry `{}` is empty or exceeds its safety bound", entry_name));
  }
  // Selection carries only the directory's view, so the local header is read again to learn where
  // the data starts.
  const LocalHeader local = TRY(read_local_header(archive.file, entry.local_header_position));
  std::unique_ptr<ByteSource> source;
  if (entry.method == 0) {
    source = std::make_unique<StoredSource>(archive.file, local.data_start, entry.compressed_size);
  } else if (entry.method == 8) {
    source = std::make_unique<deflate::Decoder>(archive.file, local.data_start, entry.compressed_size);
  } else {
    __builtin_printf("internal error: entered unreachable code: selected compression was checked\n");
    __builtin_abort();
  }
  std::string payload;
  // The size comes from the archive, bounded by max_bytes, so running out of memory is returned as
  // an error for this entry.
  try {
    payload.resize(static_cast<std::size_t>(entry.uncompressed_size));
  } catch (const std::bad_alloc&) {
    return jar_failure(fmt::format("JAR entry `{}` payload allocation failed", entry_name));
  }
  const auto invalid = [&](const VelmoraError& error) {
    return jar_failure(fmt::format("invalid JAR entry `{}`: {}", entry_name, error.text()));
  };
  auto* out = reinterpret_cast<std::uint8_t*>(payload.data());
  std::size_t produced = 0;
  // Sources may return short counts, so reading goes on until the declared size is filled; a zero
  // before that means the data is too short.
  while (produced < payload.size()) {
    auto got = source->read(std::span(out + produced, payload.size() - produced));
    if (!got) return invalid(got.error());
    if (*got == 0) return invalid(VelmoraError::message("entry data ended before its declared size"));
    produced += *got;
  }
  // The verifying reader's check at the declared size.
  if (static_cast<std::uint32_t>(crc32(0L, out, static_cast<uInt>(payload.size()))) != entry.crc32) {
    return invalid(VelmoraError::message("entry data does not match its CRC-32"));
  }
  // Asks for one byte beyond the declared size. An entry that declares 100 bytes but yields 101 is
  // caught here, and a DEFLATE stream that has filled the payload must still reach its end marker.
  std::array<std::uint8_t, 1> one{};
  auto more = source->read(one);
  if (!more) return invalid(more.error());
  if (*more != 0) return jar_failure(fmt::format("JAR entry `{}` has an invalid decompressed size", entry_name));
  if (entry.uses_data_descriptor) {
    TRY(check_data_descriptor(archive.file, entry, TRY(data_end(local, entry.compressed_size)), entry_name));
  }
  return std::optional<std::string>(std::move(payload));
}

// Runs body on the located archive and adds the JAR's path to its errors. The buffer is on loan
// for the callback, so body must return values that do not point into it.
template <class T, class Body>
Result<T> with_archive(const std::filesystem::path& jar_path, std::uint64_t bound, Body&& body) {
  const OpenedStableFile opened = TRY(open_stable_fingerprint_file(jar_path, "JAR", bound, false));
  struct stat status {};
  if (::fstat(opened.descriptor.get(), &status) != 0) return jar_failure(IoError::from_errno(errno).text());
  const auto end = static_cast<std::uint64_t>(status.st_size);
  const std::string shown = paths::display(jar_path);
  return inspection_scratch::with_buffer(
      inspection_scratch::MAX_BYTES, [&](std::span<std::uint8_t> buffer) -> Result<T> {
        auto located = locate(opened.descriptor.get(), end, buffer);
        std::optional<Result<T>> outcome;
        if (located) outcome.emplace(body(*located, buffer));
        // Runs whether or not locating or body failed, and before either error is looked at, so a
        // change to the file is reported first.
        TRY(validate_stable_fingerprint_file(opened.descriptor.get(), jar_path, "JAR", opened.revision));
        if (!located) return jar_failure(fmt::format("invalid JAR `{}`: {}", shown, located.error().text()));
        // outcome is filled whenever located succeeded, and the line above has already returned in
        // the other case.
        if (!*outcome) return jar_failure(fmt::format("cannot inspect JAR `{}`: {}", shown, outcome->error().text()));
        return std::move(*outcome);
      });
}

}  // namespace

Result<std::optional<std::string>> read(const std::filesystem::path& jar_path, std::string_view entry_name,
                                        std::uint64_t max_bytes) {
  return with_archive<std::optional<std::string>>(jar_path, READ_JAR_MAX_BYTES,
                                                  [&](const LocatedArchive& archive, std::span<std::uint8_t> buffer) {
                                                    return read_selected(archive, entry_name, max_bytes, buffer);
                                                  });
}

Result<bool> contains(const std::filesystem::path& jar_path, std::string_view entry_name) {
  return with_archive<bool>(jar_path, CONTAINS_JAR_MAX_BYTES,
                            [&](const LocatedArchive& archive, std::span<std::uint8_t> buffer) -> Result<bool> {
                              // No payload is read here, so an entry that is empty or has a wrong
                              // CRC-32 still counts as present.
                              const Selection selection =
                                  TRY(select(archive, entry_name, SelectMode::Contains, buffer));
                              return selection.entry.has_value();
                            });
}

}  // namespace velmora::headless_jps::jar_entry
