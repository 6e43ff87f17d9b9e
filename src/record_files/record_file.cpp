#include "record_files/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "confined_fs/stage_hook.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::record_files {
namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

}  // namespace

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

Result<std::string> temporary_name(std::string_view temp_prefix) {
  const std::string suffix = TRY(platform::random_hex(16));
  return fmt::format("{}{}.{}.tmp", temp_prefix, ::getpid(), suffix);
}

Status write_atomically(const std::filesystem::path& target, std::string_view temp_prefix, std::string_view bytes) {
  const std::filesystem::path dir = target.parent_path();
  const std::string target_name = file_name_of(target);
  const std::filesystem::path temp = dir / TRY(temporary_name(temp_prefix));
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return VelmoraError::io_last();
  confined_fs::reach_stage("record temp created", target_name);
  const auto remove_temp = [&](VelmoraError error) -> Status {
    fd.reset();
    ::unlink(temp.c_str());
    return error;
  };
  if (auto written = write_all(fd.get(), bytes); !written) return remove_temp(written.error());
  if (auto flushed = platform::flush_to_storage(fd.get()); !flushed) return remove_temp(flushed.error());
  fd.reset();
  confined_fs::reach_stage("record temp flushed", target_name);
  if (::rename(temp.c_str(), target.c_str()) != 0) return remove_temp(VelmoraError::io_last());
  confined_fs::reach_stage("record renamed", target_name);
  TRY(flush_directory(dir));
  confined_fs::reach_stage("record directory flushed", target_name);
  return ok();
}

Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, std::size_t limit,
                                                std::string_view unsafe_message) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return VelmoraError::io_last();
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return VelmoraError::message(std::string(unsafe_message));
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return VelmoraError::message(std::string(unsafe_message));
    return VelmoraError::io_last();
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return VelmoraError::io_last();
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > limit) {
    return VelmoraError::message(std::string(unsafe_message));
  }
  std::string bytes;
  bytes.resize(limit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return VelmoraError::message(std::string(unsafe_message));
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

Result<bool> remove_if_present(const std::filesystem::path& path) {
  confined_fs::reach_stage("record removing", file_name_of(path));
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return VelmoraError::io_last();
}

Status flush_directory(const std::filesystem::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return VelmoraError::io_last();
  return platform::flush_to_storage(fd.get());
}

Status create_directories(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return IoError::from_errno(error.value());
  return ok();
}

}  // namespace velmora::record_files
