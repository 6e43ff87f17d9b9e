/*
 * Walks directory trees through descriptors to hash, copy or delete them, and stops when it
 * notices an entry changing underneath. digest_tree and copy_tree share walk_tree, which feeds one
 * hash stream in name order and hands each entry to a visitor, so the digest of a copy can be
 * compared with a later read of the result. Names are looked up again and compared with the open
 * descriptors by same_identity or the stricter unchanged, and remove_directory_entry checks in the
 * same way before deleting. The digest covers paths, kinds, mode bits, sizes and contents, but not
 * owners or times.
 */
#include "idea_gclasses_sync/tree_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <limits>

#include "platform/fs.hpp"

namespace velmora::idea_gclasses_sync::unix {

using platform::UniqueFd;

namespace {

// The length is given because the text ends in a NUL, at which a plain C string conversion would
// stop: 29 characters and the NUL make 30 bytes. Changing the tag changes every digest.
constexpr std::string_view kDomainTag{"velmora-idea-gclasses-tree-v1\0", 30};
constexpr std::size_t kChunk = 65536;

// The running stream of a digest or a copy: the hasher (started with the domain tag) and counters.
struct TreeHashing {
  digest::Sha256Hasher hasher;
  TreeDigest counters;
  TreeHashing() { hasher.update(kDomainTag); }
  TreeDigest finish() {
    TreeDigest out = counters;
    out.digest = hasher.finish();
    return out;
  }
};

std::string os_text(int error_number) { return IoError::from_errno(error_number).text(); }

VelmoraError with_os(std::string_view message, int error_number) {
  return VelmoraError::message(fmt::format("{}: {}", message, os_text(error_number)));
}

// Compares with the room left, since the sum itself could wrap. With 5 left below the maximum,
// adding 10 gives the maximum.
void saturating_add(std::uint64_t& counter, std::uint64_t amount) {
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

// Fixed little-endian order, so the digest does not depend on the machine: 258 is fed as 2, 1 and
// six zero bytes.
void put_u64(TreeHashing& hashing, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  hashing.hasher.update(std::string_view(bytes.data(), bytes.size()));
}

// The length before the path keeps neighbouring fields from running together. A file `a/b` with
// mode 0644 gives `f`, 3 in eight bytes, `a/b`, then 0644 (0x1a4) as a4 01 00 00: 16 bytes. The
// file type bits are masked off, as `kind` already tells them.
void hash_entry_header(TreeHashing& hashing, char kind, std::string_view relative_path, mode_t mode) {
  hashing.hasher.update(std::string_view(&kind, 1));
  put_u64(hashing, relative_path.size());
  hashing.hasher.update(relative_path);
  const std::uint32_t bits = static_cast<std::uint32_t>(mode & 07777);
  std::array<char, 4> bytes{};
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  hashing.hasher.update(std::string_view(bytes.data(), bytes.size()));
}

Result<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// lstat of a name relative to its parent; the errno on failure.
std::optional<int> lstat_at(int parent, const std::string& name, struct stat& st) {
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return std::nullopt;
}

void extend(std::string& path, std::string_view name) {
  if (!path.empty()) path.push_back('/');
  path.append(name);
}

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return IoError::last();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::last();
    return static_cast<std::size_t>(n);
  }
}

// The texts that name a walk's tree and its steps.
struct WalkTexts {
  std::string_view depth;  // the depth bound follows
  std::string_view label;
  std::string_view inspect;
  std::string_view file_open;
  std::string_view file_opened;
  std::string_view file_size;
  std::string_view file_metadata;
  std::string_view file_changed;
  std::string_view directory_open;
  std::string_view directory_opened;
  std::string_view directory_changed;
  std::string_view special;
};

constexpr WalkTexts kDigestTexts{
    .depth = "generated-output tree exceeds the supported depth of ",
    .label = "generated-output tree",
    .inspect = "could not inspect generated-output entry",
    .file_open = "generated-output file changed during digest",
    .file_opened = "generated-output file changed while it was opened",
    .file_size = "generated-output file changed during digest",
    .file_metadata = "generated-output file changed during digest",
    .file_changed = "generated-output file changed during digest",
    .directory_open = "generated-output directory changed during digest",
    .directory_opened = "generated-output directory changed while it was opened",
    .directory_changed = "generated-output directory changed during digest",
    .special = "generated-output tree contains a symlink or unsupported special entry",
};

constexpr WalkTexts kCopyTexts{
    .depth = "gclasses tree exceeds the supported depth of ",
    .label = "gclasses source",
    .inspect = "could not inspect gclasses source entry",
    .file_open = "gclasses source file changed before copy",
    .file_opened = "gclasses source file changed while it was opened",
    .file_size = "gclasses source file size changed during copy",
    .file_metadata = "gclasses source file metadata changed during copy",
    .file_changed = "gclasses source file changed during copy",
    .directory_open = "gclasses source directory changed before copy",
    .directory_opened = "gclasses source directory changed while it was opened",
    .directory_changed = "gclasses source directory changed during copy",
    .special = "gclasses contains a symlink or unsupported special entry",
};

// A digest reads the tree only.
struct DigestVisitor {
  Status begin_file(const std::string&) { return ok(); }
  Status file_bytes(std::string_view) { return ok(); }
  Status end_file(const struct stat&) { return ok(); }
  Result<DigestVisitor> enter_directory(const std::string&) { return DigestVisitor{}; }
  Status leave_directory(const std::string&, DigestVisitor&, const struct stat&) { return ok(); }
  Status end_tree() { return ok(); }
};

// A copy writes every entry into the staging directory of its level, owner-only until the entry
// is complete, then with the source's mode bits and flushed.
struct CopyVisitor {
  int staging = -1;
  UniqueFd copy;  // the staging directory this visitor owns below the root
  UniqueFd file;

