/*
 * Adds up the sizes of the regular files below a folder and reads the capacity of the file system
 * that holds it. The scan keeps a stack of paths relative to one root descriptor and opens each
 * directory through that descriptor, so a directory swapped for a link in mid-walk is refused, not
 * followed. One running total is compared with the limit, and the cancel check is polled, as
 * entries are read. The whole-project call scans without a limit first, then passes its byte count
 * to the capacity query, which derives the percentage.
 */
#include "storage/disk_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/dir_stream.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// The product of two 64-bit values always fits in 128 bits, so the functions below can divide or
// compare before narrowing.
__extension__ using Unsigned128 = unsigned __int128;

// O_NOFOLLOW guards just the last component of a path, which is why open_below does more than pass
// these flags for nested paths.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens a directory below the root's descriptor, refusing a link in any component: one
// openat2 call where the kernel has it, else one no-follow open per component.
std::expected<platform::UniqueFd, IoError> open_below(int root, const std::string& relative) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kDirectoryFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
  // Errors such as ENOENT or ELOOP are real answers that scan interprets; just a kernel without
  // the call falls through to the loop.
  if (errno != ENOSYS) return std::unexpected(IoError::last());

  // Opening "." gives the loop a descriptor of its own to replace, so the caller's root stays open
  // for later directories.
  platform::UniqueFd current(::openat(root, ".", kDirectoryFlags));
  if (!current) return std::unexpected(IoError::last());
  std::size_t start = 0;
  // For "a/b" the loop takes "a" at 0, then "b" at 2, and ends with start at 4. For "." it opens
  // nothing more and returns the root's second descriptor.
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      platform::UniqueFd next(::openat(current.get(), part.c_str(), kDirectoryFlags));
      if (!next) return std::unexpected(IoError::last());
      current = std::move(next);
    }
    start = end + 1;
  }
  return current;
}

// State of one walk. The cancel check is held by reference, so the caller's function must outlive
// it; an empty function means the walk is never cancelled.
struct Walk {
  std::optional<std::uint64_t> limit;
  const ScanCancelCheck& cancelled;
  std::uint64_t total = 0;

  bool stop_requested() const { return cancelled && cancelled(); }
  // Strictly above: with a limit of 100, a total of 100 goes on and 101 stops.
  bool over_limit() const { return limit && total > *limit; }
};

std::expected<DirectorySizeScan, IoError> scan(const fs::path& root_path, std::optional<std::uint64_t> limit,
                                               const ScanCancelCheck& cancelled) {
  Walk walk{limit, cancelled};
  if (walk.stop_requested()) return DirectorySizeScan{0, DirectorySizeScanState::cancelled};

  struct stat st {};
  // lstat judges the root itself, so a root that is a link is neither a directory nor a regular
  // file and counts 0.
  if (::lstat(root_path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) {
    walk.total = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return DirectorySizeScan{
        walk.total, walk.over_limit() ? DirectorySizeScanState::limit_exceeded : DirectorySizeScanState::complete};
  }

  platform::UniqueFd root(::open(root_path.c_str(), kDirectoryFlags));
  if (!root) return std::unexpected(IoError::last());

  std::vector<std::string> stack{"."};
  while (!stack.empty()) {
    std::string relative = std::move(stack.back());
    stack.pop_back();
    if (walk.stop_requested()) return DirectorySizeScan{walk.total, DirectorySizeScanState::cancelled};

    auto opened = open_below(root.get(), relative);
    if (!opened) {
      // A directory that vanished, or became a link, since it was listed counts nothing.
      if (relative != "." && (opened.error().is(ENOENT) || opened.error().is(ELOOP))) {
        continue;
      }
      return std::unexpected(opened.error());
    }
    // The stream owns the descriptor once fdopendir succeeds, so release comes after the null
    // check: earlier it would leak on failure, and without it the descriptor would be closed
    // twice.
    DIR* raw = ::fdopendir(opened->get());
    if (raw == nullptr) return std::unexpected(IoError::last());
    (void)opened->release();
    platform::DirStream dir(raw);

    for (;;) {
      if (walk.stop_requested()) return DirectorySizeScan{walk.total, DirectorySizeScanState::cancelled};
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so errno is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(IoError::last());
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;

      // The listed type (links not followed) spares a status query for everything but files.
      bool is_directory = entry->d_type == DT_DIR;
      bool is_regular = false;
      std::uint64_t size = 0;
      // Some file systems list entries as DT_UNKNOWN; the status query then supplies the type,
      // which may still be a directory.
      if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
        struct stat entry_stat {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
          // A file deleted between the listing and the query counts nothing.
          if (errno == ENOENT) continue;
          return std::unexpected(IoError::last());
        }
        is_directory = S_ISDIR(entry_stat.st_mode);
        is_regular = S_ISREG(entry_stat.st_mode);
        if (is_regular && entry_stat.st_size < 0) {
          return std::unexpected(IoError::custom(IoKind::invalid_data, "negative file size"));
        }
        size = static_cast<std::uint64_t>(entry_stat.st_size);
      }
      if (is_directory) {
        // Paths stay relative to the root: "src" found at the top, then "src/main" found inside
        // it.
        stack.push_back(relative == "." ? std::string(name) : relative + "/" + std::string(name));
      } else if (is_regular) {
        // Tested before adding, because the unsigned sum would wrap silently to a small total.
        if (size > UINT64_MAX - walk.total) {
          return std::unexpected(IoError::custom(IoKind::invalid_data, "project size overflow"));
        }
        walk.total += size;
      }
      if (walk.over_limit()) return DirectorySizeScan{walk.total, DirectorySizeScanState::limit_exceeded};
    }
  }
  return DirectorySizeScan{walk.total, DirectorySizeScanState::complete};
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  const Unsigned128 product = static_cast<Unsigned128>(a) * b;
  return product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
}

}  // namespace

