#pragma once
// A directory opened for discovery: opened without following links, bound to the device and
// inode of what was opened, and checked against the path the kernel reports for it. Where the
// system can't report that path, the directory is handled path-only (checked by its own
// metadata and canonical form).
//
// Every "changed" failure is the invalid-data I/O error "the discovery directory changed or is
// redirected"; other system errors pass through unchanged. A Directory belongs to the thread
// that opened it; dropping it closes its stream.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "ide_discovery/directory_entries.hpp"
#include "ide_discovery/session.hpp"
#include "platform/directory_reader.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::ide_discovery::directory_handle {

namespace macos {

// The bound form: an open directory stream and the identity read from its descriptor.
class BoundDirectory {
 public:
  // The bound directory, or none when the kernel path query is not supported here (the
  // stream is then closed and the caller goes path-only).
  static Result<std::optional<BoundDirectory>> open(const std::filesystem::path& path);
  // The bound form of a descriptor already opened (no-follow, directory-only) and checked.
  static BoundDirectory adopt(platform::UniqueFd descriptor, dev_t device, ino_t inode);

  Result<std::optional<std::filesystem::path>> child_directory(const std::filesystem::path& path,
                                                               std::string_view name) const;
  Result<EntryOutcome> inspect_entries(const std::filesystem::path& path, std::size_t limit,
                                       const IdeDiscoverySession* session);
  Status verify(const std::filesystem::path& path) const;
  // The path the kernel reports for the open stream's descriptor.
  Result<std::filesystem::path> kernel_path() const;

  dev_t device() const noexcept { return device_; }
  ino_t inode() const noexcept { return inode_; }
  int descriptor() const noexcept { return reader_.descriptor(); }

 private:
  BoundDirectory(platform::UniqueFd descriptor, dev_t device, ino_t inode)
      : reader_(std::move(descriptor)), device_(device), inode_(inode) {}
  platform::DirectoryReader reader_;
  dev_t device_;
  ino_t inode_;
  bool listed_ = false;
};

}  // namespace macos

class QueuedDirectory;

class Directory {
 public:
  // Opens a canonical directory path: bound where the kernel path query works, else
  // path-only. A symbolic link at the path fails (no-follow open).
  static Result<Directory> open(const std::filesystem::path& canonical_path);
  // The path-only form directly, as used where the kernel can't report directory paths.
  static Directory open_path_only(const std::filesystem::path& canonical_path);
  // Resolves and opens a walked directory by the path it was queued under (see QueuedDirectory).
  static Result<QueuedDirectory> open_queued(const std::filesystem::path& path);

  // The child directory's path, none when the entry is not a directory (a link is not), or an
  // error (indeterminate). The name must be exactly one ordinary component, else "changed".
  Result<std::optional<std::filesystem::path>> child_directory(std::string_view name) const;
  // The entry outcome for at most `limit` examined entries (see directory_entries).
  Result<EntryOutcome> inspect_entries(std::size_t limit, const IdeDiscoverySession* session);
  // Fails "changed" when the path no longer names this canonical, opened directory.
  Status verify() const;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_bound() const noexcept { return bound_.has_value(); }
  // The open directory's descriptor while bound, for reads relative to it; -1 when path-only.
  int descriptor() const noexcept { return bound_ ? bound_->descriptor() : -1; }

 private:
  friend class QueuedDirectory;
  Directory(std::filesystem::path path, std::optional<macos::BoundDirectory> bound)
      : path_(std::move(path)), bound_(std::move(bound)) {}
  std::filesystem::path path_;
  std::optional<macos::BoundDirectory> bound_;
};

// A walked directory resolved and opened in one step, for the walk to check its canonical path
// before it binds it. The path is opened without following links (read-only, directory-only);
// the kernel's path for that descriptor is the canonical directory, whose own metadata must be a
// directory (else "the canonical directory is not a safe local directory"). Where the open fails
// or the kernel can't report the path, the path is resolved as
// canonical_discovery_directory_with_metadata does, with its errors, and nothing stays open.
class QueuedDirectory {
 public:
  const std::filesystem::path& canonical_path() const noexcept { return canonical_; }

  // The opened directory, bound: "changed" unless the canonical path's own metadata (read when
  // it was resolved; nothing is read in between) has the identity read from the descriptor.
  // Without a descriptor, Directory::open of the canonical path.
  Result<Directory> bind() &&;

 private:
  friend class Directory;
  QueuedDirectory(std::filesystem::path canonical, platform::UniqueFd descriptor, const struct stat& opened,
                  const struct stat& canonical_metadata)
      : canonical_(std::move(canonical)),
        descriptor_(std::move(descriptor)),
        opened_(opened),
        canonical_metadata_(canonical_metadata) {}
  std::filesystem::path canonical_;
  platform::UniqueFd descriptor_;
  struct stat opened_ {};
  struct stat canonical_metadata_ {};
};

}  // namespace velmora::ide_discovery::directory_handle
