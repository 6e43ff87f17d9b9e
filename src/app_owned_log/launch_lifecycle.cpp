#include "app_owned_log/launch_lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app_owned_log/per_launch_path.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::app_owned_log {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWindow = 524288;

bool is_failure_line(std::string_view line) {
  return line.find(" unable to start *****") != std::string_view::npos ||
         line.find("an exception was thrown while starting a component. setting runlevel to shutdown") !=
             std::string_view::npos;
}

void raise(std::optional<std::uint64_t>& slot, std::uint64_t position) {
  if (!slot || *slot < position) slot = position;
}

}  // namespace

void inspect_app_owned_lifecycle_chunk(std::string_view bytes, std::uint64_t chunk_offset,
                                       std::optional<std::uint64_t>& ready_position,
                                       std::optional<std::uint64_t>& failure_position) {
  std::string text = text::ascii_lower(text::lossy_utf8(bytes));
  std::string_view rest = text;
  std::size_t line_offset = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    std::string_view line = rest.substr(0, length);
    if (line.find("server.runlevel") != std::string_view::npos) {
      std::uint64_t position = chunk_offset > std::numeric_limits<std::uint64_t>::max() - line_offset
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : chunk_offset + line_offset;
      if (line.find(" ready *****") != std::string_view::npos) raise(ready_position, position);
      if (is_failure_line(line)) raise(failure_position, position);
    }
    rest.remove_prefix(length);
    line_offset += length;
  }
}

Result<std::string> read_exact_log_range(int fd, std::uint64_t offset, std::size_t length) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return VelmoraError::io_last();
  std::string out(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n = ::read(fd, out.data() + filled, length - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < length) {
    return VelmoraError::message("app-owned server launch output changed during bounded lifecycle inspection");
  }
  return out;
}

Status ensure_open_app_owned_log_matches_path(const fs::path& path, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message("app-owned server launch output path changed during lifecycle inspection");
  }
  if (static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode) {
    return VelmoraError::message("app-owned server launch output was replaced during lifecycle inspection");
  }
  return ok();
}

Result<AppOwnedLaunchLifecycle> app_owned_server_launch_lifecycle(const fs::path& project_root,
                                                                  std::string_view application_name,
                                                                  const fs::path& log_path) {
  TRY(validate_exact_app_owned_server_log_path(project_root, application_name, log_path));
  // Non-blocking: a FIFO put in the log's place must not hold the inspection; the path check
  // refuses it.
  int raw = ::open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) return VelmoraError::io_last();
  platform::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return VelmoraError::io_last();
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  TRY(ensure_open_app_owned_log_matches_path(log_path, device, inode));

  std::optional<std::uint64_t> ready;
  std::optional<std::uint64_t> failure;
  const std::uint64_t head = size < kWindow ? size : kWindow;
  std::string bytes = TRY(read_exact_log_range(fd.get(), 0, static_cast<std::size_t>(head)));
  inspect_app_owned_lifecycle_chunk(bytes, 0, ready, failure);
  std::uint64_t tail = size > kWindow ? size - kWindow : 0;
  if (tail < head) tail = head;
  if (tail < size) {
    bytes = TRY(read_exact_log_range(fd.get(), tail, static_cast<std::size_t>(size - tail)));
    inspect_app_owned_lifecycle_chunk(bytes, tail, ready, failure);
  }

  if (::fstat(fd.get(), &st) != 0) return VelmoraError::io_last();
  if (static_cast<std::uint64_t>(st.st_size) < size) {
    return VelmoraError::message("app-owned server launch output was truncated while classifying lifecycle status");
  }
  TRY(validate_exact_app_owned_server_log_path(project_root, application_name, log_path));
  TRY(ensure_open_app_owned_log_matches_path(log_path, device, inode));

  if (ready && failure) {
    if (*failure > *ready) return AppOwnedLaunchLifecycle::Failed;
    if (*failure == *ready) return AppOwnedLaunchLifecycle::Running;
    return AppOwnedLaunchLifecycle::Ready;
  }
  if (ready) return AppOwnedLaunchLifecycle::Ready;
  if (failure) return AppOwnedLaunchLifecycle::Failed;
  return AppOwnedLaunchLifecycle::Running;
}

}  // namespace velmora::app_owned_log
