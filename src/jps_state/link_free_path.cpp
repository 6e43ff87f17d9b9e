/*
 * Opens a path only if its text is already plain and the kernel meets no symbolic link on the way.
 * The text test is needed because the kernel itself would accept `..` and doubled separators.
 */
#include "jps_state/link_free_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmora::headless_jps::link_free_path {

bool is_plain_absolute(std::string_view text) {
  const std::size_t size = text.size();
  if (size < 2 || text.front() != '/' || text.back() == '/') return false;
  // Every component follows a separator: refuse one that is empty, "." or "..".
  for (std::size_t at = 0; at + 1 < size; ++at) {
    if (text[at] != '/') continue;
    // Characters left after this separator; testing it first keeps the lookahead inside the text.
    // `/a/..` has 2 left and is refused, `/a/..b` passes.
    const std::size_t rest = size - at - 1;
    if (text[at + 1] == '/') return false;
    if (text[at + 1] != '.') continue;
    if (rest == 1 || text[at + 2] == '/') return false;
    if (text[at + 2] == '.' && (rest == 2 || text[at + 3] == '/')) return false;
  }
  return true;
}

platform::UniqueFd open(const std::filesystem::path& path, int flags) {
  if (!is_plain_absolute(path.native())) return platform::UniqueFd();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Covers every component, where `O_NOFOLLOW` would cover only the last.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  return fd < 0 ? platform::UniqueFd() : platform::UniqueFd(static_cast<int>(fd));
}

// Also false when the path does not exist or cannot be opened.
bool is_own_canonical_form(const std::filesystem::path& path) { return static_cast<bool>(open(path, O_PATH)); }

}  // namespace velmora::headless_jps::link_free_path
