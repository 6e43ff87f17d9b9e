/*
 * Opens, reads and rewrites ZIP archives through the libzip function table that platform::libzip()
 * hands out. Both ways of opening end in a handle plus an entry count, and the readers then
 * address entries by index through that handle. Rebuilding does not touch an open ZipArchive: it
 * opens a private copy of the snapshot, applies replacements, deletions and additions in that
 * order, lets libzip write on close, and reads the result back from a source it kept alive. Most
 * of the care here goes into who frees a source, a buffer or a FILE when a step fails.
 */
#include "jar/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/libzip.hpp"

namespace velmora::jar {

namespace {

// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low
// bits, so this is 0 + 32 + 1 = 33. A fixed stamp keeps rebuilt entries independent of the clock.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kDosTimeMidnight = 0;

VelmoraError zip_error(std::string text) { return ZipError{std::move(text)}; }

VelmoraError archive_error(const platform::LibZip& z, ::zip* archive) {
  return zip_error(z.error_strerror(z.get_error(archive)));
}

// Opens an archive over a buffer source; `writable` keeps the source alive past zip_close so
// the written archive can be read back from it. A writable source gets its own copy of the
// bytes: when libzip rewrites an archive it keeps the unchanged start of the buffer and writes
// on into that buffer's spare room, which must not be the caller's memory.
Result<std::pair<::zip*, ::zip_source*>> open_source(const platform::LibZip& z, std::string_view bytes,
                                                     bool writable) {
  zip_error_t error;
  std::memset(&error, 0, sizeof error);
  const void* data = bytes.data();
  if (writable) {
    // The copy comes from malloc because libzip releases it with free. Asking for one byte when
    // the input is empty means a null result can only be an allocation failure.
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!copy) return VelmoraError::io_errno(ENOMEM);
    std::memcpy(copy, bytes.data(), bytes.size());
    data = copy;
  }
  ::zip_source* source = z.source_buffer_create(data, bytes.size(), writable ? 1 : 0, &error);
  if (!source) {
    // No source took over the copy, so it is still ours to free.
    if (writable) std::free(const_cast<void*>(data));
    return zip_error(z.error_strerror(&error));
  }
  // Adds a second reference: the archive consumes one when it is closed or discarded, and rebuild
  // releases the other after reading the result.
  if (writable) z.source_keep(source);
  ::zip* archive = z.open_from_source(source, ZIP_RDONLY * !writable, &error);
  if (!archive) {
    std::string text = z.error_strerror(&error);
    // A failed open leaves the source with the caller, so the creation reference is dropped here
    // and, for a writable source, the kept one after it. The error text is copied first.
    z.source_free(source);
    if (writable) z.source_free(source);
    return zip_error(std::move(text));
  }
  // A read-only source belongs to the archive alone, so null is returned and nobody frees it
  // twice.
  return std::pair{archive, writable ? source : nullptr};
}

// Sets method, timestamp and mode of an entry that already has its new data; rebuild calls it
// right after each replace or add, with that entry's index. The trailing 0 for compression asks
// for the default level.
Status apply_write(const platform::LibZip& z, ::zip* archive, std::uint64_t index, const ZipWrite& write) {
  if (z.set_file_compression(archive, index, write.method, 0) != 0) return archive_error(z, archive);
  const int timed = write.mtime ? z.file_set_mtime(archive, index, *write.mtime, 0)
                                : z.file_set_dostime(archive, index, kDosTimeMidnight, kDosDate1980, 0);
  if (timed != 0) return archive_error(z, archive);
  // The upper 16 bits hold the Unix mode. Permissions 0644 become 0100644, which is 0x81A4, stored
  // as 0x81A40000; the mask drops setuid, setgid, sticky and file type bits from the input.
  const std::uint32_t attributes = (S_IFREG | (write.permissions & 0777)) << 16;
  if (z.file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
    return archive_error(z, archive);
  }
  return ok();
}

}  // namespace

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  const auto* z = TRY(platform::libzip());
  const auto [archive, source] = TRY(open_source(*z, bytes, false));
  const zip_int64_t entries = z->get_num_entries(archive, 0);
  if (entries < 0) {
    // Discard closes without writing and also releases the source the archive owns.
    z->discard(archive);
    return zip_error("cannot count archive entries");
  }
  return ZipArchive(archive, source, static_cast<std::uint64_t>(entries));
}

