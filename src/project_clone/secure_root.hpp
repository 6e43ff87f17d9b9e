#pragma once
// Descriptor-bound access to a clone's trees. A root is a directory opened from "/" one
// component at a time without following links, held as a descriptor with the absolute path it
// was opened by; every later open is relative to that descriptor and takes plain names only.
// A moved, replaced or linked component is refused by the kernel (no-follow) or caught by a
// device-and-inode comparison, and every such refusal is the one message `kCloneTargetChanged`.
//
// Whole paths are opened with one openat2 call that refuses every link where the kernel has it,
// else component by component. Walks and removals use explicit stacks: one descriptor and one list of names per level on
// the current path, and no recursion, so a tree deeper than the process's descriptors allow
// fails with an error naming the path instead of exhausting the stack.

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
#include "project_clone/progress.hpp"

namespace velmora::project_clone {

inline constexpr std::string_view kCloneTargetChanged =
    "project clone target changed during descriptor-relative operation";

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> descriptor_identity(int fd);

enum class SecureCloneEntryKind { Directory, File, Symlink, Other };

struct SecureCloneEntry {
  std::filesystem::path relative_path;
  SecureCloneEntryKind kind = SecureCloneEntryKind::Other;
};

struct SecureCloneTemporary {
  std::string temporary_name;
  std::string target_name;
  dev_t device = 0;
  ino_t inode = 0;
  platform::UniqueFd directory;
};

// The absolute path (a relative input joined onto the current directory) and a descriptor of
// it, every component opened with O_NOFOLLOW | O_DIRECTORY.
Result<std::pair<std::filesystem::path, platform::UniqueFd>> open_clone_directory_path_nofollow(
    const std::filesystem::path& path);

// The plain names of a relative path (empty and interior "." components dropped), or the
// fixed message for an absolute path, a ".." or a leading ".".
Result<std::vector<std::string>> plain_relative_names(const std::filesystem::path& relative);

class SecureCloneRoot {
 public:
  static Result<SecureCloneRoot> open(const std::filesystem::path& path);
  // A root over a descriptor the caller already holds (the reserved target's).
  static Result<SecureCloneRoot> adopt(std::filesystem::path absolute_path, platform::UniqueFd directory);

  const std::filesystem::path& absolute_path() const noexcept { return absolute_path_; }
  int directory() const noexcept { return directory_.get(); }

  // Empty: a duplicate of the root descriptor.
  Result<platform::UniqueFd> open_directory(const std::filesystem::path& relative) const;
  Result<platform::UniqueFd> open_regular_file(const std::filesystem::path& relative) const;
  // The absolute path, opened again without following links, still names this directory.
  Status verify_path_identity() const;
  // The whole tree in pre-order, siblings in byte order; none when the cancel marker appeared.
  Staged<std::vector<SecureCloneEntry>> entries(const std::optional<std::filesystem::path>& cancel_file) const;

  Result<std::pair<SecureCloneTemporary, platform::UniqueFd>> create_temporary_sibling(
      const std::filesystem::path& relative) const;
  // Renames the temporary over its target when both names still name what the caller holds.
  Status commit_temporary_sibling(const SecureCloneTemporary& temporary, int current_file) const;
  Status remove_temporary_sibling(const SecureCloneTemporary& temporary) const;

 private:
  SecureCloneRoot(std::filesystem::path absolute_path, platform::UniqueFd directory, FileIdentity identity)
      : absolute_path_(std::move(absolute_path)), directory_(std::move(directory)), identity_(identity) {}
  std::filesystem::path absolute_path_;
  platform::UniqueFd directory_;
  FileIdentity identity_;  // of `directory_`, which a descriptor keeps for its life
};

// The walk behind `entries`, from one directory descriptor and a relative base, appending;
// without `recursive` only the directory's own entries.
Staged<StageOutcome> collect_secure_clone_entries_unix(int directory, const std::filesystem::path& base,
                                                       std::vector<SecureCloneEntry>& out,
                                                       const std::optional<std::filesystem::path>& cancel_file,
                                                       bool recursive = true);

// Removes everything inside the directory (links removed, never followed), leaving it.
Status remove_clone_directory_contents_unix(int directory);

// Writes `contents` through a temporary sibling (mode of the current file) and commits it against
// `current_file`; the temporary is removed on any failure. Not synced: the files replaced are
// inside a clone target that stays private and marked until its commit, and a crash before that
// leaves the whole target to be discarded, as it does for the copied files, which are not synced
// either (a sync per rewritten file made the rewrite several times slower than the copy).
Status replace_secure_clone_file(const SecureCloneRoot& root, const std::filesystem::path& relative, int current_file,
                                 std::string_view contents);

// The whole file as UTF-8 (not UTF-8: an Io error of kind invalid data).
Result<std::string> secure_clone_utf8_file(const SecureCloneRoot& root, const std::filesystem::path& relative);

// The components joined with "/", invalid UTF-8 shown as U+FFFD.
std::string display_relative_path(const std::filesystem::path& relative);

// Reads what is left of a descriptor to its end.
Result<std::string> read_descriptor_fully(int fd);
// Writes all bytes, retrying short writes and interruptions.
Status write_descriptor_fully(int fd, std::string_view bytes);

}  // namespace velmora::project_clone
