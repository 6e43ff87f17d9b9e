#pragma once
// A shallow directory walk that never follows a symbolic link: each directory is opened
// relative to its parent's descriptor with O_NOFOLLOW, so a link swapped in on the way fails
// instead of leading elsewhere, and every entry is typed as lstat sees it.

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace velmora::platform {

struct WalkedEntry {
  std::filesystem::path path;  // the walked root joined with the entry's names
  std::string name;            // the entry's own name
  bool regular = false;        // a regular file (a link to one is not)
  bool directory = false;      // a directory (a link to one is not)
};

// The entries of `root` ("." and ".." left out), then the entries of each directory directly
// inside it, in listing order. `root` itself must not be a symbolic link (links among its
// parents are followed). Fails with the I/O error of the first call that fails. Blocks in the
// file system.
Result<std::vector<WalkedEntry>> walk_two_levels(const std::filesystem::path& root);

}  // namespace velmora::platform
