#include "project_import/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace velmora::project_import {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kTailBytes = 65557;
constexpr std::size_t kInputChunk = 65536;

std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t le32(const char* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
std::uint64_t le64(const char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

VelmoraError zip_failure(std::string text) { return VelmoraError(ZipError{std::move(text)}); }

std::optional<std::string> enclosed(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  int depth = 0;
  std::size_t start = 0;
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

Result<ZipReader> ZipReader::open(int fd, std::uint64_t archive_size, std::uint64_t archive_offset) {
  if (archive_size < 22) return zip_failure("invalid Zip archive: archive is too small");
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(archive_size, kTailBytes));
  std::string tail(tail_size, '\0');
  if (auto read = read_exact_at(fd, archive_size - tail_size, tail.data(), tail_size); !read) {
    return zip_failure(read.error().text());
  }
  std::optional<std::size_t> end_at;
  for (std::size_t position = tail_size - 22 + 1; position-- > 0;) {
    if (le32(tail.data() + position) != kEndSignature) continue;
    if (position + 22 + le16(tail.data() + position + 20) == tail_size) {
      end_at = position;
      break;
    }
  }
  if (!end_at) return zip_failure("invalid Zip archive: could not find central directory end");
  const char* end = tail.data() + *end_at;
  const std::uint64_t end_position = archive_size - tail_size + *end_at;
  std::uint64_t entries = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);
  if (end_position >= 20) {
    char locator[20];
    if (auto read = read_exact_at(fd, end_position - 20, locator, sizeof locator); !read) {
      return zip_failure(read.error().text());
    }
    if (le32(locator) == kZip64LocatorSignature) {
      const std::uint64_t record = le64(locator + 8) + archive_offset;
      char zip64[56];
      if (record > archive_size || archive_size - record < sizeof zip64) {
        return zip_failure("invalid Zip archive: ZIP64 end record out of bounds");
      }
      if (auto read = read_exact_at(fd, record, zip64, sizeof zip64); !read) return zip_failure(read.error().text());
      if (le32(zip64) != kZip64EndSignature) return zip_failure("invalid Zip archive: invalid ZIP64 end record");
      entries = le64(zip64 + 32);
      cd_size = le64(zip64 + 40);
      cd_offset = le64(zip64 + 48);
    }
  }
  const std::uint64_t cd_start = cd_offset + archive_offset;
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
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (directory.size() - position < 46) return zip_failure("invalid Zip archive: truncated central directory");
    const char* record = directory.data() + position;
    if (le32(record) != kCentralSignature) return zip_failure("invalid Zip archive: invalid central directory header");
    const std::uint16_t made_by = le16(record + 4);
    const std::uint16_t flags = le16(record + 8);
    ZipReaderEntry entry;
    entry.method = le16(record + 10);
    entry.crc32 = le32(record + 16);
    entry.compressed_size = le32(record + 20);
    entry.uncompressed_size = le32(record + 24);
    const std::size_t name_length = le16(record + 28);
    const std::size_t extra_length = le16(record + 30);
    const std::size_t comment_length = le16(record + 32);
    const std::uint32_t external = le32(record + 38);
    entry.local_header_offset = le32(record + 42);
    if (directory.size() - position - 46 < name_length + extra_length + comment_length) {
      return zip_failure("invalid Zip archive: truncated central directory entry");
    }
    entry.name.assign(record + 46, name_length);
    std::string_view extra(record + 46 + name_length, extra_length);
    while (extra.size() >= 4) {
      const std::uint16_t id = le16(extra.data());
      const std::size_t size = le16(extra.data() + 2);
      if (extra.size() - 4 < size) break;
      if (id == 0x0001) {
        std::string_view fields = extra.substr(4, size);
        const auto take = [&](std::uint64_t& slot) {
          if (slot != 0xFFFFFFFFULL) return true;
          if (fields.size() < 8) return false;
          slot = le64(fields.data());
          fields.remove_prefix(8);
          return true;
        };
        if (!take(entry.uncompressed_size) || !take(entry.compressed_size) || !take(entry.local_header_offset)) {
          return zip_failure("invalid Zip archive: truncated ZIP64 extra field");
        }
      }
      extra.remove_prefix(4 + size);
    }
    entry.encrypted = (flags & 1) != 0;
    entry.is_directory = entry.name.ends_with('/');
    if ((made_by >> 8) == 3 && (external >> 16) != 0) entry.unix_mode = external >> 16;
    entry.is_symlink = entry.unix_mode && (*entry.unix_mode & 0170000) == 0120000;
    entry.enclosed_path = enclosed(entry.name);
    names.insert(entry.name);
    reader.entries_.push_back(std::move(entry));
    position += 46 + name_length + extra_length + comment_length;
  }
  reader.distinct_names_ = names.size();
  return reader;
}

Result<ZipReaderEntry> ZipReader::entry(std::size_t index) const {
  if (index >= entries_.size()) return zip_failure(fmt::format("invalid Zip archive: no entry {}", index));
  const ZipReaderEntry& entry = entries_[index];
  if (entry.method != 0 && entry.method != 8) {
    return zip_failure(fmt::format("unsupported Zip archive: compression method {} is not supported", entry.method));
  }
  return entry;
}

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
  bool inflater_ready = false;
  std::vector<char> input;
  ~State() {
    if (inflater_ready) inflateEnd(&inflater);
  }
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

Result<ZipEntryStream> ZipReader::stream(std::size_t index) const {
  const ZipReaderEntry entry = TRY(this->entry(index));
  char header[30];
  const std::uint64_t local = archive_offset_ + entry.local_header_offset;
  if (local < archive_offset_ || local > archive_size_ || archive_size_ - local < sizeof header) {
    return zip_failure("invalid Zip archive: local header out of bounds");
  }
  if (auto read = read_exact_at(fd_, local, header, sizeof header); !read) return zip_failure(read.error().text());
  if (le32(header) != kLocalSignature) return zip_failure("invalid Zip archive: invalid local file header");
  const std::uint64_t data = local + 30 + le16(header + 26) + le16(header + 28);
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
    if (inflateInit2(&state->inflater, -MAX_WBITS) != Z_OK) return zip_failure("could not start inflating a Zip entry");
    state->inflater_ready = true;
    state->input.resize(kInputChunk);
  }
  return ZipEntryStream(std::move(state));
}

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
      s.inflater.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
      while (s.inflater.avail_out > 0 && !s.finished) {
        if (s.inflater.avail_in == 0 && s.remaining > 0) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s.input.size(), s.remaining));
          TRY(read_exact_at(s.fd, s.next, s.input.data(), want));
          s.next += want;
          s.remaining -= want;
          s.inflater.next_in = reinterpret_cast<Bytef*>(s.input.data());
          s.inflater.avail_in = static_cast<uInt>(want);
        }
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
    s.crc = static_cast<std::uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(produced)));
  }
  if (produced == 0 && s.finished && !s.checked) {
    s.checked = true;
    if (s.crc != s.expected_crc) return broken("invalid checksum");
  }
  return produced;
}

}  // namespace velmora::project_import
