/*
 * Deletes one fixed directory below a project root, and nothing when any check fails. The path is
 * first checked by name, then opened one component at a time, each relative to the descriptor of
 * its parent. Each opened descriptor is compared with the entry of that name, and all of them are
 * compared once more just before the removal. A missing component or target met while opening
 * counts as success, with its own message.
 */
#include "commands/build/hard_clean.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/project/project_delete.hpp"
#include "idea_gclasses_sync/tree_operations.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace tree = idea_gclasses_sync::unix;

// Ordered from the outermost directory inwards; the path building, the preflight and the
// descriptor chain all rely on this order.
constexpr std::array<std::string_view, 4> kComponents = {"modules", "configuration", "plugins", "Gosu"};
constexpr std::string_view kTarget = "idea-gclasses";

std::string shown(const fs::path& path) { return paths::display(path); }
std::string os_text(int error) { return std::strerror(error); }
VelmoraError refuse(std::string text) { return VelmoraError::message(std::move(text)); }

// Compares component by component, so a trailing slash, which yields an empty last component,
// makes no difference: "a/b/" equals "a/b". Nothing is resolved, so "a/./b" and "a/b" differ.
bool same_components(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (i->empty() && j->empty()) continue;
    if (*i != *j) return false;
  }
  const auto rest_empty = [](auto it, auto end) {
    for (; it != end; ++it)
      if (!it->empty()) return false;
    return true;
  };
  return rest_empty(i, a.end()) && rest_empty(j, b.end());
}

// Whole components are compared, so "/work/app2/x" does not start with "/work/app", as it would in
// a plain string comparison.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto i = path.begin();
  for (auto j = prefix.begin(); j != prefix.end(); ++j) {
    if (j->empty()) continue;
    while (i != path.end() && i->empty()) ++i;
    if (i == path.end() || *i != *j) return false;
    ++i;
  }
  return true;
}

