#pragma once
// Project files of the Minimal UI Theme bound as a chain of open no-follow directory descriptors
// from "/" to the file's parent, each directory's identity recorded when it was opened. Every
// later operation goes through the parent descriptor after proving the chain unchanged (by the
// held descriptors and by a fresh walk), so a link, a swapped directory or a file another user
// replaced is refused instead of followed. Also the metadata rules for project directories and
// files, the bounded read of an open file and the check of a directory chain that may not exist
// yet. Synchronous system calls only.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::theme::minimal {

inline constexpr std::uint64_t kBoundReadLimit = 4194304;

// Device (64-bit here), inode, owner, group, mode and, for files, the link count.
struct TargetIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;
  std::uint64_t links = 0;
  bool operator==(const TargetIdentity&) const = default;
  static TargetIdentity of(const struct stat& metadata);
};

Status validate_owned_regular_file(const std::filesystem::path& path, const struct stat& metadata);
Status validate_bound_directory_metadata(const std::filesystem::path& path, mode_t mode, uid_t owner,
                                         bool require_private);

struct OpenedEntry {
  platform::UniqueFd descriptor;
  struct stat metadata {};
};

class UnixBoundTarget {
 public:
  // The project root and everything below it on the way to the target must be private when
  // `enforce_project_permissions` is set; the directories above it need only be real directories.
  static Result<UnixBoundTarget> bind_with_project_permissions(const std::filesystem::path& project_root,
                                                               const std::filesystem::path& target,
                                                               bool enforce_project_permissions);

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& entry_name() const noexcept { return entry_name_; }
  int parent_descriptor() const noexcept { return chain_.back().descriptor.get(); }

  Status revalidate_path_chain() const;
  Status sync_parent() const;
  Status unlink_entry(std::string_view name) const;
  Result<TargetIdentity> entry_identity(std::string_view name) const;
  Result<bool> entry_is_absent(std::string_view name) const;
  Result<OpenedEntry> open_regular_entry(std::string_view name, const std::filesystem::path& display_path) const;
  Status rename_entry_noreplace(std::string_view from, std::string_view to) const;

 private:
  struct Directory {
    std::filesystem::path path;
    std::string name;  // empty for "/"
    TargetIdentity identity;
    platform::UniqueFd descriptor;
    bool require_private = false;
  };
  UnixBoundTarget() = default;

  std::filesystem::path path_;
  std::string entry_name_;
  std::vector<Directory> chain_;  // "/" first, the target's parent last
};

// The bytes of an open project file, at most 4 MiB, proven unchanged while read.
Result<std::string> read_bounded_open_file(int descriptor, const std::filesystem::path& display_path,
                                           const struct stat& metadata);

// True when `directory` exists as a private real directory inside the project (no link, no
// alias); false when one of its components does not exist yet. Creates nothing.
Result<bool> validate_optional_existing_directory_chain(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& directory);

}  // namespace velmora::theme::minimal
