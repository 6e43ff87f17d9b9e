#pragma once
// The binding of one PolicyCenter project root to its Fast Server Mode restoration state file and
// lock file: `<state directory>/<project id>.json` and `.lock`, the project id being the SHA-256
// of the canonical root's path text. Building it validates the project and the state directory
// and writes nothing; it holds no open handle afterwards.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::fast_server_mode_project {

struct ProjectContext {
  std::filesystem::path project_root;  // canonical
  std::filesystem::path state_directory;
  std::filesystem::path state_path;
  std::filesystem::path lock_path;

  // The state directory: `state_directory`, else VELMORA_FAST_SERVER_MODE_STATE_DIR exactly as
  // set, else default_state_directory(). A missing state directory is valid (created on first
  // write) as long as its existing ancestors pass the sticky-bit rule.
  [[nodiscard]] static Result<ProjectContext> create(const std::filesystem::path& project_root,
                                                     const std::optional<std::filesystem::path>& state_directory);
};

// $HOME/Library/Application Support/Velmora/fast-server-mode; fails when HOME is unset.
[[nodiscard]] Result<std::filesystem::path> default_state_directory();

// 64 lowercase hexadecimal characters.
std::string project_id(const std::filesystem::path& canonical_root);

}  // namespace velmora::fast_server_mode_project
