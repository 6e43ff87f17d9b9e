#pragma once
// Removing a folder tree that other users may share with us (the shared temporary folder): the walk
// opens every folder relative to its parent with O_NOFOLLOW, so a link planted anywhere is removed
// as a link and never followed; it removes only entries owned by the effective user and never
// enters a folder on another mount (a device or mount id unlike its parent's). A folder swapped
// for another between the look and the open is noticed (its device and inode change) and left.

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::mac {

struct TreeRemoval {
  bool removed = false;       // the whole tree is gone
  std::size_t leftOut = 0;    // entries kept: another owner's, another mount's, swapped, or unremovable
};

// Removes `name`, a folder directly inside `parent`, with everything in it that the rules allow.
// Nothing is removed when `name` is not a plain name, is no folder of ours or lies on another mount.
TreeRemoval removeOwnedTree(const std::filesystem::path& parent, const std::string& name);

// The names in an open folder (without "." and ".."), at most `maximum`; empty when it cannot be read.
std::vector<std::string> directoryEntryNames(int directory, std::size_t maximum = SIZE_MAX);

}  // namespace velmora::mac
