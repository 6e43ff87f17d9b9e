/*
 * Builds a profile key from directories on disk and hashes a key into its digest. The project, IDE
 * and Java homes are resolved to canonical paths first, then the identity files of the IDE and
 * Java homes are hashed into regimes, and the finished key is validated last. Identity files of
 * one home share a single hasher, and a file reaches it only after its metadata has been compared
 * before and after the read. A missing file is tolerated, but any other failure abandons the whole
 * key.
 */
#include "build_memory_tuning/profile_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "build_memory_tuning/canonical_paths.hpp"
#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "paths/display.hpp"
#include "platform/path_query.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_tuning {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kIdentityFileBound = 2'097'152;
// The explicit length counts 31 characters plus the zero byte. Without it the view would stop
// before the zero, so a changed tag needs its length recounted.
constexpr std::string_view kProfileDomain{"velmora/build-memory-profile/v1\0", 32};

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }
std::string os_text(int error_number) { return IoError::from_errno(error_number).text(); }

// Seconds and nanoseconds are both compared, so a rewrite within the same second can still be
// noticed.
bool same_modification_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Trimming only cuts from the ends, so equal sizes prove there was nothing to cut: " App" has 4
// bytes but trims to 3 and is refused. The limit counts bytes, not characters, and a value of
// exactly max_bytes passes.
bool bounded_exact_text(std::string_view value, std::size_t max_bytes) {
  const std::string_view trimmed = text::trim(value);
  return !trimmed.empty() && trimmed.size() == value.size() && value.find('\0') == std::string_view::npos &&
         value.size() <= max_bytes;
}

std::string hex(const digest::Sha256Digest& bytes) {
  std::string out;
  // A SHA-256 digest has 32 bytes at two digits each; the 02 width keeps the leading zero, so 0x0a
  // gives "0a".
  out.reserve(64);
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Feeds one identity file; false when it does not exist.
Result<bool> feed_identity_file(digest::Sha256Hasher& hasher, const fs::path& home, std::string_view name) {
  const fs::path path = home / name;
  const std::string shown = paths::display(path);
  struct stat inspected {};
  if (::lstat(path.c_str(), &inspected) != 0) {
    // Only ENOENT counts as missing. A permission error, or a parent component that is not a
    // directory, fails the regime instead of silently hashing fewer files.
    if (errno == ENOENT) return false;
    return fail(fmt::format("cannot inspect build-memory identity `{}`: {}", shown, os_text(errno)));
  }
  if (!S_ISREG(inspected.st_mode)) {
    return fail(fmt::format("build-memory identity `{}` is not a regular non-symlink file", shown));
  }
  // A file of exactly 2097152 bytes is accepted; one byte more is refused before it is opened.
  if (static_cast<std::uint64_t>(inspected.st_size) > kIdentityFileBound) {
    return fail(fmt::format("build-memory identity `{}` exceeds its safety bound", shown));
  }
  // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open from
  // hanging if the path has become a FIFO.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return fail(
        fmt::format("cannot bind build-memory identity `{}` without following links: {}", shown, os_text(errno)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return fail(fmt::format("cannot inspect bound build-memory identity `{}`: {}", shown, os_text(errno)));
  }
  // Ties the descriptor to the file that was inspected. Device and inode together identify it, so
  // a file swapped in between lstat and open is caught here.
  if (!S_ISREG(opened.st_mode) || opened.st_size != inspected.st_size || opened.st_dev != inspected.st_dev ||
      opened.st_ino != inspected.st_ino) {
    return fail(fmt::format("build-memory identity `{}` changed while it was opened", shown));
  }
  auto bytes = platform::read_descriptor_bytes(fd.get(), kIdentityFileBound);
  if (!bytes) {
    // An I/O error is reduced to the bare system text; other kinds of error use their own full
    // text.
    const auto* io = bytes.error().as<VelmoraError::Io>();
    return fail(fmt::format("cannot read build-memory identity `{}`: {}", shown,
                            io != nullptr ? io->error.text() : bytes.error().text()));
  }
  // The earlier size says nothing about growth since then, so the bytes actually returned are
  // measured too.
  if (bytes->size() > kIdentityFileBound) {
    return fail(fmt::format("build-memory identity `{}` exceeds its safety bound", shown));
  }
  struct stat path_again {};
  if (::lstat(path.c_str(), &path_again) != 0) {
    return fail(fmt::format("cannot revalidate build-memory identity `{}`: {}", shown, os_text(errno)));
  }
  struct stat fd_again {};
  if (::fstat(fd.get(), &fd_again) != 0) {
    return fail(fmt::format("cannot revalidate bound build-memory identity `{}`: {}", shown, os_text(errno)));
  }
  // Checks both the path and the descriptor: the path shows a replacement by rename, the
  // descriptor shows a write to the open file. The times are compared pairwise, path with path and
  // descriptor with descriptor.
  const bool unchanged = S_ISREG(path_again.st_mode) && path_again.st_dev == inspected.st_dev &&
                         path_again.st_ino == inspected.st_ino && fd_again.st_dev == inspected.st_dev &&
                         fd_again.st_ino == inspected.st_ino && path_again.st_size == inspected.st_size &&
                         fd_again.st_size == inspected.st_size && same_modification_time(inspected, path_again) &&
                         same_modification_time(opened, fd_again);
  if (!unchanged) return fail(fmt::format("build-memory identity `{}` changed while it was read", shown));
  // The name is hashed as well as the content, so the same bytes under a different identity file
  // name give a different regime. Feeding starts only here, after the last check that can fail.
  hasher.update(name);
  hasher.update(std::string_view("\0", 1));
  hasher.update(*bytes);
  hasher.update(std::string_view("\0", 1));
  return true;
}

// The link is resolved before the lstat, so a Java home that is itself a link is accepted as long
// as its target is a directory.
Result<fs::path> canonical_java_home(const fs::path& java_home) {
  constexpr std::string_view kLabel = "build-memory Java home";
  auto canonical = platform::canonicalize(java_home);
  if (!canonical) {
    return fail(fmt::format("cannot canonicalize {} `{}`: {}", kLabel, paths::display(java_home),
                            system_error_text(canonical.error())));
  }
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0) {
    return fail(
        fmt::format("cannot inspect canonical {} `{}`: {}", kLabel, paths::display(*canonical), os_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} `{}` must resolve to a real directory", kLabel, paths::display(java_home)));
  }
  return std::move(*canonical);
}

}  // namespace

