#include "ide_runtime/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "confined_fs/target.hpp"
#include "confined_fs/temporary.hpp"
#include "paths/paths.hpp"

namespace velmora::ide_runtime {

namespace {

constexpr std::string_view kLabel = "cache file";

VelmoraError not_regular(const std::filesystem::path& path) {
  return confined_fs::message("refusing to replace cache file", path, "it is not a regular file");
}

// Nothing, or a regular file (not followed when it is a link), may stand at the name.
Status require_regular_or_absent(const confined_fs::ConfinedTarget& target, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstatat(target.parent.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return IoError::last();
  }
  if (S_ISREG(st.st_mode)) return ok();
  return not_regular(path);
}

}  // namespace

Status replace_cache_file(const std::filesystem::path& cache_path, std::string_view text) {
  const std::string& native = cache_path.native();
  if (native.empty()) return IoError::from_errno(ENOENT);
  const std::string parent = paths::parent(native).value_or(std::string());
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return IoError::from_errno(ec.value());
  }
  const auto name = paths::file_name(native);
  if (!name) return not_regular(cache_path);  // ".", ".." or the root

  // The directory the caller named may be reached through links; the entries in it never are.
  confined_fs::UniqueFd directory(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return IoError::last();
  const confined_fs::ConfinedTarget target{std::move(directory), std::string(*name)};

  TRY(require_regular_or_absent(target, cache_path));
  confined_fs::PreparedTemporary temporary =
      TRY(confined_fs::prepare_temporary(target, cache_path, text, nullptr, false, kLabel));
  Status renamed = require_regular_or_absent(target, cache_path);
  if (renamed && ::renameat(target.parent.get(), temporary.name.c_str(), target.parent.get(), target.name.c_str()) != 0)
    renamed = std::unexpected(IoError::last());
  if (!renamed) {
    // Removed only while the name is still our file; a failure to remove it is not the error to report.
    (void)confined_fs::cleanup_owned_name_if_present(target, temporary.name, temporary.file.get(), false, cache_path,
                                                     kLabel);
  }
  return renamed;
}

}  // namespace velmora::ide_runtime
