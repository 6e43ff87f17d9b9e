/*
 * Answers whether the user's processes have given files open or mapped, by reducing each file to
 * its device and inode and searching /proc for the same pair. The targets are collected first,
 * then each process of the effective user is checked through its descriptors and, if none matches,
 * its memory maps. The walk stops at the first match. Comparing identities rather than paths means
 * hard links, symbolic links and renamed files still match.
 */
#include "platform/open_file_users.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/proc_pids.hpp"

namespace velmora::platform {

namespace {

using Identity = std::pair<dev_t, ino_t>;

// "start-end perms offset major:minor inode path": the device and inode of one mapping.
std::optional<Identity> mapping_identity(std::string_view line) {
  // After skipping three fields of "7f10-7f20 r--p 00000000 08:02 1234", `at` stands on "08:02".
  // The device numbers are hexadecimal and the inode decimal, giving major 8, minor 2, inode 1234.
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const std::size_t colon = line.find(':', at);
  const std::size_t space = line.find(' ', at);
  if (colon == std::string_view::npos || space == std::string_view::npos || colon > space) return std::nullopt;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  unsigned long inode = 0;
  if (std::from_chars(line.data() + at, line.data() + colon, major_number, 16).ec != std::errc() ||
      std::from_chars(line.data() + colon + 1, line.data() + space, minor_number, 16).ec != std::errc() ||
      std::from_chars(line.data() + space + 1, line.data() + line.size(), inode).ec != std::errc()) {
    return std::nullopt;
  }
  // Anonymous memory, the heap and the stack have inode 0 and no file behind them.
  if (inode == 0) return std::nullopt;
  return Identity{makedev(major_number, minor_number), static_cast<ino_t>(inode)};
}

// A process that has ended or denies access counts as no match, so one unreadable process doesn't
// fail the whole query.
bool maps_any(int proc_fd, const std::string& pid, const std::set<Identity>& targets) {
  const int fd = ::openat(proc_fd, (pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns the descriptor and fclose closes it; only the failure branch closes
  // it directly.
  FILE* file = ::fdopen(fd, "r");
  if (!file) {
    ::close(fd);
    return false;
  }
  bool found = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t n = 0;
  while (!found && (n = ::getline(&line, &capacity, file)) > 0) {
    std::string_view text(line, static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const std::size_t path_start = text.find(" /");
    const auto identity = mapping_identity(path_start == std::string_view::npos ? text : text.substr(0, path_start));
    found = identity && targets.contains(*identity);
  }
  // getline reuses and grows one buffer across the loop, so it is freed once, also when no line
  // was read.
  std::free(line);
  std::fclose(file);
  return found;
}

bool holds_any(int proc_fd, const std::string& pid, const std::set<Identity>& targets) {
  const int dir_fd = ::openat(proc_fd, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return false;
  }
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    // Skips "." and ".."; the other names are descriptor numbers.
    if (entry->d_name[0] == '.') continue;
    struct stat st{};
    // Following the descriptor's link reaches the open file itself, even one since unlinked.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0) found = targets.contains({st.st_dev, st.st_ino});
  }
  ::closedir(dir);
  return found;
}

}  // namespace

Result<std::optional<bool>> own_processes_use_files(const std::vector<std::filesystem::path>& files) {
  // An empty optional means "can't tell", which callers must keep apart from false.
  if (::access("/proc/self/fd", R_OK) != 0) return std::optional<bool>();
  std::set<Identity> targets;
  for (const auto& file : files) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return VelmoraError::io_errno(errno);
    targets.insert({st.st_dev, st.st_ino});
  }
  const uid_t me = ::geteuid();
  bool used = false;
  TRY(for_each_proc_pid([&](int proc_fd, const char* name, std::uint32_t) {
    struct stat st{};
    if (::fstatat(proc_fd, name, &st, 0) != 0 || st.st_uid != me) return ProcVisit::next;
    const std::string pid(name);
    // Both checks are needed, because a mapping stays in place after the descriptor it was made
    // from is closed.
    used = holds_any(proc_fd, pid, targets) || maps_any(proc_fd, pid, targets);
    return used ? ProcVisit::stop : ProcVisit::next;
  }));
  return std::optional<bool>(used);
}

}  // namespace velmora::platform
