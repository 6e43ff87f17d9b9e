#include "platform/path_query.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// This process's /proc/self/fd directory, opened on first use: reading a link relative to it
// skips resolving "/proc/self/fd" on every query. A forked child has another descriptor table
// than the one opened, so it goes back to the full path. -1 where it can't be opened.
std::atomic<bool> forked_child{false};
struct ProcFdDirectory {
  int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ProcFdDirectory() {
    ::pthread_atfork(nullptr, nullptr, [] { forked_child.store(true); });
  }
};

// The /proc/self/fd link of an open descriptor: its length, or -1 with errno set.
ssize_t read_descriptor_link(int fd, std::string& buffer) {
  static const ProcFdDirectory directory;
  char name[32];
  if (directory.fd >= 0 && !forked_child.load(std::memory_order_relaxed)) {
    *fmt::format_to_n(name, sizeof name - 1, "{}", fd).out = '\0';
    return ::readlinkat(directory.fd, name, buffer.data(), buffer.size());
  }
  *fmt::format_to_n(name, sizeof name - 1, "/proc/self/fd/{}", fd).out = '\0';
  return ::readlink(name, buffer.data(), buffer.size());
}

Result<std::filesystem::path> realpath_of(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return IoError::last();
  return std::filesystem::path(resolved.get());
}

}  // namespace

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  // One open that follows every link and one read of what the kernel says it reached, instead
  // of realpath's read of each component in turn.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == EMFILE || errno == ENFILE) return realpath_of(path);  // needs no descriptor
    return IoError::last();
  }
  return canonical_descriptor_path(fd.get(), path);
}

Result<std::filesystem::path> canonical_descriptor_path(int fd, const std::filesystem::path& opened_as) {
  std::string buffer(PATH_MAX + 1, '\0');
  const auto length = read_descriptor_link(fd, buffer);
  // Without /proc, or for a place the kernel can't name from this root, realpath answers.
  if (length < 0) return realpath_of(opened_as);
  if (static_cast<std::size_t>(length) == buffer.size()) return IoError::from_errno(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(length));
  if (buffer.empty() || buffer.front() != '/') return realpath_of(opened_as);
  if (std::string_view(buffer).ends_with(kDeletedSuffix)) {
    // Removed since it was opened: it no longer exists under any path.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return IoError::from_errno(ENOENT);
  }
  return std::filesystem::path(std::move(buffer));
}

Result<std::filesystem::path> descriptor_path(int fd) {
  // A zeroed buffer of the platform's path length; the answer is the bytes before the first zero.
  std::string buffer(PATH_MAX, '\0');
  const auto length = read_descriptor_link(fd, buffer);
  if (length < 0) {
    // The descriptor is ours and open, so a missing link means /proc can't answer for it.
    if (errno == ENOENT) return IoError::from_errno(ENOTSUP);
    return IoError::last();
  }
  buffer.resize(static_cast<std::size_t>(length));
  if (auto nul = buffer.find('\0'); nul != std::string::npos) buffer.resize(nul);
  return std::filesystem::path(buffer);
}

}  // namespace velmora::platform
