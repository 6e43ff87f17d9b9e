#include "ide_runtime/cache_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

Status write_whole(const std::filesystem::path& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return IoError::last();
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return IoError::last();
  return ok();
}

}  // namespace

Status replace_cache_file(const std::filesystem::path& cache_path, std::string_view text,
                          std::string_view fallback_name) {
  const std::string parent = paths::parent(cache_path.native()).value_or(std::string());
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return IoError::from_errno(ec.value());
  }

  const auto name = paths::file_name(cache_path.native());
  const std::string_view file_name = name && text::is_valid_utf8(*name) ? *name : fallback_name;
  const std::string temporary_name = fmt::format(".{}.{}.tmp", file_name, ::getpid());
  const std::filesystem::path temporary =
      parent.empty() ? std::filesystem::path(temporary_name) : std::filesystem::path(parent) / temporary_name;

  Status written = write_whole(temporary, text);
  if (written && ::rename(temporary.c_str(), cache_path.c_str()) != 0) written = std::unexpected(IoError::last());
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace velmora::ide_runtime
