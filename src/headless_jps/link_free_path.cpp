/*
 * Opens absolute paths only when no component is a symbolic link. A purely textual check runs
 * first, then the kernel enforces the rule during the lookup itself.
 */
#include "headless_jps/link_free_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace velmora::headless_jps::link_free_path {

bool is_plain_absolute(std::string_view text) {
  if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
  std::size_t at = 1;
  // No trailing slash remains here, so the last part ends at size() and the next start passes it.
  // "/a/b" visits 1 and 3, then stops at 5; "/a//b" fails on its empty part.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

platform::UniqueFd open(const std::filesystem::path& path, int flags) {
  if (!is_plain_absolute(path.native())) return platform::UniqueFd();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Unlike O_NOFOLLOW, which covers just the final component, this refuses links in parent
  // directories too.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  return fd < 0 ? platform::UniqueFd() : platform::UniqueFd(static_cast<int>(fd));
}

bool is_own_canonical_form(const std::filesystem::path& path) { return static_cast<bool>(open(path, O_PATH)); }

}  // namespace velmora::headless_jps::link_free_path