  Status begin_file(const std::string& name) {
    // O_EXCL makes an entry that is already there an error, so nothing in the staging directory is
    // overwritten.
    file = UniqueFd(::openat(staging, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return with_os("could not create idea-gclasses staging file", errno);
    return ok();
  }
  Status file_bytes(std::string_view bytes) { return write_all(file.get(), bytes.data(), bytes.size()); }
  Status end_file(const struct stat& record) {
    // fchmod is not narrowed by the umask, unlike the mode given to openat, and the digest of the
    // staging tree must find the same 12 mode bits.
    if (::fchmod(file.get(), record.st_mode & 07777) != 0) {
      return with_os("could not preserve idea-gclasses staging file mode", errno);
    }
    TRY(platform::flush_to_storage(file.get()));
    file = UniqueFd();
    return ok();
  }
  // Starts at 0700 so that entries can be created inside even when the source directory is
  // read-only, say 0555. leave_directory sets the real mode once the level is filled.
  Result<CopyVisitor> enter_directory(const std::string& name) {
    if (::mkdirat(staging, name.c_str(), 0700) != 0) {
      return with_os("could not create idea-gclasses staging directory entry", errno);
    }
    CopyVisitor child;
    child.copy = UniqueFd(open_directory_at(staging, name.c_str()));
    if (!child.copy) return with_os("could not open idea-gclasses staging directory entry", errno);
    child.staging = child.copy.get();
    return child;
  }
  Status leave_directory(const std::string& name, CopyVisitor& child, const struct stat& record) {
    if (::fchmod(child.staging, record.st_mode & 07777) != 0) {
      return with_os("could not preserve idea-gclasses staging directory mode", errno);
    }
    TRY(platform::flush_to_storage(child.staging));
    return verify_named_directory(staging, name, child.staging, "idea-gclasses staging directory changed during copy");
  }
  Status end_tree() { return platform::flush_to_storage(staging); }
};

// The one walk of a digest and a copy: every entry hashed in name order, opened without following
// a link, and proved unchanged by name and by descriptor after it was read; the visitor does the
// rest.
template <class Visitor>
Status walk_tree(int directory, std::string& path, int depth, TreeHashing& hashing, const WalkTexts& texts,
                 Visitor& visitor) {
  // The root is depth 0, so a directory at exactly kMaxTreeDepth is still walked and one below it
  // is refused.
  if (depth > kMaxTreeDepth) return VelmoraError::message(fmt::format("{}{}", texts.depth, kMaxTreeDepth));
  const struct stat before = TRY(fstat_of(directory));
  hash_entry_header(hashing, 'd', path, before.st_mode);
  saturating_add(hashing.counters.directories, 1);
  const auto names = TRY(directory_entry_names(directory, texts.label));
  std::vector<char> buffer(kChunk);
  for (const std::string& name : names) {
    // `path` is one shared string for the whole recursion: from `a`, mark is 1, the entry extends
    // it to `a/b`, and the resize at the end cuts it back to `a`. Error returns leave it extended,
    // which does not matter, as they end the walk.
    const std::size_t mark = path.size();
    extend(path, name);
    struct stat record {};
    if (const auto error = lstat_at(directory, name, record)) return with_os(texts.inspect, *error);
    if (S_ISREG(record.st_mode)) {
      UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file) return with_os(texts.file_open, errno);
      // Shows that the name was not given to another file between the lookup and the open.
      // visitor.begin_file comes after it, so no staging file is created for a file that fails
      // here.
      TRY(verify_stat_matches_file(record, file.get(), texts.file_opened));
      const struct stat opened = TRY(fstat_of(file.get()));
      TRY(visitor.begin_file(name));
      hash_entry_header(hashing, 'f', path, opened.st_mode);
      // The size goes into the hash before the contents, so the count of bytes read has to equal
      // it. A file recorded with 10 bytes that yields 8 fails the walk.
      put_u64(hashing, static_cast<std::uint64_t>(record.st_size));
      std::uint64_t count = 0;
      for (;;) {
        const std::size_t n = TRY(read_some(file.get(), buffer.data(), buffer.size()));
        if (n == 0) break;
        const std::string_view bytes(buffer.data(), n);
        TRY(visitor.file_bytes(bytes));
        hashing.hasher.update(bytes);
        count += n;
      }
      if (count != static_cast<std::uint64_t>(record.st_size)) return VelmoraError::message(std::string(texts.file_size));
      const struct stat after = TRY(fstat_of(file.get()));
      if (!unchanged(opened, after)) return VelmoraError::message(std::string(texts.file_metadata));
      TRY(verify_named_stat_unchanged(directory, name, record, file.get(), texts.file_changed));
      TRY(visitor.end_file(record));
      saturating_add(hashing.counters.files, 1);
      saturating_add(hashing.counters.bytes, static_cast<std::uint64_t>(record.st_size));
    } else if (S_ISDIR(record.st_mode)) {
      UniqueFd sub(open_directory_at(directory, name.c_str()));
      if (!sub) return with_os(texts.directory_open, errno);
      TRY(verify_stat_matches_file(record, sub.get(), texts.directory_opened));
      // Each level gets its own visitor. The order is fixed: entering creates the staging
      // directory, the recursion fills it, and leaving sets its final mode.
      Visitor child = TRY(visitor.enter_directory(name));
      TRY(walk_tree(sub.get(), path, depth + 1, hashing, texts, child));
      TRY(visitor.leave_directory(name, child, record));
      TRY(verify_named_stat_unchanged(directory, name, record, sub.get(), texts.directory_changed));
    } else {
      // A link, device, socket or pipe ends the walk instead of being skipped, so a digest does
      // not stand for a partial tree.
      return VelmoraError::message(std::string(texts.special));
    }
    path.resize(mark);
  }
  const struct stat after = TRY(fstat_of(directory));
  if (!unchanged(before, after)) return VelmoraError::message(std::string(texts.directory_changed));
  return visitor.end_tree();
}

}  // namespace

// Returns the raw result of openat: the caller owns the descriptor, or finds -1 with errno set. A
// link in the last place of the name is refused.
int open_directory_at(int parent, const char* name) noexcept {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Compares more than device and inode: a changed mode, owner or link count also makes two records
// differ. Size and times are left out, so rewritten contents pass here and need unchanged.
bool same_identity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// The change time is included because a program can set the modification time back after a write,
// while the change time moves on.
bool unchanged(const struct stat& a, const struct stat& b) noexcept {
  return same_identity(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<TreeDigest> digest_tree(int directory) {
  TreeHashing hashing;
  std::string path;
  DigestVisitor visitor;
  TRY(walk_tree(directory, path, 0, hashing, kDigestTexts, visitor));
  return hashing.finish();
}

// The digest is built from the source as it is read; it says nothing about staging until
// digest_tree has read that as well. The mode of the staging root is left to the caller.
Result<TreeDigest> copy_tree(int source, int staging) {
  TreeHashing hashing;
  std::string path;
  CopyVisitor visitor;
  visitor.staging = staging;
  TRY(walk_tree(source, path, 0, hashing, kCopyTexts, visitor));
  return hashing.finish();
}

// Empties the directory through its descriptor, then removes its name from the parent. Each
// subdirectory is handled by a recursive call that removes it as well, with its own depth check.
// `directory` stays open and belongs to the caller.
Status remove_directory_entry(int parent, std::string_view name_view, int directory, int depth,
                              std::string_view message) {
  if (depth > kMaxTreeDepth) {
    return VelmoraError::message(fmt::format("{}: directory exceeds the supported cleanup depth", message));
  }
  const std::string name(name_view);
  int last_error = 0;
  // An entry added after the listing makes the final removal fail with ENOTEMPTY; the directory is
  // then listed and emptied again, up to 9 times in all. Any other error ends the call.
  for (int pass = 0; pass < 9; ++pass) {
    TRY(verify_named_directory(parent, name, directory, message));
    const auto entries = TRY(directory_entry_names(directory, message));
    for (const std::string& entry : entries) {
      struct stat first {};
      if (const auto error = lstat_at(directory, entry, first)) return with_os(message, *error);
      if (S_ISDIR(first.st_mode)) {
        UniqueFd sub(open_directory_at(directory, entry.c_str()));
        if (!sub) return with_os(message, errno);
        TRY(verify_stat_matches_file(first, sub.get(), message));
        TRY(remove_directory_entry(directory, entry, sub.get(), depth + 1, message));
      } else {
        // unlinkat goes by name, so the entry is looked up once more just before and must be the
        // one seen first. A link is removed itself, not what it points to.
        struct stat again {};
        if (const auto error = lstat_at(directory, entry, again)) return with_os(message, *error);
        if (!same_identity(first, again)) {
          return VelmoraError::message(fmt::format("{}: entry changed immediately before unlink", message));
        }
        if (::unlinkat(directory, entry.c_str(), 0) != 0) return with_os(message, errno);
      }
    }
    TRY(verify_named_directory(parent, name, directory, message));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return ok();
    last_error = errno;
    if (last_error != ENOTEMPTY) return with_os(message, last_error);
  }
  return with_os(message, last_error);
}

Result<std::vector<std::string>> directory_entry_names(int directory, std::string_view label) {
  // Opening `.` gives a separate read position, which a dup would share. Each listing thus starts
  // at the beginning, and closedir closes only this second descriptor.
  const int second = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (second < 0) return with_os(fmt::format("could not enumerate {}", label), errno);
  DIR* listing = ::fdopendir(second);
  if (listing == nullptr) {
    const int error = errno;
    ::close(second);
    return with_os(fmt::format("could not enumerate {}", label), error);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(listing);
      if (error != 0) return with_os(fmt::format("could not enumerate {}", label), error);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // The file system returns names in no promised order, and the digest depends on the order, so
  // equal trees need one fixed sequence.
  std::sort(names.begin(), names.end());
  return names;
}

// A missing name gives an empty optional, which the caller may accept; a link, a plain file or
// another failure under that name is an error.
Result<std::optional<UniqueFd>> open_named_directory(int parent, std::string_view name_view, std::string_view label) {
  const std::string name(name_view);
  UniqueFd fd(open_directory_at(parent, name.c_str()));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return with_os(fmt::format("{} is unsafe or not a directory", label), errno);
  }
  struct stat named {};
  if (const auto error = lstat_at(parent, name, named))
    return with_os(fmt::format("could not inspect {}", label), *error);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return with_os(fmt::format("could not inspect opened {}", label), errno);
  if (!S_ISDIR(named.st_mode) || !same_identity(named, opened)) {
    return VelmoraError::message(fmt::format("{} changed while it was opened", label));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

// Success is the ENOENT case. Any entry counts as present, even a link that leads nowhere, because
// the lookup does not follow it.
Status require_name_absent(int parent, std::string_view name, std::string_view message) {
  struct stat st {};
  if (const auto error = lstat_at(parent, std::string(name), st)) {
    if (*error == ENOENT) return ok();
    return with_os(message, *error);
  }
  return VelmoraError::message(std::string(message));
}

// Both sides are read now, not compared with a stored record, so work done in the directory since
// it was opened does not count as a change.
Status verify_named_directory(int parent, std::string_view name, int directory, std::string_view message) {
  struct stat named {};
  if (const auto error = lstat_at(parent, std::string(name), named)) return with_os(message, *error);
  struct stat opened {};
  if (::fstat(directory, &opened) != 0) return with_os(message, errno);
  if (!S_ISDIR(named.st_mode) || !same_identity(named, opened)) {
    return VelmoraError::message(fmt::format("{}: name no longer identifies the opened directory", message));
  }
  return ok();
}

// Separates a name that is gone or leads elsewhere, which gives false, from a failed lookup, which
// is an error; verify_named_directory treats all of them as errors.
Result<bool> named_directory_matches(int parent, std::string_view name, int directory) {
  struct stat named {};
  if (const auto error = lstat_at(parent, std::string(name), named)) {
    if (*error == ENOENT) return false;
    return with_os("could not inspect staging name", *error);
  }
  struct stat opened {};
  if (::fstat(directory, &opened) != 0) return with_os("could not inspect staging directory", errno);
  return same_identity(named, opened);
}

Status verify_stat_matches_file(const struct stat& record, int fd, std::string_view message) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return with_os(message, errno);
  if (!same_identity(record, opened)) return VelmoraError::message(std::string(message));
  return ok();
}

// Makes two comparisons: the name's record now against the earlier one, times included, then that
// fresh record against the open descriptor.
Status verify_named_stat_unchanged(int parent, std::string_view name, const struct stat& record, int fd,
                                   std::string_view message) {
  struct stat fresh {};
  if (const auto error = lstat_at(parent, std::string(name), fresh)) return with_os(message, *error);
  if (!unchanged(record, fresh)) return VelmoraError::message(std::string(message));
  return verify_stat_matches_file(fresh, fd, message);
}

Result<bool> same_file_identity(int a, int b) {
  const struct stat first = TRY(fstat_of(a));
  const struct stat second = TRY(fstat_of(b));
  return same_identity(first, second);
}

// The first failure stays in front: errors A and B give `A; context: B`. A successful second step
// leaves A as it is.
VelmoraError combine_error(VelmoraError primary, const Status& secondary, std::string_view context) {
  if (secondary) return primary;
  return VelmoraError::message(fmt::format("{}; {}: {}", primary.text(), context, secondary.error().text()));
}

}  // namespace velmora::idea_gclasses_sync::unix
