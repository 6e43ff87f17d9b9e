/*
 * Opens, reads and replaces one named file below a directory descriptor, comparing file statuses
 * around each step to notice a change made by someone else. Reading goes from open to read_stable,
 * which opens the name a second time to prove that it still leads to the same file. Replacing
 * takes the status the caller kept from its load and refuses when the current file no longer
 * matches it. Texts supplies the file name, the size bound and the wording of the refusals; system
 * call failures come back as IoError.
 */
#include "transfer/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/primitives.hpp"

namespace velmora::transfer::private_file {

using platform::UniqueFd;

namespace {

VelmoraError text(std::string_view message) { return VelmoraError::message(std::string(message)); }

}  // namespace

Result<struct stat> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

Status flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return IoError::last();
  }
  return ok();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The change time is compared as well because a writer can set the modification time back after a
// rewrite of equal size, but not the change time. A chmod or a new link also counts as a new
// version.
bool same_version(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Status validate_metadata(const struct stat& status, const Texts& texts) {
  if (!S_ISREG(status.st_mode)) return text(texts.not_regular);
  if (status.st_uid != ::geteuid()) return text(texts.not_owned);
  if (status.st_nlink != 1) return text(texts.unsafe_links);
  return ok();
}

Result<std::optional<UniqueFd>> open(int directory, const Texts& texts) {
  const std::string name(texts.name);
  struct stat looked_up {};
  if (::fstatat(directory, name.c_str(), &looked_up, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return IoError::last();
  }
  TRY(validate_metadata(looked_up, texts));
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the lookup; the
  // check on the descriptor then refuses it.
  UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return text(texts.changed_opening);
  const struct stat opened = TRY(status_of(fd.get()));
  if (!validate_metadata(opened, texts) || !same_file(opened, looked_up)) return text(texts.changed_opening);
  // The comparison covers the set-id and sticky bits too. The mode is read back after the change,
  // since success of fchmod alone is not taken as proof.
  if ((opened.st_mode & 07777) != 0600) {
    if (::fchmod(fd.get(), 0600) != 0) return IoError::last();
    TRY(flush(fd.get()));
    if ((TRY(status_of(fd.get())).st_mode & 07777) != 0600) return text(texts.not_private);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

// Reads from the descriptor's current offset, so the file must be freshly opened.
Result<std::string> read_stable(int directory, int file, const Texts& texts) {
  const struct stat before = TRY(status_of(file));
  if (static_cast<std::uint64_t>(before.st_size) > texts.max_bytes) return text(texts.too_large);
  // The extra byte reveals a file that grew past the bound after the size check: with a bound of
  // 100, filling 101 bytes means too large.
  std::string bytes(texts.max_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > texts.max_bytes) return text(texts.too_large);
  bytes.resize(filled);
  if (!same_version(before, TRY(status_of(file)))) return text(texts.changed_loading);
  auto again = TRY(open(directory, texts));
  if (!again) return text(texts.changed_loading);
  const struct stat named = TRY(status_of(again->get()));
  if (texts.reopen_compares_version ? !same_version(before, named) : !same_file(before, named)) {
    return text(texts.changed_loading);
  }
  return bytes;
}

Status replace(int directory, std::string_view bytes, const std::optional<struct stat>& before, const Texts& texts) {
  const std::string name(texts.name);
  std::string temporary;
  UniqueFd file;
  // Only a name already in use is tried again, up to 32 names; any other error ends the call.
  for (int attempt = 0; attempt < 32 && !file; ++attempt) {
    temporary = "." + name + ".tmp-" + TRY(random_token(24));
    file.reset(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return IoError::last();
  }
  if (!file) return text(texts.reserve_failed);
  bool renamed = false;
  const auto steps = [&]() -> Status {
    if (::fchmod(file.get(), 0600) != 0) return IoError::last();
    TRY(validate_metadata(TRY(status_of(file.get())), texts));
    TRY(write_all(file.get(), bytes));
    TRY(flush(file.get()));
    // Kept to recognise the file after the rename. Only device and inode are compared then, as a
    // rename may alter the change time.
    const struct stat written = TRY(status_of(file.get()));
    {
      auto current = TRY(open(directory, texts));
      // Both must be absent, or both present in the same version. A file that appeared or vanished
      // since the load is refused.
      const bool unchanged =
          current ? (before && same_version(*before, TRY(status_of(current->get())))) : !before.has_value();
      if (!unchanged) return text(texts.changed_saving);
    }
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) return IoError::last();
    // From here the temporary name is gone, so there is nothing to unlink. A later failure is
    // still returned, although the new content already stands under the real name.
    renamed = true;
    auto current = TRY(open(directory, texts));
    if (!current || !same_file(written, TRY(status_of(current->get())))) return text(texts.changed_saving);
    // The rename is a change to the directory, so the directory itself has to be flushed for it to
    // survive a crash.
    return flush(directory);
  };
  Status replaced = steps();
  file.reset();
  if (!replaced && !renamed) ::unlinkat(directory, temporary.c_str(), 0);
  return replaced;
}

}  // namespace velmora::transfer::private_file
