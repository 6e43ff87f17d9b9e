/*
 * Checks the ZIP record code on strings built in memory, with no archive file involved. Headers
 * are written, read back and compared field by field; the ZIP64 records are first spelled out by
 * hand with le, so reader and writer are also held to a fixed byte layout. The later tests cover
 * finding the end records near an archive's tail, where a comment can imitate a record, and then
 * walking extra fields and taking 64-bit sizes and offsets from them.
 */
#include "zip/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::zip {
namespace {

// Gives the lowest `bytes` bytes of value, lowest first: le(0x7075, 2) is 0x75 then 0x70. Higher
// bytes are dropped silently, so the width must fit the value. It must not exceed 8, because
// shifting a 64-bit value by 64 is undefined.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

TEST(ZipRecords, WrittenRecordsReadBackFieldByField) {
  // Within a record no two fields share a value, so a reader or writer that swaps two fields can't
  // go unnoticed.
  LocalHeader local{.version_needed = 20, .flags = 0x0808, .method = 8, .time = 0x1234, .date = 0x5678,
                    .crc32 = 0x89abcdef, .compressed_size = 0x01020304, .uncompressed_size = 0x05060708,
                    .name_length = 9, .extra_length = 11};
  CentralHeader central{.made_by = 0x031e, .version_needed = 45, .flags = 1, .method = 0, .time = 2, .date = 3,
                        .crc32 = 0xdeadbeef, .compressed_size = 0x11121314, .uncompressed_size = 0x15161718,
                        .name_length = 4, .extra_length = 5, .comment_length = 6, .start_disk = 7,
                        .internal_attributes = 8, .external_attributes = 0x81a40000, .local_header_offset = 0x21222324};
  EndRecord end{.this_disk = 1, .directory_disk = 2, .disk_entries = 3, .total_entries = 4,
                .directory_size = 0x31323334, .directory_offset = 0x41424344, .comment_length = 5};
  // The records stand back to back, so a record's offset is the sum of the fixed sizes before it.
  // The declared name, extra and comment lengths have no bytes behind them here: parsing looks
  // only at the fixed part.
  std::string bytes;
  append_local_header(bytes, local);
  append_central_header(bytes, central);
  append_end_record(bytes, end);
  ASSERT_EQ(bytes.size(), kLocalHeaderSize + kCentralHeaderSize + kEndRecordSize);
  EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");

  const std::string_view all(bytes);
  const auto read_local = parse_local_header(all);
  ASSERT_TRUE(read_local);
  EXPECT_EQ(std::tuple(read_local->version_needed, read_local->flags, read_local->method, read_local->time,
                       read_local->date, read_local->crc32, read_local->compressed_size,
                       read_local->uncompressed_size, read_local->name_length, read_local->extra_length),
            std::tuple(local.version_needed, local.flags, local.method, local.time, local.date, local.crc32,
                       local.compressed_size, local.uncompressed_size, local.name_length, local.extra_length));
  // size() adds the variable parts to the fixed 30 bytes, so here it is 50, more than was written.
  EXPECT_EQ(read_local->size(), 30u + 9 + 11);

  const auto read_central = parse_central_header(all.substr(kLocalHeaderSize));
  ASSERT_TRUE(read_central);
  EXPECT_EQ(std::tuple(read_central->made_by, read_central->version_needed, read_central->flags,
                       read_central->method, read_central->time, read_central->date, read_central->crc32,
                       read_central->compressed_size, read_central->uncompressed_size),
            std::tuple(central.made_by, central.version_needed, central.flags, central.method, central.time,
                       central.date, central.crc32, central.compressed_size, central.uncompressed_size));
  EXPECT_EQ(std::tuple(read_central->name_length, read_central->extra_length, read_central->comment_length,
                       read_central->start_disk, read_central->internal_attributes,
                       read_central->external_attributes, read_central->local_header_offset),
            std::tuple(central.name_length, central.extra_length, central.comment_length, central.start_disk,
                       central.internal_attributes, central.external_attributes, central.local_header_offset));
  EXPECT_EQ(read_central->size(), 46u + 4 + 5 + 6);

  const auto read_end = parse_end_record(all.substr(kLocalHeaderSize + kCentralHeaderSize));
  ASSERT_TRUE(read_end);
  EXPECT_EQ(std::tuple(read_end->this_disk, read_end->directory_disk, read_end->disk_entries,
                       read_end->total_entries, read_end->directory_size, read_end->directory_offset,
                       read_end->comment_length),
            std::tuple(end.this_disk, end.directory_disk, end.disk_entries, end.total_entries, end.directory_size,
                       end.directory_offset, end.comment_length));

  // Another record's signature, or too few bytes, is no record.
  EXPECT_FALSE(parse_central_header(all));
  // One byte less than the fixed part is already refused, even though the signature is intact.
  EXPECT_FALSE(parse_local_header(all.substr(0, kLocalHeaderSize - 1)));
  EXPECT_FALSE(parse_end_record(all.substr(kLocalHeaderSize + kCentralHeaderSize, kEndRecordSize - 1)));

  const std::string locator = le(kZip64LocatorSignature, 4) + le(7, 4) + le(0x0102030405060708, 8) + le(9, 4);
  const auto read_locator = parse_zip64_locator(locator);
  ASSERT_TRUE(read_locator);
  EXPECT_EQ(std::tuple(read_locator->end_record_disk, read_locator->end_record_offset, read_locator->total_disks),
            std::tuple(7u, 0x0102030405060708u, 9u));
  // The 44 counts the bytes after the size field itself: the record is 56 bytes, less 4 for the
  // signature and 8 for the size. The directory size and offset need more than 32 bits, so a
  // reader that cut them short would fail.
  const std::string zip64 = le(kZip64EndRecordSignature, 4) + le(44, 8) + le(0x031e, 2) + le(45, 2) + le(1, 4) +
                            le(2, 4) + le(3, 8) + le(4, 8) + le(0x1'0000'0005, 8) + le(0x2'0000'0006, 8);
  const auto read_zip64 = parse_zip64_end_record(zip64);
  ASSERT_TRUE(read_zip64);
  EXPECT_EQ(std::tuple(read_zip64->record_size, read_zip64->made_by, read_zip64->version_needed, read_zip64->disk,
                       read_zip64->directory_disk, read_zip64->disk_entries, read_zip64->total_entries,
                       read_zip64->directory_size, read_zip64->directory_offset),
            std::tuple(std::uint64_t{44}, std::uint16_t{0x031e}, std::uint16_t{45}, 1u, 2u, std::uint64_t{3},
                       std::uint64_t{4}, std::uint64_t{0x1'0000'0005}, std::uint64_t{0x2'0000'0006}));

  // The writers lay the ZIP64 records out byte for byte as above.
  std::string written;
  append_zip64_end_record(written, *read_zip64);
  EXPECT_EQ(written, zip64);
  written.clear();
  append_zip64_locator(written, *read_locator);
  EXPECT_EQ(written, locator);
}

// An end record with `comment` after it.
std::string end_record(std::string_view comment, std::uint16_t declared_comment) {
  std::string out;
  EndRecord end;
  // The declared length is independent of the comment really appended, which lets a test build
  // records whose comment is too short or missing.
  end.comment_length = declared_comment;
  append_end_record(out, end);
  return out.append(comment);
}

TEST(ZipRecords, TheEndRecordSearchTakesTheLastRecordWhoseCommentFits) {
  // A comment may hold bytes that look like an end record whose own comment ends early.
  const std::string decoy = end_record("", 0);
  // The real record starts at 4 and declares 26 comment bytes: the 22-byte decoy plus "tail". The
  // decoy starts at 26 and declares no comment, so it ends at 48 while the archive ends at 52.
  // Under `exact` only the real record fits, as 4 + 22 + 26 = 52; `within` lets a comment stop
  // early and so takes the later decoy.
  const std::string archive = "data" + end_record(decoy + "tail", static_cast<std::uint16_t>(decoy.size() + 4));
  const std::size_t real = 4;
  const std::size_t fake = 4 + kEndRecordSize;
  const std::string commented = end_record("", 1);
  struct Case {
    // A view, so the rows must cut it with string_view's substr: std::string's substr would return
    // a temporary that is gone before the loop runs.
    std::string_view window;
    // Bytes of the archive that follow the window. The comment is measured against window size
    // plus this: 49 + 3 gives 52 and finds the real record, 49 + 0 finds none.
    std::uint64_t after;
    CommentEnd rule;
    std::optional<std::size_t> found;
  } cases[] = {
      {archive, 0, CommentEnd::exact, real},
      {archive, 0, CommentEnd::within, fake},
      // The window stops short of the archive's end (a search in chunks).
      {std::string_view(archive).substr(0, archive.size() - 3), 3, CommentEnd::exact, real},
      {std::string_view(archive).substr(0, archive.size() - 3), 0, CommentEnd::exact, std::nullopt},
      // A record must lie whole inside the window.
      {std::string_view(archive).substr(0, real + kEndRecordSize - 1), 100, CommentEnd::within, std::nullopt},
      {commented, 0, CommentEnd::exact, std::nullopt},
      {commented, 1, CommentEnd::exact, 0},
      {"short", 0, CommentEnd::within, std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows share one EXPECT line, so the trace is what points to the failing one.
    SCOPED_TRACE(::testing::Message() << "window " << c.window.size() << " after " << c.after);
    EXPECT_EQ(find_end_record(c.window, c.after, c.rule), c.found);
  }
}

TEST(ZipRecords, TheZip64EndRecordMustEndAtTheWindowsEnd) {
  const auto record = [](std::uint64_t declared, std::size_t extensible) {
    // Always 56 bytes plus the extensible ones, whatever `declared` says, so the declared size can
    // be made to disagree with the real one.
    return le(kZip64EndRecordSignature, 4) + le(declared, 8) + std::string(44 + extensible, '\0');
  };
  EXPECT_EQ(find_zip64_end_record("prefix" + record(44, 0)), 6u);
  // The declared size covers the extra six bytes too: 6 + 12 + 50 = 68, the window's size.
  EXPECT_EQ(find_zip64_end_record("prefix" + record(50, 6)), 6u);  // with extensible data
  // The record ends at 62 but the window at 63, and one stray byte is enough to refuse it.
  EXPECT_EQ(find_zip64_end_record("prefix" + record(44, 0) + "x"), std::nullopt);
  // With 43 declared the record would end one byte before the window does.
  EXPECT_EQ(find_zip64_end_record("prefix" + record(43, 0)), std::nullopt);
  EXPECT_EQ(find_zip64_end_record(record(44, 0).substr(1)), std::nullopt);
}

TEST(ZipRecords, ExtraFieldsAndTheZip64Values) {
  const std::string unicode = le(0x7075, 2) + le(3, 2) + "abc";
  const std::string wide = le(kZip64ExtraId, 2) + le(16, 2) + le(0x1'0000'0001, 8) + le(0x1'0000'0002, 8);
  std::vector<std::uint16_t> ids;
  const std::string both = unicode + wide;
  ExtraFields fields(both);
  while (const auto field = fields.next()) ids.push_back(field->id);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x7075, kZip64ExtraId}));
  // next() returns nothing both at a proper end and at a cut field; truncated() tells the two
  // apart.
  EXPECT_FALSE(fields.truncated());

  // The first tail is too short for the four bytes of id and length. The second has both but
  // declares nine data bytes where five follow.
  for (const std::string& tail : {std::string("\x01\x00\x09"), le(1, 2) + le(9, 2) + "short"}) {
    const std::string bytes = unicode + tail;
    ExtraFields cut(bytes);
    // The whole field ahead of the cut is still handed out; only the next call stops.
    ASSERT_TRUE(cut.next());
    EXPECT_FALSE(cut.next());
    EXPECT_TRUE(cut.truncated());
  }

  // Only the values that overflowed are in the field, in this order.
  std::uint64_t uncompressed = kZip64Marker32, compressed = 7, offset = kZip64Marker32;
  // substr(4) drops the id and length and leaves the 16 data bytes. Only a value equal to the
  // marker takes the next eight: uncompressed gets the first, compressed keeps its 7 without using
  // any, and offset gets the second.
  EXPECT_TRUE(apply_zip64_extra(wide.substr(4), uncompressed, compressed, offset));
  EXPECT_EQ(std::tuple(uncompressed, compressed, offset),
            std::tuple(std::uint64_t{0x1'0000'0001}, std::uint64_t{7}, std::uint64_t{0x1'0000'0002}));
  uncompressed = compressed = offset = kZip64Marker32;
  // Three markers need 24 bytes and only 16 are there, so the call fails.
  EXPECT_FALSE(apply_zip64_extra(wide.substr(4), uncompressed, compressed, offset));
  // The value that found no bytes keeps its marker. The test says nothing about the other two
  // after a failure.
  EXPECT_EQ(offset, kZip64Marker32);
}

}  // namespace
}  // namespace velmora::zip
