#include "ide_plugins/zip_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace velmora::ide_plugins {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 65'535;
constexpr std::size_t kChunk = 65'536;

VelmoraError zip_error(std::string text) { return ZipError{"invalid Zip archive: " + std::move(text)}; }

std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
std::uint64_t le64(const char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// Reads up to out.size() bytes at pos; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, std::uint64_t pos, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(pos + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status read_exact(int fd, std::uint64_t pos, char* out, std::size_t size) {
  if (TRY(read_at(fd, pos, out, size)) != size) return zip_error("unexpected end of file");
  return ok();
}

// One central directory record at `pos` of the directory, with its ZIP64 sizes applied; the
// position of the next record through `next`.
Result<ZipArchive::Entry> central_record(std::string_view directory, std::size_t pos, std::string_view& name,
                                         std::size_t& next) {
  if (directory.size() - pos < kCentralRecordSize || le32(directory.data() + pos) != kCentralSignature) {
    return zip_error("invalid central directory record");
  }
  const char* p = directory.data() + pos;
  ZipArchive::Entry entry;
  entry.flags = le16(p + 8);
  entry.method = le16(p + 10);
  entry.crc = le32(p + 16);
  entry.compressed_size = le32(p + 20);
  entry.uncompressed_size = le32(p + 24);
  const std::size_t name_length = le16(p + 28);
  const std::size_t extra_length = le16(p + 30);
  const std::size_t comment_length = le16(p + 32);
  entry.local_header_offset = le32(p + 42);
  const std::size_t total = kCentralRecordSize + name_length + extra_length + comment_length;
  if (directory.size() - pos < total) return zip_error("central directory record runs past the directory");
  name = directory.substr(pos + kCentralRecordSize, name_length);

  // The ZIP64 extra field holds, in this order, those of the three values that overflowed.
  std::string_view extra = directory.substr(pos + kCentralRecordSize + name_length, extra_length);
  while (extra.size() >= 4) {
    const std::uint16_t tag = le16(extra.data());
    const std::size_t length = le16(extra.data() + 2);
    if (extra.size() - 4 < length) break;
    if (tag == 0x0001) {
      std::string_view values = extra.substr(4, length);
      for (auto* field : {&entry.uncompressed_size, &entry.compressed_size, &entry.local_header_offset}) {
        if (*field != 0xFFFFFFFFu) continue;
        if (values.size() < 8) return zip_error("truncated ZIP64 extra field");
        *field = le64(values.data());
        values.remove_prefix(8);
      }
    }
    extra.remove_prefix(4 + length);
  }
  next = pos + total;
  return entry;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(platform::UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return VelmoraError::io_last();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kEndRecordSize) return zip_error("could not find central directory end");

  // The end record: its signature searched backwards over the longest comment there can be.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + kMaxCommentSize));
  std::string tail(tail_size, '\0');
  TRY(read_exact(fd.get(), size - tail_size, tail.data(), tail_size));
  std::optional<std::size_t> end_at;
  for (std::size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
    if (le32(tail.data() + i) == kEndSignature && i + kEndRecordSize + le16(tail.data() + i + 20) <= tail_size) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return zip_error("could not find central directory end");
  const char* end = tail.data() + *end_at;
  const std::uint64_t end_position = size - tail_size + *end_at;
  if (le16(end + 4) != 0 || le16(end + 6) != 0) return zip_error("multi-disk archives are not supported");
  std::uint64_t directory_size = le32(end + 12);
  std::uint64_t directory_offset = le32(end + 16);
  std::uint64_t directory_end = end_position;

  const bool zip64 = le16(end + 10) == 0xFFFF || directory_size == 0xFFFFFFFFu || directory_offset == 0xFFFFFFFFu;
  if (zip64 && end_position >= 20) {
    std::array<char, 20> locator{};
    TRY(read_exact(fd.get(), end_position - 20, locator.data(), locator.size()));
    if (le32(locator.data()) == kZip64LocatorSignature) {
      const std::uint64_t record_at = le64(locator.data() + 8);
      std::array<char, 56> record{};
      if (record_at > size || size - record_at < record.size()) return zip_error("invalid ZIP64 end record offset");
      TRY(read_exact(fd.get(), record_at, record.data(), record.size()));
      if (le32(record.data()) != kZip64EndSignature) return zip_error("invalid ZIP64 end record");
      directory_size = le64(record.data() + 40);
      directory_offset = le64(record.data() + 48);
      directory_end = record_at;
    }
  }
  if (directory_size > directory_end) return zip_error("central directory is larger than the archive");
  // An archive with bytes before it (a self-extractor, a launcher) keeps offsets relative to
  // its own start: the directory then ends where the end record begins.
  const std::uint64_t directory_start = directory_end - directory_size;
  if (directory_offset > directory_start) return zip_error("central directory offset is past its end");

  ZipArchive archive;
  archive.size_ = size;
  archive.base_ = directory_start - directory_offset;
  archive.directory_.resize(static_cast<std::size_t>(directory_size));
  TRY(read_exact(fd.get(), directory_start, archive.directory_.data(), archive.directory_.size()));
  // Every record framed, before any is used.
  for (std::size_t pos = 0; pos < archive.directory_.size();) {
    std::string_view name;
    TRY(central_record(archive.directory_, pos, name, pos));
  }
  archive.fd_ = std::move(fd);
  return archive;
}

std::optional<ZipArchive::Entry> ZipArchive::find(std::string_view wanted) const {
  for (std::size_t pos = 0; pos < directory_.size();) {
    std::string_view name;
    auto entry = central_record(directory_, pos, name, pos);
    if (!entry) return std::nullopt;  // framed at open: not reached
    if (name == wanted) return *entry;
  }
  return std::nullopt;
}

Result<std::string> ZipArchive::read(const Entry& entry, std::uint64_t limit) const {
  if ((entry.flags & 1u) != 0) return ZipError{"unsupported Zip archive: encrypted entries are not supported"};
  if (entry.method != 0 && entry.method != 8) {
    return ZipError{fmt::format("unsupported Zip archive: compression method {} is not supported", entry.method)};
  }
  std::array<char, kLocalHeaderSize> header{};
  const std::uint64_t local = base_ + entry.local_header_offset;
  if (local > size_) return zip_error("local file header offset is past the end");
  TRY(read_exact(fd_.get(), local, header.data(), header.size()));
  if (le32(header.data()) != kLocalSignature) return zip_error("invalid local file header");
  const std::uint64_t data_at = local + kLocalHeaderSize + le16(header.data() + 26) + le16(header.data() + 28);
  if (data_at > size_ || size_ - data_at < entry.compressed_size) return zip_error("entry data runs past the end");

  const std::uint64_t cap = limit + 1;
  std::string out;
  if (entry.method == 0) {
    const auto wanted = static_cast<std::size_t>(std::min(entry.compressed_size, cap));
    out.resize(wanted);
    TRY(read_exact(fd_.get(), data_at, out.data(), wanted));
  } else {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return IoError::custom(IoKind::out_of_memory, "inflate init failed");
    struct End {
      z_stream* s;
      ~End() { inflateEnd(s); }
    } end_guard{&stream};
    std::string input(kChunk, '\0');
    std::uint64_t consumed = 0;
    out.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(entry.uncompressed_size, 1))));
    std::size_t produced = 0;
    bool finished = false;
    while (!finished && produced < cap) {
      if (stream.avail_in == 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, entry.compressed_size - consumed));
        if (want == 0) return IoError::custom(IoKind::unexpected_eof, "deflate stream ends early");
        TRY(read_exact(fd_.get(), data_at + consumed, input.data(), want));
        consumed += want;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(want);
      }
      if (produced == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.size() * 2)));
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
      const auto before = stream.avail_out;
      const int status = inflate(&stream, Z_NO_FLUSH);
      produced += before - stream.avail_out;
      if (status == Z_STREAM_END) {
        finished = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return IoError::custom(IoKind::invalid_data, "corrupt deflate stream");
      } else if (status == Z_BUF_ERROR && stream.avail_in != 0 && stream.avail_out != 0) {
        return IoError::custom(IoKind::invalid_data, "corrupt deflate stream");
      }
    }
    out.resize(produced);
  }
  if (out.size() <= limit) {
    if (out.size() != entry.uncompressed_size) return IoError::custom(IoKind::invalid_data, "entry size mismatch");
    if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != entry.crc) {
      return IoError::custom(IoKind::invalid_data, "invalid checksum");
    }
  }
  return out;
}

Result<std::optional<std::string>> read_zip_entry(const ZipArchive& archive, std::string_view name,
                                                  std::uint64_t limit) {
  const auto entry = archive.find(name);
  if (!entry) return std::optional<std::string>{};
  if (entry->uncompressed_size > limit) {
    return VelmoraError::message(fmt::format("archive entry `{}` exceeds the {}-byte limit", name, limit));
  }
  auto bytes = TRY(archive.read(*entry, limit));
  if (bytes.size() > limit) {
    return VelmoraError::message(fmt::format("archive entry `{}` exceeds the {}-byte limit", name, limit));
  }
  return std::optional{std::move(bytes)};
}

}  // namespace velmora::ide_plugins
