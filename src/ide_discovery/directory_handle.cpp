/*
 * Ties discovery paths to the directories they named when opened, so that a replaced or redirected
 * directory is noticed. A path goes through open_queued and bind, or straight through
 * Directory::open, and the resulting Directory lists entries, looks up children and can be
 * verified again later. Where possible it holds an open descriptor with its device and inode; when
 * the kernel's path for a descriptor is not supported, it works from the path alone and resolves
 * it anew at each check.
 */
#include "ide_discovery/directory_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ide_discovery/path_rules.hpp"
#include "paths/paths.hpp"
#include "platform/path_query.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::ide_discovery::directory_handle {

namespace fs = std::filesystem;

namespace {

IoError changed() { return IoError::custom(IoKind::invalid_data, "the discovery directory changed or is redirected"); }

// Equal text settles it cheaply; otherwise paths that differ as text still match when their
// components are equal.
bool same_components(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || paths::components(a.native()) == paths::components(b.native());
}

// A slash or ".." could lead outside the directory's direct children, and a NUL would cut the name
// short in the C calls that receive it.
bool is_single_ordinary_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The path's own metadata must be a directory with this identity.
Status expect_identity(const fs::path& path, dev_t device, ino_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode) || st.st_dev != device || st.st_ino != inode) return changed();
  return ok();
}

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// Entries of a directory listing. The bound listing trusts the listed type; a path-only
// listing asks for the type itself (links not followed) when the listing does not say.
class StreamEntries final : public directory_entries::EntrySource, private directory_entries::Entry {
 public:
  StreamEntries(platform::DirectoryReader& reader, bool bound) : reader_(reader), bound_(bound) {}

  Result<const directory_entries::Entry*> next() override {
    for (;;) {
      auto entry = TRY(reader_.next());
      if (!entry) return nullptr;
      current_ = *entry;
      // The stream serves as its own entry, so the pointer is the same each time and its content
      // changes with the following call.
      if (!is_dot_entry(current_.name)) return static_cast<const directory_entries::Entry*>(this);
    }
  }

 private:
  std::string_view name() const override { return current_.name; }

