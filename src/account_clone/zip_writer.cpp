#include "account_clone/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>

#include "account_clone/private_files.hpp"
#include "zip/records.hpp"

namespace velmora::transfer {

namespace {

constexpr std::uint16_t kDosDate = 0x0021;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kDirectoryMode = 040755;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFULL;
constexpr std::size_t kSinkBuffer = 1 << 20;
constexpr std::size_t kDeflateOut = 256 * 1024;

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Every header of an entry but the sizes, which are patched in when it ends.
zip::LocalHeader local_header(std::string_view name, bool directory) {
  zip::LocalHeader header;
  header.version_needed = 20;
  header.flags = is_ascii(name) ? 0 : 0x0800;
  header.method = directory ? 0 : 8;
  header.time = kDosTime;
  header.date = kDosDate;
  header.name_length = static_cast<std::uint16_t>(name.size());
  return header;
}

VelmoraError too_large() {
  return IoError::custom(IoKind::invalid_input, "Large file option has not been set");
}

}  // namespace

Status StringZipSink::append(std::string_view bytes) {
  bytes_.append(bytes);
  return ok();
}

Status StringZipSink::overwrite(std::uint64_t offset, std::string_view bytes) {
  bytes_.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
  return ok();
}

Status FileZipSink::append(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kSinkBuffer) TRY(flush());
  if (bytes.size() >= kSinkBuffer) {
    TRY(write_all(fd_, bytes));
    flushed_ += bytes.size();
    return ok();
  }
  buffer_.append(bytes);
  return ok();
}

Status FileZipSink::overwrite(std::uint64_t offset, std::string_view bytes) {
  if (offset >= flushed_) {
    buffer_.replace(static_cast<std::size_t>(offset - flushed_), bytes.size(), bytes);
    return ok();
  }
  TRY(flush());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return IoError::last();
    done += static_cast<std::size_t>(wrote);
  }
  return ok();
}

Status FileZipSink::flush() {
  TRY(write_all(fd_, buffer_));
  flushed_ += buffer_.size();
  buffer_.clear();
  return ok();
}

struct ZipWriter::Entry {
  std::string name;
  bool directory = false;
  std::uint64_t header_offset = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;
  z_stream deflater{};
  bool deflating = false;
  std::string output;

  ~Entry() {
    if (deflating) deflateEnd(&deflater);
  }
};

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}
ZipWriter::~ZipWriter() = default;

Status ZipWriter::emit(std::string_view bytes) {
  TRY(sink_.append(bytes));
  offset_ += bytes.size();
  return ok();
}

Status ZipWriter::add_directory(std::string_view name) {
  TRY(start_entry(std::string(name) + "/", true));
  return end_entry();
}

Status ZipWriter::start_file(std::string_view name) { return start_entry(std::string(name), false); }

