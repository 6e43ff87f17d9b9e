/*
 * Decides whether a given process is the IDE serving a project's own profile. The properties file
 * is opened and checked, its configuration and system directories are resolved inside the project,
 * and the script endpoint for them is inspected for the process id. The file is then examined
 * again, so the answer rests on one unchanged version of it. Failures along the way become a plain
 * false.
 */
#include "ide_runtime/native_studio_profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/ide_script_endpoint.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/studio_properties.hpp"
#include "paths/paths.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;

namespace {

constexpr off_t kPropertiesLimit = 256 * 1024;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

Result<std::optional<fs::path>> owned_profile_directory(std::string_view properties_text, std::string_view key,
                                                        const fs::path& properties_path, const fs::path& root) {
  const auto value = TRY(read_idea_properties_value_from_raw(properties_text, key, properties_path));
  // A missing or blank key is not an error; the caller sees an empty optional.
  if (!value || text::trim(*value).empty()) return std::optional<fs::path>();
  const fs::path expanded = expand_studio_properties_path(root, *value);
  // The path as written is tested before the file system is consulted, so an outside value gives
  // nothing even if it does not exist.
  if (!path_is_under(expanded, root)) return std::optional<fs::path>();
  std::error_code ec;
  fs::path resolved = fs::canonical(expanded, ec);
  if (ec) return IoError::from_errno(ec.value());
  // Tested again after links are resolved, because a link inside the root can lead to a directory
  // elsewhere.
  if (!fs::is_directory(resolved, ec) || !path_is_under(resolved, root)) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(resolved));
}

bool native_studio_profile_endpoint_is_owned(std::uint32_t pid, const fs::path& root, const fs::path& properties_path) {
  if (paths::components(properties_path.native()) !=
      paths::components((root / ".idea/settings/idea.properties").native())) {
    return false;
  }
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the regular file check below
  // then refuses it.
  const platform::UniqueFd fd(::open(properties_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat opened {};
  struct stat linked {};
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(properties_path.c_str(), &linked) != 0) return false;
  // Equal device and inode numbers show that the open descriptor and the name refer to the same
  // file.
  if (!S_ISREG(opened.st_mode) || S_ISLNK(linked.st_mode) || opened.st_dev != linked.st_dev ||
      opened.st_ino != linked.st_ino || opened.st_nlink != 1 || (opened.st_mode & 022) != 0 ||
      opened.st_uid != ::geteuid() || opened.st_size < 1 || opened.st_size > kPropertiesLimit) {
    return false;
  }
  const auto read = platform::read_descriptor_bytes(fd.get(), static_cast<std::size_t>(kPropertiesLimit));
  if (!read) return false;
  const std::string& bytes = *read;
  const std::size_t total = bytes.size();
  // A length different from the earlier size means the file changed while being read.
  if (total != static_cast<std::size_t>(opened.st_size) || !text::is_valid_utf8(bytes)) return false;

  const auto config = owned_profile_directory(bytes, "idea.config.path", properties_path, root);
  // Two layers are tested: the lookup may fail, or succeed without naming an owned directory.
  if (!config || !*config) return false;
  const auto system = owned_profile_directory(bytes, "idea.system.path", properties_path, root);
  if (!system || !*system) return false;
  const auto inspection = inspect_macos_ide_script_endpoint({properties_path, **config, **system}, pid);
  if (inspection.state != MacosIdeScriptEndpointState::present) return false;

  // Compared with the first lstat, so a file replaced or edited during the inspection gives false.
  // The status change time also catches a rewrite whose modification time was set back.
  struct stat after {};
  return ::lstat(properties_path.c_str(), &after) == 0 && !S_ISLNK(after.st_mode) && after.st_dev == linked.st_dev &&
         after.st_ino == linked.st_ino && after.st_size == linked.st_size && same_time(after.st_mtim, linked.st_mtim) &&
         same_time(after.st_ctim, linked.st_ctim);
}

}  // namespace velmora::ide_runtime
