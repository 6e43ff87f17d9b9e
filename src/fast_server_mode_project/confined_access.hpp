#pragma once
// How the Fast Server Mode project recipe reaches every file it reads (project files under the
// canonical project root, the restoration state under its state directory): relative paths are
// checked lexically, the walk to the file's parent goes through directory descriptors that never
// follow a symbolic link, and a file is read within a bound and proved unchanged while it was
// read. The recipe keeps its own walk and texts; it shares only `ConfinedTarget` and the
// directory sync with confined_fs.
//
// Nothing here writes. Synchronous, no locks; blocks in kernel calls only.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "confined_fs/target.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::fast_server_mode_project {

using confined_fs::ConfinedTarget;
using platform::UniqueFd;

inline constexpr std::uint64_t kProjectFileLimit = 8'388'608;

// What fstat shows of an open entry. `device` holds st_dev whole.
struct EntryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t links = 0;
  std::uint32_t owner = 0;
  std::uint64_t size = 0;
  bool operator==(const EntryIdentity&) const = default;
};
EntryIdentity entry_identity_of(const struct stat& st) noexcept;

// A file read whole, with the identity it had.
struct ReadEntry {
  std::string bytes;
  EntryIdentity identity;
};

// The format's one "{}" filled with the path's display text, as a Message.
VelmoraError path_message(std::string_view format, const std::filesystem::path& path);

// ENOTDIR and ELOOP: "Fast Server Mode path contains a symlink or non-directory component:
// `{path}`"; any other number: the Io error.
VelmoraError fast_mode_path_error(const std::filesystem::path& path, int error_number);

// From "/" one component at a time, following no link; ".." is refused.
[[nodiscard]] Result<UniqueFd> open_absolute_directory_nofollow(const std::filesystem::path& path);
// Pins the parent directory of `target` (strictly below `root`); a missing directory is Io.
[[nodiscard]] Result<ConfinedTarget> open_confined_target(const std::filesystem::path& root,
                                                          const std::filesystem::path& target);
// Whether the path still leads to the pinned parent directory under the same entry name.
[[nodiscard]] Result<bool> confined_target_is_current(const std::filesystem::path& root,
                                                      const std::filesystem::path& target, const ConfinedTarget& held);
// The identity of the name in the pinned parent, or nothing when absent.
[[nodiscard]] Result<std::optional<EntryIdentity>> open_confined_entry_metadata(const ConfinedTarget& target,
                                                                                std::string_view name,
                                                                                const std::filesystem::path& path);
// The regular file under the name, read within `limit` and proved unchanged; nothing when absent.
[[nodiscard]] Result<std::optional<ReadEntry>> read_confined_entry(const ConfinedTarget& target, std::string_view name,
                                                                   std::uint64_t limit,
                                                                   const std::filesystem::path& path);
[[nodiscard]] Status require_confined_entry_identity(const ConfinedTarget& target, std::string_view name,
                                                     const EntryIdentity& expected, const std::filesystem::path& path);
// read_confined_entry between two parent checks.
[[nodiscard]] Result<std::optional<std::string>> read_confined_path(const std::filesystem::path& root,
                                                                    const std::filesystem::path& target,
                                                                    std::uint64_t limit);
// The root joined with a relative path of plain names, after a no-follow metadata walk.
[[nodiscard]] Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root,
                                                                 std::string_view relative);
// A project file within 8 MiB, or nothing when absent.
[[nodiscard]] Result<std::optional<std::string>> read_optional_project_file(const std::filesystem::path& root,
                                                                            std::string_view relative);

}  // namespace velmora::fast_server_mode_project
