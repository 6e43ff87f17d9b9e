#pragma once
// The project's database configuration file reached only through directory descriptors opened
// without following links, from "/" down to "modules/configuration/config/database-config.xml".
// One reading is kept with every descriptor and identity, and a replacement proves that nothing
// on that chain changed before it renames a private, flushed temporary file onto the file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::project_database_transfer::implementation {

inline constexpr std::size_t database_config_size_limit = 8'388'608;

struct SecureDatabaseConfigDirectory {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  platform::UniqueFd descriptor;
};

class SecureDatabaseConfigFile {
 public:
  // The walk from the project root: nothing when a directory or the file below the root does not
  // exist; a changed or linked entry is "database configuration changed during
  // descriptor-relative operation"; other failures are Io errors.
  static Result<std::optional<SecureDatabaseConfigFile>> read(const std::filesystem::path& project_root);

  // Re-proves the whole chain and the content: (content, the "config" directory, a new file descriptor).
  Result<std::tuple<std::string, platform::UniqueFd, platform::UniqueFd>> open_verified_file(
      const std::filesystem::path& project_root) const;

  // Replaces the file with `content` by one rename inside the verified directory. The record keeps
  // describing the old file, so a second replacement through it fails as changed.
  Status replace_atomically(const std::filesystem::path& project_root, std::string_view content) const;

  const std::string& content() const noexcept { return content_; }
  const std::filesystem::path& root_path() const noexcept { return root_path_; }

 private:
  std::filesystem::path root_path_;
  platform::UniqueFd root_descriptor_;
  dev_t root_device_ = 0;
  ino_t root_inode_ = 0;
  std::vector<SecureDatabaseConfigDirectory> directories_;
  std::string content_;
  platform::UniqueFd file_descriptor_;
  dev_t file_device_ = 0;
  ino_t file_inode_ = 0;
  mode_t file_permissions_ = 0;
};

// The canonical form of `path` and its directory opened component by component without
// following links (a link or non-directory on the way is the changed error).
Result<std::pair<std::filesystem::path, platform::UniqueFd>> open_database_directory_path_nofollow(
    const std::filesystem::path& path);

// The whole open file, at most 8 MiB ("database configuration exceeds the supported size").
Result<std::string> read_bounded_database_config(int fd);

// ENOTDIR and ELOOP are the changed error; any other number its Io error.
VelmoraError database_config_path_error(int error_number);
VelmoraError database_config_changed_error();

}  // namespace velmora::project_database_transfer::implementation