// Device and inode together identify a directory. Both sides must be directories, so an entry that
// is a symlink, read without following it, never matches the directory it points to.
bool same_directory(const struct stat& a, const struct stat& b) {
  return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Here and in the next helper an empty result means success and a value is the errno, taken at
// once before another call can overwrite it.
std::optional<int> fstat_error(int fd, struct stat& out) {
  return ::fstat(fd, &out) == 0 ? std::nullopt : std::optional(errno);
}
std::optional<int> fstatat_error(int parent, std::string_view name, struct stat& out) {
  // A string_view need not end in a null byte, which fstatat requires.
  const std::string owned(name);
  return ::fstatat(parent, owned.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 ? std::nullopt : std::optional(errno);
}

}  // namespace

fs::path hard_clean_directory(const fs::path& project_root) {
  fs::path target = project_root;
  for (const std::string_view component : kComponents) target /= component;
  return target / kTarget;
}

// Compares the names first, then looks at the file system from the root down. The answer holds
// only for the moment of the check, which is why the removal repeats the proof on open
// descriptors.
Status ensure_hard_clean_directory_target(const fs::path& project_root, const fs::path& target) {
  if (!same_components(target, hard_clean_directory(project_root))) {
    return refuse(fmt::format("full clean target `{}` is not the managed idea-gclasses directory", shown(target)));
  }
  fs::path walked = project_root;
  std::vector<std::string_view> names(kComponents.begin(), kComponents.end());
  names.push_back(kTarget);
  for (const std::string_view name : names) {
    walked /= name;
    struct stat entry {};
    if (::lstat(walked.c_str(), &entry) != 0) {
      // Nothing can exist below an absent component, so the target is absent too and the rest of
      // the walk is needless.
      if (errno == ENOENT) return ok();
      return refuse(fmt::format("failed to inspect full clean path component `{}`: {}", shown(walked), os_text(errno)));
    }
    if (S_ISLNK(entry.st_mode)) {
      return refuse(fmt::format("full clean path component `{}` must not be a symlink", shown(walked)));
    }
    if (!S_ISDIR(entry.st_mode)) {
      return refuse(fmt::format("full clean path component `{}` must be a directory", shown(walked)));
    }
  }
  std::error_code error;
  // fs::canonical fails on a missing path; the loop above has already returned in that case, so an
  // error here is a real one.
  const fs::path canonical = fs::canonical(target, error);
  if (error) {
    return refuse(fmt::format("failed to canonicalize full clean target `{}`: {}", shown(target), error.message()));
  }
  // The resolved target is compared with project_root as given, so the root must already be
  // canonical. If "/tmp" links to "/private/tmp", the root "/tmp/p" resolves to a target under
  // "/private/tmp/p" and is refused.
  if (!starts_with_components(canonical, project_root)) {
    return refuse(
        fmt::format("full clean target `{}` escapes project root `{}`", shown(canonical), shown(project_root)));
  }
  return ok();
}

Result<std::string> remove_project_hard_clean_directory(const fs::path& project_root, const fs::path& target) {
  TRY(ensure_hard_clean_directory_target(project_root, target));
  const std::string absent = fmt::format("Full clean target `{}` was already absent\n", shown(target));
  struct stat root_entry {};
  // Unlike a missing component, a missing root is an error. The entry is read before the open so
  // that a root replaced between the two calls shows up in the comparison below.
  if (::lstat(project_root.c_str(), &root_entry) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(root_entry.st_mode)) {
    return refuse(fmt::format("full clean project root `{}` must be a non-symlink directory", shown(project_root)));
  }
  if (!project_root.is_absolute()) {
    return refuse(fmt::format("failed to open full clean project root `{}` without following links: {}",
                              shown(project_root), "the path is not absolute"));
  }
  platform::UniqueFd root(::open(project_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    return refuse(fmt::format("failed to open full clean project root `{}` without following links: {}",
                              shown(project_root), os_text(errno)));
  }
  struct stat opened {};
  if (fstat_error(root.get(), opened)) return VelmoraError::io_last();
  if (!same_directory(root_entry, opened)) {
    return refuse(fmt::format("full clean project root `{}` changed while it was opened", shown(project_root)));
  }

  // The chain: the root, then each component; each entry proved to be the directory opened.
  std::vector<platform::UniqueFd> chain;
  // From here chain[0] is the root and chain[i + 1] is the directory of kComponents[i]. The
  // recheck before deletion depends on these indexes, and the vector keeps the descriptors open
  // until the function returns.
  chain.push_back(std::move(root));
  for (const std::string_view name : kComponents) {
    const std::string owned(name);
    platform::UniqueFd next(tree::open_directory_at(chain.back().get(), owned.c_str()));
    if (!next) {
      // The component may have vanished since the preflight, or was absent all along; either way
      // there is nothing to delete.
      if (errno == ENOENT) return absent;
      return refuse(fmt::format("full clean path component `{}` is missing, unsafe, or not a directory: {}", name,
                                os_text(errno)));
    }
    struct stat named {};
    // The name is read again after the open, through the same parent descriptor, so an entry
    // swapped in the meantime has another inode and is refused.
    if (const auto error = fstatat_error(chain.back().get(), name, named)) {
      return refuse(fmt::format("failed to inspect full clean path component `{}`: {}", name, os_text(*error)));
    }
    struct stat held {};
    if (const auto error = fstat_error(next.get(), held)) {
      return refuse(fmt::format("failed to inspect opened full clean path component `{}`: {}", name, os_text(*error)));
    }
    if (!same_directory(named, held)) {
      return refuse(fmt::format("full clean path component `{}` changed while it was opened", name));
    }
    chain.push_back(std::move(next));
  }
  // Borrowed from the chain, which still owns it; it serves as the parent for opening, rechecking
  // and removing the target.
  const int gosu = chain.back().get();
  platform::UniqueFd directory(tree::open_directory_at(gosu, std::string(kTarget).c_str()));
  if (!directory) {
    if (errno == ENOENT) return absent;
    return refuse(fmt::format("full clean target is missing, unsafe, or not a directory: {}", os_text(errno)));
  }
  struct stat target_named {};
  if (const auto error = fstatat_error(gosu, kTarget, target_named)) {
    return refuse(fmt::format("failed to inspect full clean target after opening it: {}", os_text(*error)));
  }
  struct stat target_held {};
  if (const auto error = fstat_error(directory.get(), target_held)) {
    return refuse(fmt::format("failed to inspect opened full clean target: {}", os_text(*error)));
  }
  if (!same_directory(target_named, target_held)) return refuse("full clean target changed while it was opened");

  // Immediately before deleting: every name still leads to the descriptor opened for it.
  struct stat root_again {};
  struct stat root_held {};
  if (::lstat(project_root.c_str(), &root_again) != 0) return VelmoraError::io_last();
  if (fstat_error(chain.front().get(), root_held)) return VelmoraError::io_last();
  if (!same_directory(root_again, root_held)) return refuse("full clean project root changed before deletion");
  // For i = 0 the name "modules" is looked up in the root, chain[0], and must still be the
  // directory held in chain[1]; the last pass compares "Gosu" in chain[3] with chain[4].
  for (std::size_t i = 0; i < kComponents.size(); ++i) {
    const std::string_view name = kComponents[i];
    struct stat named {};
    if (const auto error = fstatat_error(chain[i].get(), name, named)) {
      return refuse(fmt::format("full clean path component `{}` changed before deletion: {}", name, os_text(*error)));
    }
    struct stat held {};
    if (const auto error = fstat_error(chain[i + 1].get(), held)) {
      return refuse(fmt::format("failed to recheck opened full clean component `{}`: {}", name, os_text(*error)));
    }
    if (!same_directory(named, held)) {
      return refuse(fmt::format("full clean path component `{}` changed before deletion", name));
    }
  }
  // Both stat buffers are filled afresh, as the earlier values would prove nothing about the
  // present. A name that is gone by now is a refusal, not "already absent", because it existed
  // when it was opened.
  if (const auto error = fstatat_error(gosu, kTarget, target_named)) {
    return refuse(fmt::format("full clean target changed before deletion: {}", os_text(*error)));
  }
  if (const auto error = fstat_error(directory.get(), target_held)) {
    return refuse(fmt::format("failed to recheck opened full clean target: {}", os_text(*error)));
  }
  if (!same_directory(target_named, target_held)) return refuse("full clean target changed before deletion");

  std::uint64_t removed = 0;
  // Ownership of the target's descriptor passes to the call, while gosu stays with the chain. A
  // returned text means failure and becomes the refusal.
  if (auto failure = remove_project_delete_directory_entry_unix(gosu, std::move(directory), removed)) {
    return refuse(std::move(*failure));
  }
  return fmt::format("Deleted full clean target `{}`\n", shown(target));
}

}  // namespace velmora::commands
