/*
 * Opens the levels of a project's Studio settings path one by one with openat, reads the file, and
 * checks that nothing on the way was swapped. The openers return the metadata seen at open time,
 * and the caller collects the opened levels in a chain ordered from the project directory down.
 * Later checks compare that stored metadata with both the held descriptor and whatever the name
 * now leads to. A missing level calls for the absence proof instead.
 */
#include "commands/studio/studio_settings_binding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "commands/web_resources/bound_plan.hpp"
#include "paths/display.hpp"
#include "process/bound_node_toolchain.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStudioSettingsLimit = 262144;

// Reading by others is accepted: 0644 passes, while 0664 fails because 0664 & 0022 leaves 0020.
bool settings_private_to_user(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0; }

// Size and times are left out, so new content in the same file still matches, while a chmod, a
// chown or an extra hard link does not.
bool settings_same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// The metadata comes from the open descriptor and not from the name, so the object judged is the
// one held. ENOENT alone counts as absent; a symbolic link refused by O_NOFOLLOW or a failed
// `acceptable` check gives unusable, with no descriptor handed out.
BoundStudioSettingsOpen settings_open_checked(int parent_fd, const char* name, int flags, bool (*acceptable)(const struct stat&)) {
  BoundStudioSettingsOpen result;
  result.fd.reset(::openat(parent_fd, name, flags));
  if (!result.fd) {
    result.kind = errno == ENOENT ? BoundStudioSettingsOpen::Kind::absent : BoundStudioSettingsOpen::Kind::unusable;
    return result;
  }
  if (::fstat(result.fd.get(), &result.metadata) != 0 || !acceptable(result.metadata)) {
    result.fd.reset();
    result.kind = BoundStudioSettingsOpen::Kind::unusable;
    return result;
  }
  result.kind = BoundStudioSettingsOpen::Kind::opened;
  return result;
}

}  // namespace

bool same_unix_content_metadata(const struct stat& a, const struct stat& b) {
  return settings_same_identity(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

BoundStudioSettingsOpen open_bound_studio_settings_directory_at(int parent_fd, const std::string& name) {
  return settings_open_checked(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      [](const struct stat& st) { return S_ISDIR(st.st_mode) && settings_private_to_user(st); });
}

// O_NONBLOCK keeps the open from hanging on a FIFO with this name, which S_ISREG then refuses.
BoundStudioSettingsOpen open_bound_studio_settings_file_at(int options_fd) {
  return settings_open_checked(options_fd, "studio_settings.xml", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && settings_private_to_user(st); });
}

Status revalidate_bound_studio_settings_chain(const fs::path& project_root, int project_fd,
                                              const std::vector<BoundStudioSettingsLevel>& chain,
                                              const fs::path& display_path) {
  if (auto proven = revalidate_bound_web_resources_project_path(project_root, project_fd); !proven) {
    return std::unexpected(VelmoraError::message(fmt::format("Studio settings `{}` changed after descriptor binding: {}",
                                                             paths::display(display_path), proven.error().text())));
  }
  // Each name is looked up in the descriptor of the level above, so `chain` must be in path order:
  // `settings` is looked up inside the held `.idea`.
  int parent = project_fd;
  for (const auto& level : chain) {
    struct stat held {};
    struct stat named {};
    if (::fstat(level.fd.get(), &held) != 0 || ::fstatat(parent, level.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !settings_same_identity(held, level.metadata) || !settings_same_identity(named, level.metadata)) {
      return std::unexpected(VelmoraError::message(
          fmt::format("Studio settings `{}` changed after descriptor binding", paths::display(display_path))));
    }
    parent = level.fd.get();
  }
  return {};
}

Status prove_bound_studio_settings_absence(const fs::path& project_root, int project_fd,
                                           const std::vector<BoundStudioSettingsLevel>& chain, int parent_fd,
                                           const std::string& name, const fs::path& display_path) {
  // Another failure, such as EACCES, does not prove absence.
  const auto absent = [&] {
    struct stat st {};
    return ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  const auto changed = [&] {
    return std::unexpected(VelmoraError::message(
        fmt::format("Studio settings `{}` changed after `{}` was observed missing from its descriptor-bound parent",
                    paths::display(display_path), name)));
  };
  // The chain is checked before each lookup because a missing name proves nothing once its parent
  // has been moved away. The second round catches a change made during the first.
  TRY(revalidate_bound_studio_settings_chain(project_root, project_fd, chain, display_path));
  if (!absent()) return changed();
  TRY(revalidate_bound_studio_settings_chain(project_root, project_fd, chain, display_path));
  if (!absent()) return changed();
  return {};
}

Result<std::string> read_bound_studio_settings_file(int fd, const fs::path& display_path) {
  const auto stat_io = [fd]() -> Result<struct stat> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(VelmoraError::io_last());
    return st;
  };
  // Metadata is taken before, between and after the reads, so a write that leaves both texts equal
  // can still show in the times, and one too quick for the clock can still show in the text.
  const auto before = TRY(stat_io());
  const auto first = TRY(process::read_bound_node_file_once(fd, kStudioSettingsLimit));
  const auto between = TRY(stat_io());
  auto second = TRY(process::read_bound_node_file_once(fd, kStudioSettingsLimit));
  const auto after = TRY(stat_io());
  if (first.size() > kStudioSettingsLimit || second.size() > kStudioSettingsLimit) {
    return std::unexpected(VelmoraError::message(fmt::format("Studio settings `{}` exceed the {} byte safety limit",
                                                             paths::display(display_path), kStudioSettingsLimit)));
  }
  if (first != second || !same_unix_content_metadata(before, between) || !same_unix_content_metadata(between, after)) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Studio settings `{}` changed while they were read", paths::display(display_path))));
  }
  return second;
}

}  // namespace velmora::commands