// Widening first keeps used * 100 from overflowing. 1 of 3 gives 33; 250 of 200 gives 125 and is
// capped at 100.
std::uint32_t used_percent(std::uint64_t used_bytes, std::uint64_t total_bytes) noexcept {
  if (total_bytes == 0) return 0;
  const Unsigned128 percent = static_cast<Unsigned128>(used_bytes) * 100 / total_bytes;
  return percent > 100 ? 100 : static_cast<std::uint32_t>(percent);
}

// Passing the limit or being cancelled is a successful result, so callers must look at the state;
// just an IoError becomes a failure message.
Result<DirectorySizeScan> directory_size_scan_cancellable(const fs::path& folder, std::optional<std::uint64_t> limit,
                                                          const ScanCancelCheck& cancelled) {
  auto result = scan(folder, limit, cancelled);
  if (!result) {
    return VelmoraError::message(
        fmt::format("failed to inspect project size under `{}`: {}", paths::display(folder), result.error().text()));
  }
  return *result;
}

Result<ProjectDiskUsage> filesystem_disk_usage(const fs::path& path, std::uint64_t used_bytes) {
  struct statvfs total {};
  if (::statvfs(path.c_str(), &total) != 0) {
    return VelmoraError::message(fmt::format("failed to read filesystem total space for `{}`: {}", paths::display(path),
                                             IoError::last().text()));
  }
  struct statvfs available {};
  if (::statvfs(path.c_str(), &available) != 0) {
    return VelmoraError::message(fmt::format("failed to read filesystem available space for `{}`: {}",
                                             paths::display(path), IoError::last().text()));
  }
  ProjectDiskUsage usage;
  usage.used_bytes = used_bytes;
  usage.total_bytes = saturating_product(total.f_frsize, total.f_blocks);
  // f_bavail counts the blocks open to unprivileged users, so total minus available can exceed the
  // space in use. Both counts are in f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
  usage.available_bytes = saturating_product(available.f_frsize, available.f_bavail);
  usage.used_percent = used_percent(usage.used_bytes, usage.total_bytes);
  return usage;
}

Result<ProjectDiskUsage> project_disk_usage(const fs::path& project_root) {
  const ScanCancelCheck never;
  auto scanned = TRY(directory_size_scan_cancellable(project_root, std::nullopt, never));
  if (scanned.state == DirectorySizeScanState::cancelled) {
    return VelmoraError::message("project size scan was unexpectedly cancelled");
  }
  return filesystem_disk_usage(project_root, scanned.bytes);
}

}  // namespace velmora::storage