Result<ZipArchive> ZipArchive::open_descriptor(int fd, std::uint64_t size) {
  const auto* z = TRY(platform::libzip());
  // The FILE made below closes its descriptor when libzip is done, so it gets a duplicate and the
  // caller's fd stays open.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return VelmoraError::io_last();
  FILE* file = ::fdopen(own, "rb");
  if (!file) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(own);
    return VelmoraError::io_errno(error);
  }
  zip_error_t error;
  std::memset(&error, 0, sizeof error);
  ::zip_source* source = z->source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
  if (!source) {
    // Until a source exists, closing the FILE (and with it the duplicate) is up to this function.
    std::fclose(file);
    return zip_error(z->error_strerror(&error));
  }
  ::zip* archive = z->open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string text = z->error_strerror(&error);
    z->source_free(source);  // closes the file
    return zip_error(std::move(text));
  }
  const zip_int64_t entries = z->get_num_entries(archive, 0);
  if (entries < 0) {
    z->discard(archive);
    return zip_error("cannot count archive entries");
  }
  return ZipArchive(archive, nullptr, static_cast<std::uint64_t>(entries));
}

ZipArchive::~ZipArchive() {
  // A moved-from archive has a null handle and is skipped. A non-null handle exists only because
  // libzip loaded earlier, which is what value() relies on.
  if (archive_) platform::libzip().value()->discard(archive_);
}

// The source object keeps its entry count but loses its handle, so afterwards it may only be
// destroyed or assigned to.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      source_(std::exchange(other.source_, nullptr)),
      entries_(other.entries_) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  // Without this check a self-move would discard the handle and then keep the dangling pointer.
  if (this != &other) {
    if (archive_) platform::libzip().value()->discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    source_ = std::exchange(other.source_, nullptr);
    entries_ = other.entries_;
  }
  return *this;
}

Result<std::string> ZipArchive::name(std::uint64_t index) const {
  const auto* z = TRY(platform::libzip());
  const char* name = z->get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (!name) return archive_error(*z, archive_);
  // Copied because the pointer refers to memory owned by the archive.
  return std::string(name);
}

Result<std::vector<std::string>> ZipArchive::names() const {
  std::vector<std::string> names;
  names.reserve(entries_);
  for (std::uint64_t i = 0; i < entries_; ++i) names.push_back(TRY(name(i)));
  return names;
}

Result<std::vector<std::uint64_t>> ZipArchive::locate_all(std::string_view wanted) const {
  std::vector<std::uint64_t> found;
  for (std::uint64_t i = 0; i < entries_; ++i) {
    // Compares each stored name, so for names a, b, a the wanted name a yields 0 and 2. No match
    // gives an empty list; an unreadable name fails the whole search.
    if (TRY(name(i)) == wanted) found.push_back(i);
  }
  return found;
}

