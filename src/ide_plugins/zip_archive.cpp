#include "ide_plugins/zip_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "zip/records.hpp"

namespace velmora::ide_plugins {
namespace {

constexpr std::size_t kChunk = 65'536;

VelmoraError zip_error(std::string text) { return ZipError{"invalid Zip archive: " + std::move(text)}; }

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
  const auto header = zip::parse_central_header(directory.substr(pos));
  if (!header) return zip_error("invalid central directory record");
  ZipArchive::Entry entry;
  entry.flags = header->flags;
  entry.method = header->method;
  entry.crc = header->crc32;
  entry.compressed_size = header->compressed_size;
  entry.uncompressed_size = header->uncompressed_size;
  entry.local_header_offset = header->local_header_offset;
  const auto total = static_cast<std::size_t>(header->size());
  if (directory.size() - pos < total) return zip_error("central directory record runs past the directory");
  name = directory.substr(pos + zip::kCentralHeaderSize, header->name_length);

  // A truncated extra field is ignored: the name and sizes are all this reader needs.
  zip::ExtraFields extra(directory.substr(pos + zip::kCentralHeaderSize + header->name_length, header->extra_length));
  while (const auto field = extra.next()) {
    if (field->id == zip::kZip64ExtraId && !zip::apply_zip64_extra(field->data, entry.uncompressed_size,
                                                                   entry.compressed_size, entry.local_header_offset)) {
      return zip_error("truncated ZIP64 extra field");
    }
  }
  next = pos + total;
  return entry;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(platform::UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return VelmoraError::io_last();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < zip::kEndRecordSize) return zip_error("could not find central directory end");

  // The end record: its signature searched backwards over the longest comment there can be.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, zip::kEndRecordSize + zip::kMaxCommentSize));
  std::string tail(tail_size, '\0');
  TRY(read_exact(fd.get(), size - tail_size, tail.data(), tail_size));
  const auto end_at = zip::find_end_record(tail, 0, zip::CommentEnd::within);
  if (!end_at) return zip_error("could not find central directory end");
  const zip::EndRecord end = *zip::parse_end_record(std::string_view(tail).substr(*end_at));
  const std::uint64_t end_position = size - tail_size + *end_at;
  if (end.this_disk != 0 || end.directory_disk != 0) return zip_error("multi-disk archives are not supported");
  std::uint64_t directory_size = end.directory_size;
  std::uint64_t directory_offset = end.directory_offset;
  std::uint64_t directory_end = end_position;

  const bool zip64 = end.total_entries == zip::kZip64Marker16 || directory_size == zip::kZip64Marker32 ||
                     directory_offset == zip::kZip64Marker32;
  if (zip64 && end_position >= zip::kZip64LocatorSize) {
    std::array<char, zip::kZip64LocatorSize> locator_bytes{};
    TRY(read_exact(fd.get(), end_position - locator_bytes.size(), locator_bytes.data(), locator_bytes.size()));
    if (const auto locator = zip::parse_zip64_locator({locator_bytes.data(), locator_bytes.size()})) {
      const std::uint64_t record_at = locator->end_record_offset;
      std::array<char, zip::kZip64EndRecordSize> record_bytes{};
      if (record_at > size || size - record_at < record_bytes.size()) {
        return zip_error("invalid ZIP64 end record offset");
      }
      TRY(read_exact(fd.get(), record_at, record_bytes.data(), record_bytes.size()));
      const auto record = zip::parse_zip64_end_record({record_bytes.data(), record_bytes.size()});
      if (!record) return zip_error("invalid ZIP64 end record");
      directory_size = record->directory_size;
      directory_offset = record->directory_offset;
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
  std::array<char, zip::kLocalHeaderSize> header_bytes{};
  const std::uint64_t local = base_ + entry.local_header_offset;
  if (local > size_) return zip_error("local file header offset is past the end");
  TRY(read_exact(fd_.get(), local, header_bytes.data(), header_bytes.size()));
  const auto header = zip::parse_local_header({header_bytes.data(), header_bytes.size()});
  if (!header) return zip_error("invalid local file header");
  const std::uint64_t data_at = local + header->size();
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
