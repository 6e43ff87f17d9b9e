/*
 * Reads, writes and deletes files in a per-user cache tree, checking what it finds on disk before
 * using it. A path is a list of components walked from the cache root one open directory at a
 * time, with symbolic links refused at each step. New content goes to a temporary name in the
 * target directory, is flushed, and then takes its final name in one step. One sort of file is
 * written once and later compared; the other is replaced whole. A read that finds no file reports
 * integrityCheckFailed, the same as for a bad one.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "account/legal_document_store.hpp"
#include "support/uuid.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using enum AccountLegalDocumentStoreError;
using platform::UniqueFd;

// O_NONBLOCK: a FIFO planted in place of a file must fail its status check, not hang the open.
constexpr int readFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// O_NOFOLLOW covers the last component of a path alone, which is why directories are opened one
// component at a time.
constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Mode 0600 passes because 0600 & 077 is 0; mode 0640 leaves 040 and fails.
bool ownerOnly(const struct stat& status) { return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0; }

// The leading dot, the UUID and ".tmp" are the pattern isTemporaryFor recognizes, so the two must
// change together.
std::string temporaryName(const std::string& target) { return "." + target + "." + makeUUID() + ".tmp"; }

// Whether `name` is a temporary file of ours for one of `targets`, left by a run that was killed.
bool isTemporaryFor(std::string_view name, std::initializer_list<std::string> targets) {
  for (const auto& target : targets) {
    const std::string prefix = "." + target + ".";
    // 36 is the length of the UUID text and 4 that of ".tmp". For a target of 64 digits plus ".md"
    // the prefix has 69 characters, so the whole name must have 109. The size test comes first and
    // keeps the substr below in range.
    if (name.size() == prefix.size() + 36 + 4 && name.starts_with(prefix) && name.ends_with(".tmp") &&
        canonicalLowercaseUUID(name.substr(prefix.size(), 36))) {
      return true;
    }
  }
  return false;
}

// Removes the temporary name however the write ended.
struct TemporaryEntry {
  // Borrowed, not owned: the descriptor must outlive this object, so declare the directory before
  // the entry.
  int directory;
  std::string name;
  // After a successful rename the name is gone and this call fails harmlessly; after an error it
  // clears the leftover.
  ~TemporaryEntry() { ::unlinkat(directory, name.c_str(), 0); }
};

// Writes a new file below `directory` under a temporary name with `finalMode`, flushed.
AccountLegalStoreResult<void> writeTemporary(int directory, const std::string& name, std::string_view data,
                                             mode_t finalMode) {
  // O_EXCL makes the open fail if the name exists, so no other file is ever written through. The
  // mode stays 0600 until the data is complete.
  UniqueFd file(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(cacheWriteFailed);
  if (auto written = AccountLegalCacheFiles::writeAll(data, file.get()); !written) return written;
  // The data is flushed before the mode changes, and the second flush makes the new mode durable
  // too. fchmod sets the exact mode, whatever the umask is.
  if (::fsync(file.get()) != 0 || ::fchmod(file.get(), finalMode) != 0 || ::fsync(file.get()) != 0) {
    return std::unexpected(cacheWriteFailed);
  }
  // Closed by hand because a late write error can surface here, and a destructor could not report
  // it. release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(file.release()) != 0) return std::unexpected(cacheWriteFailed);
  return {};
}

// Moves `from` to `to` only when `to` does not exist; EEXIST when it does.
int renameWithoutReplacing(int directory, const std::string& from, const std::string& to) {
  if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EEXIST leaves here as well, which lets the caller compare its data with the file that got
  // there first.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the exclusive rename: a hard link fails the same way on an existing
  // target, and the temporary name goes right after.
  if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return errno;
  ::unlinkat(directory, from.c_str(), 0);
  // With the temporary name removed the link count is back to one, which readRegularFile demands.
  return 0;
}

}  // namespace

AccountLegalCacheFiles::AccountLegalCacheFiles(std::filesystem::path cacheDirectory)
    : cacheDirectory_(std::move(cacheDirectory)) {}

// A component must name exactly one entry of its directory. A NUL is refused because c_str() would
// end the name there and a different entry would be opened.
bool AccountLegalCacheFiles::passesNameRule(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string_view::npos && component.find('\0') == std::string_view::npos;
}

// Splits the path in three: for ".../Velmora/LegalCache" the part before "Velmora" is opened as an
// ordinary path, where links are allowed, and the last two names go through openDirectory. With
// create false a missing directory is an error and nothing is made.
AccountLegalStoreResult<UniqueFd> AccountLegalCacheFiles::openCacheRoot(bool create) const {
  const auto parent = cacheDirectory_.parent_path();
  const auto grandparent = parent.parent_path();
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(grandparent, error);
    if (error && !std::filesystem::is_directory(grandparent)) return std::unexpected(cacheWriteFailed);
  }
  UniqueFd top(::open(grandparent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(create ? cacheWriteFailed : integrityCheckFailed);
  // The middle directory must belong to the user but may have wider permissions; the cache
  // directory itself must be closed to group and others.
  auto product = openDirectory(top.get(), parent.filename().string(), create, false);
  if (!product) return product;
  return openDirectory(product->get(), cacheDirectory_.filename().string(), create, true);
}

AccountLegalStoreResult<UniqueFd> AccountLegalCacheFiles::openDirectory(int parent, std::string_view component,
                                                                       bool create, bool enforceOwnerOnly) {
  if (!passesNameRule(component)) return std::unexpected(integrityCheckFailed);
  const std::string name(component);
  // An existing entry is fine at this point, since the open and the status check below decide
  // whether it is acceptable.
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(cacheWriteFailed);
  }
  UniqueFd directory(::openat(parent, name.c_str(), directoryFlags));
  if (!directory) return std::unexpected(create ? cacheWriteFailed : integrityCheckFailed);
  struct stat status {};
  // The checks use the opened descriptor, not the name, so the directory examined is the one later
  // used.
  if (::fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (enforceOwnerOnly && (status.st_mode & 077) != 0)) {
    return std::unexpected(integrityCheckFailed);
  }
  return directory;
}

AccountLegalStoreResult<std::string> AccountLegalCacheFiles::readRegularFile(int descriptor, std::size_t maximumBytes,
                                                                            bool requireOwnerOnly) {
  struct stat status {};
  // A second hard link would let the content change under another name, so the count must be one.
  // Empty files are refused too, which matches the writers: they reject empty data.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < 1 ||
      static_cast<std::size_t>(status.st_size) > maximumBytes) {
    return std::unexpected(integrityCheckFailed);
  }
  if (requireOwnerOnly && !ownerOnly(status)) return std::unexpected(integrityCheckFailed);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // Zero here means the file became shorter than the size reported above.
    if (got <= 0) return std::unexpected(integrityCheckFailed);
    filled += static_cast<std::size_t>(got);
  }
  // One more read must hit the end of the file. If 10 bytes were reported and an 11th can be read,
  // the file grew meanwhile and the result would be a fragment.
  for (;;) {
    char extra = 0;
    const ssize_t got = ::read(descriptor, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) return std::unexpected(integrityCheckFailed);
    break;
  }
  return bytes;
}

// Opens all components when lastIsDirectory is set, otherwise all but the last, which is the file
// name. In that second case components must not be empty, or size() - 1 would wrap around; the
// callers check this first.
AccountLegalStoreResult<UniqueFd> AccountLegalCacheFiles::openParentDirectory(const Components& components,
                                                                             bool create,
                                                                             bool lastIsDirectory) const {
  auto current = openCacheRoot(create);
  if (!current) return current;
  const std::size_t directories = lastIsDirectory ? components.size() : components.size() - 1;
  for (std::size_t index = 0; index < directories; ++index) {
    auto child = openDirectory(current->get(), components[index], create, true);
    if (!child) return child;
    current = std::move(child);
  }
  return current;
}

AccountLegalStoreResult<std::string> AccountLegalCacheFiles::readCacheFile(const Components& components,
                                                                          std::size_t maximumBytes) const {
  if (components.empty()) return std::unexpected(integrityCheckFailed);
  auto directory = openParentDirectory(components, false);
  if (!directory) return std::unexpected(directory.error());
  if (!passesNameRule(components.back())) return std::unexpected(integrityCheckFailed);
  UniqueFd file(::openat(directory->get(), components.back().c_str(), readFlags));
  if (!file) return std::unexpected(integrityCheckFailed);
  return readRegularFile(file.get(), maximumBytes, true);
}

// Succeeds when the file already holds exactly this data, so a repeated call is harmless.
// Different content is never overwritten and gives integrityCheckFailed.
AccountLegalStoreResult<void> AccountLegalCacheFiles::createImmutableCacheFile(std::string_view data,
                                                                              const Components& components) const {
  if (data.empty() || data.size() > maximumImmutableBytes || components.empty()) {
    return std::unexpected(cacheWriteFailed);
  }
  auto directory = openParentDirectory(components, true);
  if (!directory) return std::unexpected(directory.error());
  const std::string& name = components.back();
  if (!passesNameRule(name)) return std::unexpected(integrityCheckFailed);
  const auto compareExisting = [&]() -> AccountLegalStoreResult<void> {
    // The limit is at least data.size(), so a file with equal content always fits.
    auto existing = readCacheFile(components, std::max(maximumMutableBytes, data.size()));
    if (!existing) return std::unexpected(existing.error());
    if (*existing != data) return std::unexpected(integrityCheckFailed);
    return {};
  };
  struct stat status {};
  // Only a definite ENOENT counts as absent; on any other error the existing entry is read and
  // must prove equal.
  if (::fstatat(directory->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return compareExisting();
  }
  const TemporaryEntry temporary{directory->get(), temporaryName(name)};
  if (auto written = writeTemporary(directory->get(), temporary.name, data, 0400); !written) return written;
  const int renamed = renameWithoutReplacing(directory->get(), temporary.name, name);
  // Another writer took the name after the check above. Equal content still counts as success.
  if (renamed == EEXIST) return compareExisting();
  // Flushing the directory makes the new name itself durable, not just the file's content.
  if (renamed != 0 || ::fsync(directory->get()) != 0) return std::unexpected(cacheWriteFailed);
  return {};
}

// Swaps in the new content by a rename, so a reader finds the old file or the new one, never a
// half-written mix.
AccountLegalStoreResult<void> AccountLegalCacheFiles::replaceMutableCacheFile(std::string_view data,
                                                                             const Components& components) const {
  if (data.empty() || data.size() > maximumMutableBytes || components.empty()) {
    return std::unexpected(cacheWriteFailed);
  }
  auto directory = openParentDirectory(components, true);
  if (!directory) return std::unexpected(directory.error());
  const std::string& name = components.back();
  if (!passesNameRule(name)) return std::unexpected(integrityCheckFailed);
  struct stat status {};
  if (::fstatat(directory->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    // An entry that does not pass the read checks is deleted first; if that fails, as it does for
    // a directory, the write is given up.
    if (!readCacheFile(components, maximumMutableBytes) && ::unlinkat(directory->get(), name.c_str(), 0) != 0) {
      return std::unexpected(cacheWriteFailed);
    }
  }
  const TemporaryEntry temporary{directory->get(), temporaryName(name)};
  if (auto written = writeTemporary(directory->get(), temporary.name, data, 0600); !written) return written;
  if (::renameat(directory->get(), temporary.name.c_str(), directory->get(), name.c_str()) != 0 ||
      ::fsync(directory->get()) != 0) {
    return std::unexpected(cacheWriteFailed);
  }
  return {};
}

// Deletes the file instead of moving it aside. It is best effort: a missing file or directory is
// ignored and nothing is reported.
void AccountLegalCacheFiles::quarantineCacheFile(const Components& components) const {
  if (components.empty()) return;
  const auto directory = openParentDirectory(components, false);
  if (!directory || !passesNameRule(components.back())) return;
  if (::unlinkat(directory->get(), components.back().c_str(), 0) == 0) ::fsync(directory->get());
}

// Expects the directory of one version and lets it hold just the ".md" and ".json" files of a
// single digest. The directory must exist already, because it is opened without create.
AccountLegalStoreResult<void> AccountLegalCacheFiles::rejectConflictingVersionFiles(
    const Components& components, std::string_view expectedSHA256) const {
  auto directory = openParentDirectory(components, false, true);
  if (!directory) return std::unexpected(directory.error());
  const int listed = ::dup(directory->get());
  if (listed < 0) return std::unexpected(integrityCheckFailed);
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return std::unexpected(integrityCheckFailed);
  }
  // fdopendir took over the duplicate, so closedir closes it along with the stream; the original
  // stays open for fstatat.
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  // The dup shares the offset with the descriptor, which may have been read before.
  ::rewinddir(stream);
  const std::string expected(expectedSHA256);
  // readdir returns null both at the end and on failure, so errno is cleared before each call and
  // tested after the loop.
  for (errno = 0; const dirent* entry = ::readdir(stream); errno = 0) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A writer killed between its temporary file and the rename must not block this revision.
    if (isTemporaryFor(name, {expected + ".md", expected + ".json"})) continue;
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string_view::npos ? "" : text::ascii_lower(name.substr(dot + 1));
    if (extension != "md" && extension != "json") return std::unexpected(integrityCheckFailed);
    const std::string_view digest = name.substr(0, dot);
    if (digest.size() != 64 || !text::is_lower_hex(digest)) return std::unexpected(integrityCheckFailed);
    // A well-formed name with another digest means this version was already stored with different
    // content, which gets its own error.
    if (digest != expected) return std::unexpected(conflictingVersion);
    // The extension was compared in lower case, so a name ending in ".MD" gets this far and is
    // refused here.
    if (name != expected + ".md" && name != expected + ".json") return std::unexpected(integrityCheckFailed);
    struct stat status {};
    if (::fstatat(directory->get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_nlink != 1 || !ownerOnly(status)) {
      return std::unexpected(integrityCheckFailed);
    }
  }
  if (errno != 0) return std::unexpected(integrityCheckFailed);
  return {};
}

// A write may accept fewer bytes than asked, so the loop goes on from the count reached. Zero
// counts as failure, since retrying could spin forever.
AccountLegalStoreResult<void> AccountLegalCacheFiles::writeAll(std::string_view data, int descriptor) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t wrote = ::write(descriptor, data.data() + written, data.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(cacheWriteFailed);
    written += static_cast<std::size_t>(wrote);
  }
  return {};
}

}  // namespace velmora::mac
