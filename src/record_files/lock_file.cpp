#include "record_files/lock_file.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "record_files/record_file.hpp"
#include "rt/file_lock.hpp"

namespace velmora::record_files {

Result<platform::UniqueFd> open_lock_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return VelmoraError::io_last();
  return fd;
}

Status lock_exclusive(int fd, const std::filesystem::path& path, const rt::Interrupt& interrupt,
                      std::chrono::milliseconds limit) {
  auto locked = rt::lock_exclusive_within(fd, limit, interrupt);
  if (locked) return ok();
  const auto* io = locked.error().as<VelmoraError::Io>();
  if (io != nullptr && io->error.kind == IoKind::timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return IoError::custom(IoKind::timed_out,
                           fmt::format("timed out after {} s waiting for the lock `{}`", seconds, file_name_of(path)));
  }
  return locked.error();
}

Result<platform::UniqueFd> acquire_lock(const std::filesystem::path& path, const rt::Interrupt& interrupt,
                                        std::chrono::milliseconds limit) {
  platform::UniqueFd fd = TRY(open_lock_file(path));
  TRY(lock_exclusive(fd.get(), path, interrupt, limit));
  return fd;
}

}  // namespace velmora::record_files