Result<std::string> regime_with_reader(std::string_view domain_tag, const fs::path& home,
                                       std::span<const std::string_view> identity_files) {
  digest::Sha256Hasher hasher;
  hasher.update(domain_tag);
  bool found = false;
  // List order is part of the hash input, so reordering the identity files changes the regime of
  // any home holding more than one. A home with only Info.plist hashes the tag, that name, a zero,
  // the bytes and a zero.
  for (const std::string_view name : identity_files) {
    if (TRY(feed_identity_file(hasher, home, name))) found = true;
  }
  // Without this check every home lacking identity files would get the same regime, the hash of
  // the tag alone.
  if (!found) {
    return fail(fmt::format("build-memory runtime `{}` has none of the required identity files", paths::display(home)));
  }
  return hex(hasher.finish());
}

Result<BuildMemoryProfileKey> BuildMemoryProfileKey::from_existing_project(const fs::path& project_root,
                                                                           std::string application_name,
                                                                           const fs::path& ide_home,
                                                                           const fs::path& java_home) {
  const fs::path root = TRY(canonical_directory(project_root, "build-memory project root"));
  const fs::path ide = TRY(canonical_directory(ide_home, "build-memory IDE home"));
  const fs::path java = TRY(canonical_java_home(java_home));
  BuildMemoryProfileKey key{
      .project_root = TRY(path_text(root)),
      .application_name = std::move(application_name),
      .ide_regime = TRY(regime_with_reader(kIdeRegimeDomain, ide, kIdeIdentityFiles)),
      .runtime_regime = TRY(regime_with_reader(kRuntimeRegimeDomain, java, kRuntimeIdentityFiles)),
  };
  // The application name is taken from the caller unchecked, so this is where an empty, padded or
  // overlong one is refused.
  TRY(key.validate());
  return key;
}

std::string BuildMemoryProfileKey::digest() const {
  std::string input(kProfileDomain);
  // The closing zeros keep field boundaries distinct: "ab","c" and "a","bc" feed different bytes.
  // This relies on fields without zero bytes, which validate enforces and this method does not
  // check. Changing the field order changes the digests.
  for (const std::string* field : {&project_root, &application_name, &ide_regime, &runtime_regime}) {
    input += *field;
    input += '\0';
  }
  return digest::sha256_hex(input);
}

Status BuildMemoryProfileKey::validate() const {
  // The root is not compared with its trimmed form, because a directory name may really end in a
  // space.
  if (!project_root.starts_with('/') || project_root.find('\0') != std::string::npos || project_root.size() > 16384) {
    return fail("build-memory profile project root must be bounded absolute exact text");
  }
  const struct {
    const std::string& value;
    std::size_t max_bytes;
    std::string_view label;
  } texts[] = {
      {application_name, 1024, "Application"},
      {ide_regime, 256, "IDE regime"},
      {runtime_regime, 256, "runtime regime"},
  };
  for (const auto& t : texts) {
    if (!bounded_exact_text(t.value, t.max_bytes)) {
      return fail(fmt::format("build-memory profile {} must be bounded non-empty exact text", t.label));
    }
  }
  return ok();
}

}  // namespace velmora::build_memory_tuning
