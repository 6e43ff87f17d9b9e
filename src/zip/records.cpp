/*
 * Converts ZIP records between byte strings and structs, and finds the two end records by scanning
 * backwards. A parser checks length and signature once, then reads fields at fixed offsets, so it
 * must agree with its appender on order and width. The wider integer helpers are built from the
 * 16-bit ones, which keeps the byte order independent of the host. ExtraFields walks an extra
 * area, and the data of a ZIP64 field it yields is what apply_zip64_extra takes.
 */
#include "zip/records.hpp"

namespace velmora::zip {
namespace {

// The length test comes first because le32 reads four bytes unchecked. Callers pass a whole fixed
// record's size, so success also covers the offsets they read next, but not the name, extra field
// or comment behind them.
bool starts_with_record(std::string_view bytes, std::size_t size, std::uint32_t signature) noexcept {
  return bytes.size() >= size && le32(bytes.data()) == signature;
}

}  // namespace

// Reading through unsigned char keeps bytes of 0x80 and above from being sign-extended, and needs
// no alignment. The bytes 34 12 give 0x1234.
std::uint16_t le16(const void* bytes) noexcept {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t le32(const void* bytes) noexcept {
  const auto* b = static_cast<const unsigned char*>(bytes);
  // The cast comes before the shift because a 16-bit value is promoted to int, and 0x8000 shifted
  // by 16 would not fit one.
  return le16(b) | (static_cast<std::uint32_t>(le16(b + 2)) << 16);
}

std::uint64_t le64(const void* bytes) noexcept {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return le32(b) | (static_cast<std::uint64_t>(le32(b + 4)) << 32);
}

void append_le16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void append_le32(std::string& out, std::uint32_t value) {
  // The low half goes first: 0x04034b50 splits into 0x4b50 and 0x0403 and is written as 50 4b 03
  // 04.
  append_le16(out, static_cast<std::uint16_t>(value & 0xffff));
  append_le16(out, static_cast<std::uint16_t>(value >> 16));
}

void append_le64(std::string& out, std::uint64_t value) {
  append_le32(out, static_cast<std::uint32_t>(value & 0xffffffff));
  append_le32(out, static_cast<std::uint32_t>(value >> 32));
}

CentralHeader central_header_of(const LocalHeader& local) noexcept {
  CentralHeader central;
  central.version_needed = local.version_needed;
  central.flags = local.flags;
  central.method = local.method;
  central.time = local.time;
  central.date = local.date;
  central.crc32 = local.crc32;
  central.compressed_size = local.compressed_size;
  central.uncompressed_size = local.uncompressed_size;
  central.name_length = local.name_length;
  // This is the local extra field's length. A caller that writes a different extra field in the
  // directory must set it again, since size() and the appender use it as it stands.
  central.extra_length = local.extra_length;
  return central;
}

std::optional<LocalHeader> parse_local_header(std::string_view bytes) noexcept {
  if (!starts_with_record(bytes, kLocalHeaderSize, kLocalHeaderSignature)) return std::nullopt;
  const char* p = bytes.data();
  LocalHeader header;
  // Offsets count from the signature, which fills bytes 0 to 3. The last field, at 28, ends at 30,
  // where the name begins.
  header.version_needed = le16(p + 4);
  header.flags = le16(p + 6);
  header.method = le16(p + 8);
  header.time = le16(p + 10);
  header.date = le16(p + 12);
  header.crc32 = le32(p + 14);
  header.compressed_size = le32(p + 18);
  header.uncompressed_size = le32(p + 22);
  header.name_length = le16(p + 26);
  header.extra_length = le16(p + 28);
  return header;
}

std::optional<CentralHeader> parse_central_header(std::string_view bytes) noexcept {
  if (!starts_with_record(bytes, kCentralHeaderSize, kCentralHeaderSignature)) return std::nullopt;
  const char* p = bytes.data();
  CentralHeader header;
  // This field has no counterpart in the local header and moves the shared ones two bytes on:
  // crc32 is at 16 here, at 14 there.
  header.made_by = le16(p + 4);
  header.version_needed = le16(p + 6);
  header.flags = le16(p + 8);
  header.method = le16(p + 10);
  header.time = le16(p + 12);
  header.date = le16(p + 14);
  header.crc32 = le32(p + 16);
  header.compressed_size = le32(p + 20);
  header.uncompressed_size = le32(p + 24);
  header.name_length = le16(p + 28);
  header.extra_length = le16(p + 30);
  header.comment_length = le16(p + 32);
  header.start_disk = le16(p + 34);
  header.internal_attributes = le16(p + 36);
  header.external_attributes = le32(p + 38);
  header.local_header_offset = le32(p + 42);
  return header;
}

std::optional<EndRecord> parse_end_record(std::string_view bytes) noexcept {
  if (!starts_with_record(bytes, kEndRecordSize, kEndRecordSignature)) return std::nullopt;
  const char* p = bytes.data();
  EndRecord record;
  record.this_disk = le16(p + 4);
  record.directory_disk = le16(p + 6);
  record.disk_entries = le16(p + 8);
  record.total_entries = le16(p + 10);
  record.directory_size = le32(p + 12);
  record.directory_offset = le32(p + 16);
  record.comment_length = le16(p + 20);
  return record;
}

std::optional<Zip64Locator> parse_zip64_locator(std::string_view bytes) noexcept {
  if (!starts_with_record(bytes, kZip64LocatorSize, kZip64LocatorSignature)) return std::nullopt;
  const char* p = bytes.data();
  // The braces fill the members in declaration order, so reordering Zip64Locator would silently
  // mix up these values.
  return Zip64Locator{le32(p + 4), le64(p + 8), le32(p + 16)};
}

std::optional<Zip64EndRecord> parse_zip64_end_record(std::string_view bytes) noexcept {
  if (!starts_with_record(bytes, kZip64EndRecordSize, kZip64EndRecordSignature)) return std::nullopt;
  const char* p = bytes.data();
  Zip64EndRecord record;
  // Returned unchecked. The value leaves out the signature and itself, 12 bytes, so a record of
  // just the 56 fixed bytes holds 44.
  record.record_size = le64(p + 4);
  record.made_by = le16(p + 12);
  record.version_needed = le16(p + 14);
  record.disk = le32(p + 16);
  record.directory_disk = le32(p + 20);
  record.disk_entries = le64(p + 24);
  record.total_entries = le64(p + 32);
  record.directory_size = le64(p + 40);
  record.directory_offset = le64(p + 48);
  return record;
}

void append_local_header(std::string& out, const LocalHeader& header) {
  append_le32(out, kLocalHeaderSignature);
  append_le16(out, header.version_needed);
  append_le16(out, header.flags);
  append_le16(out, header.method);
  append_le16(out, header.time);
  append_le16(out, header.date);
  append_le32(out, header.crc32);
  append_le32(out, header.compressed_size);
  append_le32(out, header.uncompressed_size);
  append_le16(out, header.name_length);
  append_le16(out, header.extra_length);
}

void append_central_header(std::string& out, const CentralHeader& header) {
  // The widths written here must add up to kCentralHeaderSize, 46, because the parser and size()
  // rely on it.
  append_le32(out, kCentralHeaderSignature);
  append_le16(out, header.made_by);
  append_le16(out, header.version_needed);
  append_le16(out, header.flags);
  append_le16(out, header.method);
  append_le16(out, header.time);
  append_le16(out, header.date);
  append_le32(out, header.crc32);
  append_le32(out, header.compressed_size);
  append_le32(out, header.uncompressed_size);
  append_le16(out, header.name_length);
  append_le16(out, header.extra_length);
  append_le16(out, header.comment_length);
  append_le16(out, header.start_disk);
  append_le16(out, header.internal_attributes);
  append_le32(out, header.external_attributes);
  append_le32(out, header.local_header_offset);
}

void append_end_record(std::string& out, const EndRecord& record) {
  append_le32(out, kEndRecordSignature);
  append_le16(out, record.this_disk);
  append_le16(out, record.directory_disk);
  append_le16(out, record.disk_entries);
  append_le16(out, record.total_entries);
  append_le32(out, record.directory_size);
  append_le32(out, record.directory_offset);
  append_le16(out, record.comment_length);
}

void append_zip64_end_record(std::string& out, const Zip64EndRecord& record) {
  append_le32(out, kZip64EndRecordSignature);
  // Written as given, not computed: a caller that appends data after the fixed fields must raise
  // it from its default of 44.
  append_le64(out, record.record_size);
  append_le16(out, record.made_by);
  append_le16(out, record.version_needed);
  append_le32(out, record.disk);
  append_le32(out, record.directory_disk);
  append_le64(out, record.disk_entries);
  append_le64(out, record.total_entries);
  append_le64(out, record.directory_size);
  append_le64(out, record.directory_offset);
}

void append_zip64_locator(std::string& out, const Zip64Locator& locator) {
  append_le32(out, kZip64LocatorSignature);
  append_le32(out, locator.end_record_disk);
  append_le64(out, locator.end_record_offset);
  append_le32(out, locator.total_disks);
}

std::optional<std::size_t> find_end_record(std::string_view window, std::uint64_t after, CommentEnd rule) noexcept {
  // Without this test the unsigned subtraction below would wrap and the scan would start far
  // outside the window.
  if (window.size() < kEndRecordSize) return std::nullopt;
  // The condition tests before it decrements, so position 0 is tried too. A 30-byte window starts
  // with 9 and the body sees 8 down to 0.
  for (std::size_t at = window.size() - kEndRecordSize + 1; at-- > 0;) {
    if (le32(window.data() + at) != kEndRecordSignature) continue;
    // The bytes from the record's comment to the archive's end.
    const std::uint64_t room = window.size() - at - kEndRecordSize + after;
    const std::uint16_t comment = le16(window.data() + at + 20);
    // The signature can also occur inside a comment, so a hit counts only if its length fits. With
    // a 30-byte window, a hit at 3 and nothing after, room is 5: exact needs a comment of 5,
    // within takes 0 to 5.
    if (rule == CommentEnd::exact ? comment == room : comment <= room) return at;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_zip64_end_record(std::string_view window) noexcept {
  if (window.size() < kZip64EndRecordSize) return std::nullopt;
  for (std::size_t at = window.size() - kZip64EndRecordSize + 1; at-- > 0;) {
    if (le32(window.data() + at) != kZip64EndRecordSignature) continue;
    const std::uint64_t size = le64(window.data() + at + 4);
    // The 12 is taken from the distance to the window's end, not added to the stored size, which
    // could wrap near the 64-bit limit. A hit at 0 in a 56-byte window needs 44.
    if (size >= kZip64EndRecordSize - 12 && size == window.size() - at - 12) return at;
  }
  return std::nullopt;
}

std::optional<ExtraField> ExtraFields::next() noexcept {
  // A truncated walk empties rest_ as well, so later calls end here. The caller has to ask
  // truncated() to tell a clean end from a broken one.
  if (rest_.empty()) return std::nullopt;
  if (rest_.size() < 4) {
    truncated_ = true;
    rest_ = {};
    return std::nullopt;
  }
  const std::uint16_t id = le16(rest_.data());
  const std::size_t length = le16(rest_.data() + 2);
  // Subtracting is safe from wrapping because at least four bytes remain. With 10 bytes left and a
  // length of 8, 6 is less than 8 and the field is cut off.
  if (rest_.size() - 4 < length) {
    truncated_ = true;
    rest_ = {};
    return std::nullopt;
  }
  // The data is a view into the caller's buffer, which must outlive it. A zero length gives empty
  // data and still uses up four bytes, so the walk moves on.
  const ExtraField field{id, rest_.substr(4, length)};
  rest_.remove_prefix(4 + length);
  return field;
}

bool apply_zip64_extra(std::string_view data, std::uint64_t& uncompressed_size, std::uint64_t& compressed_size,
                       std::uint64_t& local_header_offset) noexcept {
  for (std::uint64_t* value : {&uncompressed_size, &compressed_size, &local_header_offset}) {
    // A value without the marker consumes nothing. If only the uncompressed size and the offset
    // are marked, the first eight bytes go to the size and the next eight to the offset. Bytes
    // left over at the end are ignored.
    if (*value != kZip64Marker32) continue;
    if (data.size() < 8) return false;
    *value = le64(data.data());
    data.remove_prefix(8);
  }
  return true;
}

}  // namespace velmora::zip