  bool directory_candidate() const override {
    const unsigned char type = current_.type;
    // Only types known not to be directories are refused, so DT_UNKNOWN stays a candidate without
    // a status query here; child_directory looks at the real type.
    if (bound_) {
      switch (type) {
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_REG:
        case DT_LNK:
        case DT_SOCK:
          return false;
        default:
          return true;
      }
    }
    if (type == DT_UNKNOWN) {
      // The copy provides the terminating NUL that fstatat needs.
      const std::string name(current_.name);
      struct stat st {};
      // A failed query keeps the entry as a candidate instead of silently dropping it.
      if (::fstatat(reader_.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
      return S_ISDIR(st.st_mode);
    }
    return type == DT_DIR;
  }

  platform::DirectoryReader& reader_;
  bool bound_;
  platform::DirectoryReader::Entry current_{};
};

}  // namespace

namespace macos {

Result<std::optional<BoundDirectory>> BoundDirectory::open(const fs::path& path) {
  // O_NOFOLLOW refuses a link only in the last component; links earlier in the path are caught by
  // the kernel path comparison below.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return IoError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::last();
  // The identity is read from the descriptor, not the path, so it belongs to the directory
  // actually opened even if the path is replaced meanwhile.
  BoundDirectory bound(std::move(fd), st.st_dev, st.st_ino);

  TRY(expect_identity(path, bound.device_, bound.inode_));
  auto kernel = bound.kernel_path();
  if (!kernel) {
    const auto* io = kernel.error().as<VelmoraError::Io>();
    // Empty means binding is not supported here, which Directory::open turns into a path-only
    // directory; other failures are returned as errors.
    if (io != nullptr && io->error.is(ENOTSUP)) return std::optional<BoundDirectory>();
    return kernel.error();
  }
  // Given /a/link/b where link points to /a/real, the identity check passes but the kernel reports
  // /a/real/b, so the path is refused as redirected.
  if (!same_components(*kernel, path)) return changed();
  return std::optional<BoundDirectory>(std::move(bound));
}

// Makes no checks of its own: the device and inode must be those of the descriptor, as bind makes
// sure before calling.
BoundDirectory BoundDirectory::adopt(platform::UniqueFd descriptor, dev_t device, ino_t inode) {
  return BoundDirectory(std::move(descriptor), device, inode);
}

Result<fs::path> BoundDirectory::kernel_path() const { return platform::descriptor_path(descriptor()); }

Result<std::optional<fs::path>> BoundDirectory::child_directory(const fs::path& path, std::string_view name) const {
  if (!is_single_ordinary_component(name)) return changed();
  const std::string entry(name);
  struct stat st {};
  // The child is looked up relative to the open descriptor, then expect_identity looks it up again
  // through the joined path. Both must show the same directory, which proves that the path still
  // leads through this one. A child that is not a directory gives an empty result, not an error.
  if (::fstatat(descriptor(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) return std::optional<fs::path>();
  fs::path child = path / entry;
  TRY(expect_identity(child, st.st_dev, st.st_ino));
  return std::optional<fs::path>(std::move(child));
}

Result<EntryOutcome> BoundDirectory::inspect_entries(const fs::path& path, std::size_t limit,
                                                     const IdeDiscoverySession* session) {
  // A fresh listing starts at the beginning; a listed one is taken back there.
  if (listed_) TRY(reader_.rewind());
  // Set before the listing starts, so a pass that ends early through cancellation, a marker or an
  // error is also rewound next time.
  listed_ = true;
  StreamEntries entries(reader_, true);
  return directory_entries::inspect(entries, path, limit, session);
}

// Two conditions are needed: the path must name the same inode, and the descriptor's kernel path
// must match it, which also reveals a link placed higher up.
Status BoundDirectory::verify(const fs::path& path) const {
  TRY(expect_identity(path, device_, inode_));
  if (!same_components(TRY(kernel_path()), path)) return changed();
  return ok();
}

}  // namespace macos

// The path must already be canonical, since a bound open fails when the kernel reports different
// components.
Result<Directory> Directory::open(const fs::path& canonical_path) {
  auto bound = TRY(macos::BoundDirectory::open(canonical_path));
  return Directory(canonical_path, std::move(bound));
}

Directory Directory::open_path_only(const fs::path& canonical_path) { return Directory(canonical_path, std::nullopt); }

Result<QueuedDirectory> Directory::open_queued(const fs::path& path) {
  // Without a descriptor the path's own metadata stands for both the opened and the canonical
  // identity, and bind later opens the canonical path afresh.
  const auto by_path = [&]() -> Result<QueuedDirectory> {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) return IoError::last();
    auto canonical = TRY(canonical_discovery_directory_with_metadata(path, own));
    return QueuedDirectory(std::move(canonical), platform::UniqueFd(), own, own);
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  // A link or a file at the path, or any other refusal, is reported as the path's own metadata
  // and its resolution say.
  if (!fd) return by_path();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return IoError::last();
  auto kernel = platform::descriptor_path(fd.get());
  if (!kernel) {
    const auto* io = kernel.error().as<VelmoraError::Io>();
    if (io != nullptr && io->error.is(ENOTSUP)) return by_path();
    return kernel.error();
  }
  // Read through the kernel's path, so bind can compare what that path names with what the
  // descriptor holds.
  const struct stat canonical = TRY(canonical_directory_metadata(*kernel));
  return QueuedDirectory(std::move(*kernel), std::move(fd), opened, canonical);
}

Result<Directory> QueuedDirectory::bind() && {
  // An empty descriptor marks an entry made by path, which gets the full set of checks in
  // Directory::open.
  if (!descriptor_) return Directory::open(canonical_);
  // Guards the adopted descriptor: if its path named another directory when queued, binding fails
  // instead of pairing the two.
  if (canonical_metadata_.st_dev != opened_.st_dev || canonical_metadata_.st_ino != opened_.st_ino) return changed();
  return Directory(std::move(canonical_),
                   macos::BoundDirectory::adopt(std::move(descriptor_), opened_.st_dev, opened_.st_ino));
}

Result<std::optional<fs::path>> Directory::child_directory(std::string_view name) const {
  if (!is_single_ordinary_component(name)) return changed();
  if (bound_) return bound_->child_directory(path_, name);
  const fs::path child = path_ / std::string(name);
  struct stat st {};
  if (::lstat(child.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) return std::optional<fs::path>();
  // With no descriptor to compare against, the child's path is resolved and checked using the
  // metadata just read.
  return std::optional<fs::path>(TRY(canonical_discovery_directory_with_metadata(child, st)));
}

Result<EntryOutcome> Directory::inspect_entries(std::size_t limit, const IdeDiscoverySession* session) {
  if (bound_) return bound_->inspect_entries(path_, limit, session);
  // As opendir(3) opens it.
  platform::UniqueFd listed(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!listed) return IoError::last();
  // Each path-only call opens its own listing, so it starts at the beginning without a rewind. The
  // reader is declared before the entries that refer to it and so outlives them.
  platform::DirectoryReader listing(std::move(listed));
  StreamEntries entries(listing, false);
  return directory_entries::inspect(entries, path_, limit, session);
}

Status Directory::verify() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return IoError::last();
  // A path-only directory stores no identity, so the test is that the path still resolves to
  // itself.
  if (!bound_) {
    auto canonical = TRY(canonical_discovery_directory_with_metadata(path_, st));
    if (!same_components(canonical, path_)) return changed();
    return ok();
  }
  // The path's own metadata names the open directory when it is a directory with the bound
  // identity; that directory's canonical path is then the kernel's path of its descriptor, so
  // one reading of it shows both that the path is canonical and that the stream is still there.
  if (!S_ISDIR(st.st_mode)) return canonical_discovery_directory_with_metadata(path_, st).error();
  if (st.st_dev != bound_->device() || st.st_ino != bound_->inode()) return changed();
  if (!same_components(TRY(bound_->kernel_path()), path_)) return changed();
  return ok();
}

}  // namespace velmora::ide_discovery::directory_handle
