// File identity and the canonical restore project root.

#include "database_restore/file_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::database_restore {

namespace {

// Uses the error-code form, so a missing or unreadable component comes back as an Io error instead
// of an exception.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto result = std::filesystem::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return result;
}

}  // namespace

Result<FileIdentity> FileIdentity::from_metadata(const struct stat& st) {
  // Checked before the casts below, because a negative second count would turn into a huge
  // unsigned one.
  if (st.st_mtim.tv_sec < 0) return VelmoraError::message("database restore file timestamp is invalid");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // The bound is rearranged so the test itself cannot overflow. The largest accepted time is
  // 18446744073 seconds with 709551615 nanoseconds, which is exactly 2^64 - 1; one nanosecond more
  // lowers the quotient to 18446744072 and fails.
  if (seconds > (kMax - nanos) / 1'000'000'000ULL) {
    return VelmoraError::message("database restore file timestamp is too large");
  }
  // The mask drops the file type from the mode, so equality says nothing about it and
  // revalidate_file_identity tests for a regular file separately.
  return FileIdentity{static_cast<std::uint64_t>(st.st_size), seconds * 1'000'000'000ULL + nanos,
                      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint32_t>(st.st_mode & 07777)};
}

namespace {

// Shifting gives the same bytes on any host byte order: 0x0102 over 4 bytes becomes 02 01 00 00.
// `bytes` must not exceed the 8 that `out` holds.
void update_le(digest::Sha256Hasher& hasher, std::uint64_t value, int bytes) {
  char out[8];
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  hasher.update(std::string_view(out, static_cast<std::size_t>(bytes)));
}

}  // namespace

// Order and widths are part of the digest; changing either changes every digest built from an
// identity.
void FileIdentity::update_digest(digest::Sha256Hasher& hasher) const {
  update_le(hasher, size, 8);
  update_le(hasher, modified_nanos, 8);
  update_le(hasher, device, 8);
  update_le(hasher, inode, 8);
  update_le(hasher, mode, 4);
}

void update_string_digest(digest::Sha256Hasher& hasher, std::string_view text) {
  // The length keeps neighbouring items apart: "ab" then "c" would otherwise feed the same bytes
  // as "a" then "bc".
  update_le(hasher, text.size(), 8);
  hasher.update(text);
}

void update_path_digest(digest::Sha256Hasher& hasher, const std::filesystem::path& path) {
  // The converted text is a temporary that lives until this statement ends, so the view stays
  // valid for the call.
  update_string_digest(hasher, std::string_view(text::lossy_utf8(path.native())));
}

Status revalidate_file_identity(const std::filesystem::path& path, const FileIdentity& expected,
                                std::string_view label) {
  auto st = TRY(platform::lstat_path(path));
  if (!S_ISREG(st.st_mode) || TRY(FileIdentity::from_metadata(st)) != expected) {
    return VelmoraError::message(std::string(label) + " changed during database restore");
  }
  return ok();
}

Result<RestoreSource> inspect_restore_source(const std::filesystem::path& path) {
  auto source = TRY(inspect_restore_source_identity(path));
  // The hash is bound to the identity just taken. With `bounded` false the zero limit is ignored.
  source.sha256 = TRY(hash_regular_file_stably(source.path, source.identity, false, 0));
  return source;
}

Result<RestoreSource> inspect_restore_source_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return VelmoraError::message("database restore source must be a non-empty regular non-symlink file");
  }
  auto canonical = TRY(canonical_path(path));
  // Looks again at the resolved path, since the file may have been replaced in between; the
  // identity returned comes from this second look.
  if (::lstat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message("database restore source changed during inspection");
  }
  auto identity = TRY(FileIdentity::from_metadata(st));
  return RestoreSource{std::move(canonical), std::string(), identity};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return FileIdentity::from_metadata(st);
}

Result<std::string> hash_regular_file_stably(const std::filesystem::path& path, const FileIdentity& expected,
                                             bool bounded, std::uint64_t limit) {
  auto too_large = [] {
    return VelmoraError::message("database restore configuration file exceeds the supported size");
  };
  auto changed = [] { return VelmoraError::message("database restore input changed during inspection"); };
  // Refuses by the recorded size before opening; the check inside the loop covers a file that
  // grows while it is read.
  if (bounded && expected.size > limit) return too_large();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto open_identity = [&]() -> Result<FileIdentity> {
    auto st = TRY(platform::fstat_fd(fd.get()));
    return FileIdentity::from_metadata(st);
  };
  // Ties the descriptor to the file inspected earlier. From here on the reads follow the
  // descriptor, whatever happens to the name.
  if (TRY(open_identity()) != expected) return changed();

  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> buffer(kChunk, 0);
  digest::Sha256Hasher hasher;
  std::uint64_t count = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    const auto added = static_cast<std::uint64_t>(n);
    // Saturates instead of wrapping, so an overlong count can never come round to a small value
    // that passes the limit or the size check.
    count = count > std::numeric_limits<std::uint64_t>::max() - added ? std::numeric_limits<std::uint64_t>::max()
                                                                      : count + added;
    if (bounded && count > limit) return too_large();
  }
  // The count catches a short or long read, and the second identity catches a change of size, time
  // or mode during it.
  if (count != expected.size || TRY(open_identity()) != expected) return changed();
  return digest::to_hex(hasher.finish());
}

Result<std::filesystem::path> canonical_restore_project_root(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message("database restore project root must be a real project directory");
  }
  auto root = TRY(canonical_path(path));
  // The resolved path may differ from the one tested above, so it has to prove itself a directory
  // again.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message("database restore project root is invalid");
  }
  // Only the filesystem root has no parent.
  if (!paths::parent(root.native())) return VelmoraError::message("database restore project root is too broad");
  if (const char* home = std::getenv("HOME")) {
    std::error_code ec;
    auto home_canonical = std::filesystem::canonical(home, ec);
    // Only the home directory itself is refused, so projects below it pass. An unset HOME, or one
    // that cannot be resolved, skips the test.
    if (!ec && home_canonical == root) {
      return VelmoraError::message("database restore project root cannot be the user home directory");
    }
  }
  return root;
}

}  // namespace velmora::database_restore
