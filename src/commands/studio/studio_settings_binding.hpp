#pragma once
// Reading a project's Studio settings through descriptors that start at the bound project
// directory: each level opened one name at a time without following links, accepted only when
// owned by the current user without group/other write, proven absent twice when missing, read
// twice under unchanged metadata, and the whole chain re-proven by name afterwards.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::commands {

struct BoundStudioSettingsLevel {
  std::string name;
  platform::UniqueFd fd;
  struct stat metadata {};
};

struct BoundStudioSettingsOpen {
  enum class Kind { opened, absent, unusable };
  Kind kind = Kind::unusable;
  platform::UniqueFd fd;
  struct stat metadata {};
};

BoundStudioSettingsOpen open_bound_studio_settings_directory_at(int parent_fd, const std::string& name);
// "studio_settings.xml" in the bound `options` directory: a regular single-link private file.
BoundStudioSettingsOpen open_bound_studio_settings_file_at(int options_fd);

// The levels below the bound project directory, each proven by name in its parent.
Status revalidate_bound_studio_settings_chain(const std::filesystem::path& project_root, int project_fd,
                                              const std::vector<BoundStudioSettingsLevel>& chain,
                                              const std::filesystem::path& display_path);
Status prove_bound_studio_settings_absence(const std::filesystem::path& project_root, int project_fd,
                                           const std::vector<BoundStudioSettingsLevel>& chain, int parent_fd,
                                           const std::string& name, const std::filesystem::path& display_path);
// Two reads of at most 262,144 bytes under unchanged metadata.
Result<std::string> read_bound_studio_settings_file(int fd, const std::filesystem::path& display_path);

// Device, mode, link count, inode, owner, group, size and both times equal.
bool same_unix_content_metadata(const struct stat& a, const struct stat& b);

}  // namespace velmora::commands
