/*
 * Deletes a folder tree through open descriptors instead of full paths, comparing each folder's
 * device, inode and mount before and after it is opened. removeOwnedTree checks the top folder
 * against its parent, then removeContents empties it depth first, and a folder is removed through
 * its parent's descriptor once nothing was left inside. An entry that fails a check is counted and
 * skipped, and the walk goes on with its siblings.
 */
#include "platform/owned_tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/unique_fd.hpp"

namespace velmora::mac {
namespace {

// Deep enough for any profile folder; a deeper tree is left rather than exhausting descriptors.
constexpr int kMaximumDepth = 64;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;
};

std::optional<Identity> identityAt(int directory, const char* name) {
  struct statx status {};
  // An empty name describes the open descriptor itself, which is how a folder is checked after
  // opening; a real name is looked up without following a link.
  if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0),
              STATX_TYPE | STATX_UID | STATX_INO | STATX_MNT_ID, &status) != 0)
    return std::nullopt;
  // Where the kernel reports no mount id, 0 is used on both sides of a comparison, leaving device
  // and inode to decide.
  return Identity{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino,
                  (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0};
}

// Removes what it may inside the open folder; counts what it leaves.
void removeContents(int directory, const Identity& self, int depth, std::size_t& leftOut) {
  for (const auto& name : directoryEntryNames(directory)) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      ++leftOut;
      continue;
    }
    if (status.st_uid != ::geteuid()) {
      ++leftOut;
      continue;
    }
    // Anything but a folder is unlinked by name, and for a symbolic link that removes the link,
    // not its target.
    if (!S_ISDIR(status.st_mode)) {
      if (::unlinkat(directory, name.c_str(), 0) != 0) ++leftOut;
      continue;
    }
    const auto child = identityAt(directory, name.c_str());
    // The top folder's contents are walked at depth 1. At depth 64 plain files are still removed,
    // but a folder found there is left.
    if (!child || child->device != self.device || child->mount != self.mount || depth >= kMaximumDepth) {
      ++leftOut;
      continue;
    }
    platform::UniqueFd opened(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto openedIdentity = opened.valid() ? identityAt(opened.get(), "") : std::nullopt;
    if (!openedIdentity || openedIdentity->inode != child->inode || openedIdentity->device != child->device ||
        openedIdentity->mount != child->mount) {
      ++leftOut;
      continue;
    }
    // If the count goes from 2 to 3 during the descent, something is still inside: removing the
    // folder would fail, and the folder itself is not counted on top of its entry.
    const std::size_t before = leftOut;
    removeContents(opened.get(), *openedIdentity, depth + 1, leftOut);
    if (leftOut == before && ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0) ++leftOut;
  }
}

}  // namespace

// The whole list is gathered before the caller removes anything, so deletions cannot disturb the
// directory stream. A read error ends the list like the end of the folder does, and the names
// found so far are returned.
std::vector<std::string> directoryEntryNames(int directory, std::size_t maximum) {
  std::vector<std::string> names;
  // A copy, so closing the stream leaves the caller's descriptor open.
  const int copy = ::dup(directory);
  if (copy < 0) return names;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return names;
  }
  while (names.size() < maximum) {
    const auto* item = ::readdir(stream);
    if (item == nullptr) break;
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

TreeRemoval removeOwnedTree(const std::filesystem::path& parent, const std::string& name) {
  TreeRemoval out;
  // A slash or a dot name could lead out of the parent folder, so such names are refused before
  // anything is opened.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return out;
  platform::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) return out;
  const auto parentIdentity = identityAt(parentFd.get(), "");
  struct stat status {};
  if (!parentIdentity || ::fstatat(parentFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
    return out;
  const auto expected = identityAt(parentFd.get(), name.c_str());
  platform::UniqueFd tree(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto opened = tree.valid() ? identityAt(tree.get(), "") : std::nullopt;
  if (!expected || !opened || opened->inode != expected->inode || opened->device != expected->device ||
      opened->device != parentIdentity->device || opened->mount != parentIdentity->mount)
    return out;
  removeContents(tree.get(), *opened, 1, out.leftOut);
  // If only this last removal fails, leftOut stays 0 while removed is false, so success must be
  // read from removed and not from the count.
  out.removed = out.leftOut == 0 && ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) == 0;
  return out;
}

}  // namespace velmora::mac
