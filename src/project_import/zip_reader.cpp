/*
 * Reads ZIP entries through a descriptor that it borrows and that must stay open while a reader or
 * stream is in use. ZipReader::open has locate_zip_directory find the central directory, then
 * loads it whole and turns its headers into entries. ZipReader::stream follows one entry to its
 * local header and returns a ZipEntryStream, which copies or inflates the data piece by piece.
 * Offsets stored in the archive are shifted by archive_offset before use. Reads are positioned, so
 * streams keep their own place and don't disturb each other through the shared file offset.
 */
#include "project_import/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "zip/records.hpp"

namespace velmora::project_import {

namespace {

// The furthest from the end of the file that an end record can start: the record itself plus the
// longest comment, 22 + 65535 = 65557 bytes.
constexpr std::size_t kTailBytes = zip::kEndRecordSize + zip::kMaxCommentSize;
constexpr std::size_t kInputChunk = 65536;

VelmoraError zip_failure(std::string text) { return VelmoraError(ZipError{std::move(text)}); }

// Returns the name unchanged, not normalised, if no step of it climbs above its starting folder.
// "a/../b" goes through depths 1, 0, 1 and is kept; "a/../../b" reaches -1 and gives nothing. A
// NUL is refused because C path calls would cut the name there.
std::optional<std::string> enclosed(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  int depth = 0;
  std::size_t start = 0;
  // With <= the part after a trailing slash is visited too; it is empty and leaves the depth
  // alone. After the last part, start is size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return std::string(name);
}

}  // namespace

// pread may return fewer bytes than asked or be interrupted, so it is repeated until the buffer is
// full. A zero count means the file ended early and is an error; a size of zero succeeds without
// reading.
Status read_exact_at(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (count == 0) return VelmoraError(IoError::custom(IoKind::unexpected_eof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(count);
  }
  return ok();
}

Result<ZipDirectoryLocation> locate_zip_directory(int fd, std::uint64_t archive_size, std::uint64_t archive_offset) {
  if (archive_size < zip::kEndRecordSize) return zip_failure("invalid Zip archive: archive is too small");
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(archive_size, kTailBytes));
  std::string tail(tail_size, '\0');
  if (auto read = read_exact_at(fd, archive_size - tail_size, tail.data(), tail_size); !read) {
    return zip_failure(read.error().text());
  }
  const auto end_at = zip::find_end_record(tail, 0, zip::CommentEnd::exact);
  if (!end_at) return zip_failure("invalid Zip archive: could not find central directory end");
  const zip::EndRecord end = *zip::parse_end_record(std::string_view(tail).substr(*end_at));
  // Turns the position within the tail into one within the file. For 100,000 bytes the tail starts
  // at 34,443, so a record found at 65,535 lies at 99,978, and its 22 bytes end the file.
  const std::uint64_t end_position = archive_size - tail_size + *end_at;
  ZipDirectoryLocation location{end.total_entries, end.directory_size, end.directory_offset};
  // A ZIP64 locator stands directly before the end record; if there is no room for one, the plain
  // record's values hold.
  if (end_position >= zip::kZip64LocatorSize) {
    char locator_bytes[zip::kZip64LocatorSize];
    if (auto read = read_exact_at(fd, end_position - sizeof locator_bytes, locator_bytes, sizeof locator_bytes);
        !read) {
      return zip_failure(read.error().text());
    }
    // Once a locator is recognised its record must be readable and valid, and its three values
    // replace those of the plain record together. There is no falling back to the plain ones.
    if (const auto locator = zip::parse_zip64_locator({locator_bytes, sizeof locator_bytes})) {
      const std::uint64_t record = locator->end_record_offset + archive_offset;
      char zip64_bytes[zip::kZip64EndRecordSize];
      // Testing record against the size first keeps the subtraction from wrapping below zero.
      if (record > archive_size || archive_size - record < sizeof zip64_bytes) {
        return zip_failure("invalid Zip archive: ZIP64 end record out of bounds");
      }
      if (auto read = read_exact_at(fd, record, zip64_bytes, sizeof zip64_bytes); !read) {
        return zip_failure(read.error().text());
      }
      const auto zip64 = zip::parse_zip64_end_record({zip64_bytes, sizeof zip64_bytes});
      if (!zip64) return zip_failure("invalid Zip archive: invalid ZIP64 end record");
      location = {zip64->total_entries, zip64->directory_size, zip64->directory_offset};
    }
  }
  return location;
}

Result<ZipReader> ZipReader::open(int fd, std::uint64_t archive_size, std::uint64_t archive_offset) {
  const auto [entries, cd_size, cd_offset] = TRY(locate_zip_directory(fd, archive_size, archive_offset));
  const std::uint64_t cd_start = cd_offset + archive_offset;
  // The first comparison catches a sum that wrapped past 64 bits. The other two keep the whole
  // directory inside the file, so the buffer below is no larger than the archive.
  if (cd_start < cd_offset || cd_start > archive_size || archive_size - cd_start < cd_size) {
    return zip_failure("invalid Zip archive: central directory out of bounds");
  }
  std::string directory(static_cast<std::size_t>(cd_size), '\0');
  if (auto read = read_exact_at(fd, cd_start, directory.data(), directory.size()); !read) {
    return zip_failure(read.error().text());
  }
  ZipReader reader;
  reader.fd_ = fd;
  reader.archive_size_ = archive_size;
  reader.archive_offset_ = archive_offset;
  reader.central_directory_start_ = cd_start;
  std::set<std::string> names;
  std::size_t position = 0;
  // The declared entry count drives the loop, not the directory's length. A count too high for the
  // bytes present ends in an error.
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (directory.size() - position < zip::kCentralHeaderSize) {
      return zip_failure("invalid Zip archive: truncated central directory");
    }
    const std::string_view record = std::string_view(directory).substr(position);
    const auto header = zip::parse_central_header(record);
    if (!header) return zip_failure("invalid Zip archive: invalid central directory header");
    ZipReaderEntry entry;
    entry.method = header->method;
    entry.crc32 = header->crc32;
    entry.compressed_size = header->compressed_size;
    entry.uncompressed_size = header->uncompressed_size;
    entry.local_header_offset = header->local_header_offset;
    // Must precede the substr calls, which throw when they start past the end. It also keeps
    // position within the directory, so the subtraction at the top of the loop can't wrap.
    if (record.size() < header->size()) return zip_failure("invalid Zip archive: truncated central directory entry");
    entry.name = record.substr(zip::kCentralHeaderSize, header->name_length);
    // A truncated extra field is ignored; a truncated ZIP64 value is not.
    zip::ExtraFields extra(record.substr(zip::kCentralHeaderSize + header->name_length, header->extra_length));
    while (const auto field = extra.next()) {
      if (field->id == zip::kZip64ExtraId &&
          !zip::apply_zip64_extra(field->data, entry.uncompressed_size, entry.compressed_size,
                                  entry.local_header_offset)) {
        return zip_failure("invalid Zip archive: truncated ZIP64 extra field");
      }
    }
    const std::uint32_t external = header->external_attributes;
    entry.encrypted = (header->flags & 1) != 0;
    entry.is_directory = entry.name.ends_with('/');
    // A high byte of 3 in made_by marks a Unix creator, whose file mode sits in the upper 16 bits:
    // 0x81ED0000 gives 0100755, an executable regular file. A mode of zero counts as absent.
    if ((header->made_by >> 8) == 3 && (external >> 16) != 0) entry.unix_mode = external >> 16;
    // 0170000 masks the file type and 0120000 is a symbolic link, so mode 0120777 is one. Without
    // a Unix mode an entry isn't reported as a link.
    entry.is_symlink = entry.unix_mode && (*entry.unix_mode & 0170000) == 0120000;
    entry.enclosed_path = enclosed(entry.name);
    names.insert(entry.name);
    reader.entries_.push_back(std::move(entry));
    position += static_cast<std::size_t>(header->size());
  }
  reader.distinct_names_ = names.size();
  return reader;
}