Status ZipWriter::start_entry(std::string name, bool directory) {
  if (finished_) return ZipError{"the archive is already finished"};
  if (open_) TRY(end_entry());
  if (name.size() > 0xFFFF) return ZipError{"invalid Zip archive: entry name is too long"};
  if (!names_.insert(name).second) return ZipError{"Duplicate filename: " + name};
  auto entry = std::make_unique<Entry>();
  entry->name = std::move(name);
  entry->directory = directory;
  entry->header_offset = offset_;
  if (!directory) {
    if (deflateInit2(&entry->deflater, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return ZipError{"could not start deflating a Zip entry"};
    }
    entry->deflating = true;
    entry->output.resize(kDeflateOut);
  }
  entry->crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  std::string header;
  zip::append_local_header(header, local_header(entry->name, directory));
  header += entry->name;
  TRY(emit(header));
  open_ = std::move(entry);
  return ok();
}

Status ZipWriter::write(std::string_view bytes) {
  if (!open_ || open_->directory) return ZipError{"no file entry is open"};
  Entry& entry = *open_;
  if (bytes.size() > kMax32 - entry.uncompressed) return too_large();
  entry.uncompressed += bytes.size();
  entry.crc = static_cast<std::uint32_t>(
      crc32_z(entry.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  entry.deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  entry.deflater.avail_in = static_cast<uInt>(bytes.size());
  while (entry.deflater.avail_in > 0) {
    entry.deflater.next_out = reinterpret_cast<Bytef*>(entry.output.data());
    entry.deflater.avail_out = static_cast<uInt>(entry.output.size());
    if (deflate(&entry.deflater, Z_NO_FLUSH) == Z_STREAM_ERROR) return ZipError{"deflate failed"};
    const std::size_t produced = entry.output.size() - entry.deflater.avail_out;
    if (produced > 0) {
      entry.compressed += produced;
      if (entry.compressed > kMax32) return too_large();
      TRY(emit(std::string_view(entry.output.data(), produced)));
    }
  }
  return ok();
}

Status ZipWriter::end_entry() {
  std::unique_ptr<Entry> entry = std::move(open_);
  if (!entry) return ok();
  if (!entry->directory) {
    int state = Z_OK;
    do {
      entry->deflater.next_out = reinterpret_cast<Bytef*>(entry->output.data());
      entry->deflater.avail_out = static_cast<uInt>(entry->output.size());
      state = deflate(&entry->deflater, Z_FINISH);
      if (state == Z_STREAM_ERROR) return ZipError{"deflate failed"};
      const std::size_t produced = entry->output.size() - entry->deflater.avail_out;
      entry->compressed += produced;
      if (entry->compressed > kMax32) return too_large();
      TRY(emit(std::string_view(entry->output.data(), produced)));
    } while (state != Z_STREAM_END);
  }
  std::string sizes;
  zip::append_le32(sizes, entry->crc);
  zip::append_le32(sizes, static_cast<std::uint32_t>(entry->compressed));
  zip::append_le32(sizes, static_cast<std::uint32_t>(entry->uncompressed));
  TRY(sink_.overwrite(entry->header_offset + 14, sizes));

  const bool far = entry->header_offset >= kMax32;
  std::string extra;
  if (far) {
    zip::append_le16(extra, zip::kZip64ExtraId);
    zip::append_le16(extra, 8);
    zip::append_le64(extra, entry->header_offset);
  }
  zip::LocalHeader local = local_header(entry->name, entry->directory);
  local.crc32 = entry->crc;
  local.compressed_size = static_cast<std::uint32_t>(entry->compressed);
  local.uncompressed_size = static_cast<std::uint32_t>(entry->uncompressed);
  if (far) local.version_needed = 45;
  zip::CentralHeader central = zip::central_header_of(local);
  central.made_by = static_cast<std::uint16_t>((3 << 8) | local.version_needed);
  central.extra_length = static_cast<std::uint16_t>(extra.size());
  central.external_attributes = (entry->directory ? kDirectoryMode : kFileMode) << 16;
  central.local_header_offset =
      far ? zip::kZip64Marker32 : static_cast<std::uint32_t>(entry->header_offset);
  zip::append_central_header(central_, central);
  central_ += entry->name;
  central_ += extra;
  ++entries_;
  return ok();
}

Status ZipWriter::finish() {
  if (finished_) return ZipError{"the archive is already finished"};
  TRY(end_entry());
  finished_ = true;
  const std::uint64_t directory_offset = offset_;
  const std::uint64_t directory_size = central_.size();
  TRY(emit(central_));
  central_.clear();
  const bool zip64 = entries_ >= 0xFFFF || directory_offset >= kMax32 || directory_size >= kMax32;
  std::string end;
  if (zip64) {
    const std::uint64_t record_offset = offset_;
    zip::Zip64EndRecord zip64_record;
    zip64_record.made_by = (3 << 8) | 45;
    zip64_record.version_needed = 45;
    zip64_record.disk_entries = entries_;
    zip64_record.total_entries = entries_;
    zip64_record.directory_size = directory_size;
    zip64_record.directory_offset = directory_offset;
    zip::append_zip64_end_record(end, zip64_record);
    zip::append_zip64_locator(end, {.end_record_disk = 0, .end_record_offset = record_offset, .total_disks = 1});
  }
  zip::EndRecord record;
  record.disk_entries = static_cast<std::uint16_t>(zip64 ? zip::kZip64Marker16 : entries_);
  record.total_entries = record.disk_entries;
  record.directory_size = zip64 ? zip::kZip64Marker32 : static_cast<std::uint32_t>(directory_size);
  record.directory_offset = zip64 ? zip::kZip64Marker32 : static_cast<std::uint32_t>(directory_offset);
  zip::append_end_record(end, record);
  return emit(end);
}

}  // namespace velmora::transfer
