#pragma once
// The private directory that holds every project's Fast Server Mode restoration state and lock:
// a normalized absolute path, walked from "/" without following links, whose ancestors are not
// writable by group or others unless sticky, and which is itself owned by the effective user
// with mode 0700.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::fast_server_mode_project {

// With `create` false a missing component ends the walk successfully (the writer creates it
// later); with `create` true missing directories are made 0700 (each parent synced) and the
// result is proved to be the directory the path now names.
[[nodiscard]] Status check_state_directory(const std::filesystem::path& directory, bool create);

inline Status create_private_state_directory(const std::filesystem::path& directory) {
  return check_state_directory(directory, true);
}

}  // namespace velmora::fast_server_mode_project