Result<ZipEntryStat> ZipArchive::stat(std::uint64_t index) const {
  const auto* z = TRY(platform::libzip());
  zip_stat_t st;
  if (z->stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return archive_error(*z, archive_);
  ZipEntryStat entry;
  entry.name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
  entry.size = st.size;
  entry.compressed_size = st.comp_size;
  entry.crc = st.crc;
  entry.method = st.comp_method;
  // Left empty when libzip does not report a time, so callers can tell a missing time from time
  // zero.
  if (st.valid & ZIP_STAT_MTIME) entry.mtime = st.mtime;
  entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // A failed attribute lookup is not an error here; the mode just stays empty, as it does for
  // non-Unix entries and for an upper half of zero.
  if (z->file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
      (attributes >> 16) != 0) {
    entry.unix_mode = attributes >> 16;
  }
  return entry;
}

Result<std::string> ZipArchive::read(std::uint64_t index, std::uint64_t limit) const {
  const auto* z = TRY(platform::libzip());
  ::zip_file* file = z->fopen_index(archive_, index, 0);
  if (!file) return archive_error(*z, archive_);
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    // Never asks past the limit: with 70000 the first request is for at most 65536 bytes, and
    // after a full one the next is for 4464. A limit of 0 returns an empty string.
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, limit - out.size());
    const zip_int64_t n = z->fread(file, buffer, want);
    if (n < 0) {
      // The text is copied before fclose frees the file that holds it.
      std::string text = z->file_strerror(file);
      z->fclose(file);
      return VelmoraError(IoError::custom(IoKind::other, std::move(text)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  z->fclose(file);
  return out;
}

Result<std::string> ZipArchive::read_raw(std::uint64_t index) const {
  const auto* z = TRY(platform::libzip());
  ::zip_file* file = z->fopen_index(archive_, index, ZIP_FL_COMPRESSED);
  if (!file) return archive_error(*z, archive_);
  std::string out;
  char buffer[65536];
  zip_int64_t n = 0;
  while ((n = z->fread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  z->fclose(file);
  // The loop ends with 0 at the end of the entry and a negative count on failure, so the sign
  // decides after the file is closed.
  if (n < 0) return zip_error("cannot read the stored bytes of an entry");
  return out;
}

Result<std::string> ZipArchive::comment() const {
  const auto* z = TRY(platform::libzip());
  int length = 0;
  const char* text = z->get_archive_comment(archive_, &length, ZIP_FL_ENC_RAW);
  // An archive without a comment gives an empty string, not an error.
  if (!text || length <= 0) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

Result<std::string> ZipArchive::rebuild(std::string_view snapshot, const std::vector<Replacement>& replacements,
                                        const std::vector<Addition>& added, const std::vector<std::uint64_t>& dropped) {
  const auto* z = TRY(platform::libzip());
  const auto [archive, source] = TRY(open_source(*z, snapshot, true));
  // Releases both references, so it is valid only while the archive is still open, that is, until
  // close has succeeded.
  const auto fail = [&](VelmoraError error) -> Result<std::string> {
    z->discard(archive);
    z->source_free(source);
    return error;
  };
  const auto make_source = [&](const std::string& bytes) {
    // The final 0 makes libzip borrow the bytes. They are read when the archive is closed, so the
    // caller's vectors must stay unchanged until then.
    return z->source_buffer(archive, bytes.data(), bytes.size(), 0);
  };
  for (const auto& replacement : replacements) {
    ::zip_source* data = make_source(replacement.write.bytes);
    if (!data) return fail(archive_error(*z, archive));
    if (z->file_replace(archive, replacement.index, data, 0) != 0) {
      // libzip takes the source over only when the call succeeds; after that it must not be freed
      // here.
      z->source_free(data);
      return fail(archive_error(*z, archive));
    }
    if (auto applied = apply_write(*z, archive, replacement.index, replacement.write); !applied) {
      return fail(applied.error());
    }
  }
  for (const auto index : dropped) {
    // Deletion only marks the entry until close, so the remaining indices still mean positions in
    // the snapshot. Running before the additions lets a dropped name be added again.
    if (z->delete_entry(archive, index) != 0) return fail(archive_error(*z, archive));
  }
  for (const auto& addition : added) {
    ::zip_source* data = make_source(addition.write.bytes);
    if (!data) return fail(archive_error(*z, archive));
    // Without an overwrite flag, adding a name that is still present fails.
    const zip_int64_t index = z->file_add(archive, addition.name.c_str(), data, 0);
    if (index < 0) {
      z->source_free(data);
      return fail(archive_error(*z, archive));
    }
    if (auto applied = apply_write(*z, archive, static_cast<std::uint64_t>(index), addition.write); !applied) {
      return fail(applied.error());
    }
  }
  // On failure the archive stays open and fail can discard it. On success it is gone, so the paths
  // below release only the source.
  if (z->close(archive) != 0) return fail(archive_error(*z, archive));
  // The source now holds the written archive.
  std::string out;
  out.reserve(snapshot.size());
  if (z->source_open(source) != 0) {
    z->source_free(source);
    return zip_error("cannot read the rewritten archive");
  }
  char buffer[65536];
  zip_int64_t n = 0;
  while ((n = z->source_read(source, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  z->source_close(source);
  z->source_free(source);
  // Checked after the source is released, so a failed read leaks nothing.
  if (n < 0) return zip_error("cannot read the rewritten archive");
  return out;
}

}  // namespace velmora::jar