// Only stored (0) and deflated (8) entries are handed out. Another method fails here, when the
// entry is asked for, and not while the archive is opened.
Result<ZipReaderEntry> ZipReader::entry(std::size_t index) const {
  if (index >= entries_.size()) return zip_failure(fmt::format("invalid Zip archive: no entry {}", index));
  const ZipReaderEntry& entry = entries_[index];
  if (entry.method != 0 && entry.method != 8) {
    return zip_failure(fmt::format("unsupported Zip archive: compression method {} is not supported", entry.method));
  }
  return entry;
}

// Kept on the heap because zlib's internal state points back at its z_stream: moving a
// ZipEntryStream then moves only the pointer, and the inflater stays where it was initialised.
struct ZipEntryStream::State {
  int fd = -1;
  std::uint64_t next = 0;       // file position of the next compressed byte
  std::uint64_t remaining = 0;  // compressed bytes not yet read
  bool deflated = false;
  bool finished = false;
  bool checked = false;
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  z_stream inflater{};
  // Set only after inflateInit2 succeeds, so the destructor doesn't end an inflater that was never
  // started.
  bool inflater_ready = false;
  std::vector<char> input;
  ~State() {
    if (inflater_ready) inflateEnd(&inflater);
  }
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
ZipEntryStream::~ZipEntryStream() = default;

// Sizes, method and checksum come from the central directory; the local header serves only to find
// where the data starts.
Result<ZipEntryStream> ZipReader::stream(std::size_t index) const {
  const ZipReaderEntry entry = TRY(this->entry(index));
  char header_bytes[zip::kLocalHeaderSize];
  const std::uint64_t local = archive_offset_ + entry.local_header_offset;
  if (local < archive_offset_ || local > archive_size_ || archive_size_ - local < sizeof header_bytes) {
    return zip_failure("invalid Zip archive: local header out of bounds");
  }
  if (auto read = read_exact_at(fd_, local, header_bytes, sizeof header_bytes); !read) {
    return zip_failure(read.error().text());
  }
  const auto header = zip::parse_local_header({header_bytes, sizeof header_bytes});
  if (!header) return zip_failure("invalid Zip archive: invalid local file header");
  // The local name and extra field can differ in length from the central ones, so the data
  // position must come from the local header's own size.
  const std::uint64_t data = local + header->size();
  if (data > archive_size_ || archive_size_ - data < entry.compressed_size) {
    return zip_failure("invalid Zip archive: entry data out of bounds");
  }
  auto state = std::make_unique<ZipEntryStream::State>();
  state->fd = fd_;
  state->next = data;
  state->remaining = entry.compressed_size;
  state->deflated = entry.method == 8;
  state->expected_crc = entry.crc32;
  state->crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  if (state->deflated) {
    // Negative window bits select raw deflate, the form ZIP stores, without zlib's header and
    // trailer.
    if (inflateInit2(&state->inflater, -MAX_WBITS) != Z_OK) return zip_failure("could not start inflating a Zip entry");
    state->inflater_ready = true;
    state->input.resize(kInputChunk);
  }
  return ZipEntryStream(std::move(state));
}

// Fills up to size bytes and returns zero at the end. Callers must go on until that zero, because
// a wrong checksum is reported only there, after the data has been handed out. With a size of zero
// the result is also zero but says nothing about the end. The uncompressed size isn't compared
// here, so counting is the caller's part.
Result<std::size_t> ZipEntryStream::read(char* buffer, std::size_t size) {
  State& s = *state_;
  const auto broken = [](std::string text) { return VelmoraError(IoError::custom(IoKind::invalid_data, std::move(text))); };
  std::size_t produced = 0;
  if (!s.finished && size > 0) {
    if (!s.deflated) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.remaining));
      if (want > 0) {
        TRY(read_exact_at(s.fd, s.next, buffer, want));
        s.next += want;
        s.remaining -= want;
        produced = want;
      }
      if (s.remaining == 0) s.finished = true;
    } else {
      s.inflater.next_out = reinterpret_cast<Bytef*>(buffer);
      // zlib counts in 32-bit uInt, so one call yields at most 1 GiB, even for a larger buffer.
      s.inflater.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
      while (s.inflater.avail_out > 0 && !s.finished) {
        // Refilled only when zlib has used up the old input, since next_in points into this same
        // buffer.
        if (s.inflater.avail_in == 0 && s.remaining > 0) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s.input.size(), s.remaining));
          TRY(read_exact_at(s.fd, s.next, s.input.data(), want));
          s.next += want;
          s.remaining -= want;
          s.inflater.next_in = reinterpret_cast<Bytef*>(s.input.data());
          s.inflater.avail_in = static_cast<uInt>(want);
        }
        // Noted before inflate changes avail_in. After the refill it is true only when no
        // compressed bytes remain, so a Z_BUF_ERROR then means the data stopped before the final
        // block; with input present the loop simply goes on.
        const bool no_input = s.inflater.avail_in == 0;
        const int status = inflate(&s.inflater, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
          s.finished = true;
        } else if (status == Z_BUF_ERROR && no_input) {
          return broken("corrupt deflate stream: unexpected end of the entry's data");
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
          return broken("corrupt deflate stream");
        }
      }
      produced = static_cast<std::size_t>(reinterpret_cast<char*>(s.inflater.next_out) - buffer);
    }
    // The checksum runs over the bytes handed out, that is after inflating, as ZIP defines it.
    s.crc = static_cast<std::uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(produced)));
  }
  // The last bytes may arrive in the same call that finishes the entry, so the comparison waits
  // for a call that yields none. It is made once: after "invalid checksum" a further read returns
  // zero, so the first error must be heeded.
  if (produced == 0 && s.finished && !s.checked) {
    s.checked = true;
    if (s.crc != s.expected_crc) return broken("invalid checksum");
  }
  return produced;
}

}  // namespace velmora::project_import
