/*
 * Opens the directory that holds the readiness files, and reads and replaces files in it. Opening
 * follows a fixed order: find the configured path, create it if asked, resolve links above it,
 * open it without following a link, then check owner and mode on the open descriptor. The result
 * carries the real path, on which the file functions work, together with that descriptor. Reading
 * and replacing belong together, because a replacement takes the snapshot of an earlier read as
 * its expectation.
 */
#include "process_scan/readiness_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "confined_fs/target.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "process_scan/readiness_state.hpp"

namespace velmora::process_scan {

namespace {

constexpr std::string_view kLabel = "server readiness state directory";

// Missing parents get the default mode under the umask; the private mode is given to the last
// component alone, which is why it is made by a separate mkdir.
Status create_state_dir(const std::filesystem::path& path) {
  const auto parent = paths::parent(path.native());
  if (parent && !parent->empty()) {
    std::error_code error;
    std::filesystem::create_directories(*parent, error);
    if (error) return IoError::from_errno(error.value());
  }
  // EEXIST counts as success, since the directory may be there already or another process may have
  // just made it. It also arises when the name is a file or a link; the later open and
  // secure_state_dir deal with those.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
  return ok();
}

// Owner and mode of the opened directory: the user's own, closed to everybody else.
Status secure_state_dir(int fd, const std::filesystem::path& path) {
  // The checks use the open descriptor rather than the path, so they describe the very directory
  // that was opened even if its name is changed meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("server readiness state directory `{}` is not a directory", paths::display(path)));
  }
  if (st.st_uid != ::geteuid()) {
    return VelmoraError::message(fmt::format("server readiness state directory `{}` is owned by another user (uid {})",
                                             paths::display(path), st.st_uid));
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
  // is. The owner test must come first: a process running as root could otherwise change the mode
  // of another user's directory.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return IoError::last();
  return ok();
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return IoError::last();
  return std::filesystem::path(resolved.get());
}

// The real path of the parent joined with the directory's own name.
Result<std::filesystem::path> real_state_dir_path(const std::filesystem::path& path) {
  const auto name = paths::file_name(path.native());
  const auto parent = paths::parent(path.native());
  if (!name || !parent) return real_path(path);  // "/", "." or "..": no link of its own
  // A bare name such as "state" has an empty parent, meaning the working directory. realpath fails
  // on an empty string, so "." is resolved instead.
  const std::string parent_text = parent->empty() ? std::string(".") : *parent;
  const std::filesystem::path real_parent = TRY(real_path(parent_text));
  return real_parent / std::string(*name);
}

}  // namespace

Result<std::optional<ServerReadinessStateDir>> open_server_readiness_state_dir(
    const std::optional<std::filesystem::path>& state_dir, bool create) {
  const std::filesystem::path path = resolved_server_readiness_state_dir(state_dir);
  if (path.empty()) return VelmoraError::message("server readiness state directory is empty");
  if (create) TRY(create_state_dir(path));
  // The confined file operations refuse a link on the way, so the directory is used by the
  // real path of its parent and its own name: links above it are resolved once, here, but the
  // directory itself must not be a link (whoever can replace that name must not choose it).
  auto real = real_state_dir_path(path);
  // A missing parent surfaces here as ENOENT. Without `create` that means there is no state yet;
  // with `create` it is an error, because the parents were just made.
  if (!real) {
    const auto* io = real.error().as<VelmoraError::Io>();
    if (!create && io && io->error.is(ENOENT)) return std::optional<ServerReadinessStateDir>();
    return std::unexpected(std::move(real.error()));
  }
  struct stat st {};
  // Only the parent was resolved above, so a missing directory is noticed here. lstat makes a
  // dangling link count as existing, which sends it on to the open that refuses links.
  if (!create && ::lstat(real->c_str(), &st) != 0 && errno == ENOENT) return std::optional<ServerReadinessStateDir>();
  ServerReadinessStateDir dir;
  dir.real = std::move(*real);
  dir.fd = TRY(confined_fs::open_absolute_directory_nofollow(dir.real, kLabel));
  TRY(secure_state_dir(dir.fd.get(), path));
  return std::optional<ServerReadinessStateDir>(std::move(dir));
}

Result<std::optional<confined_fs::ConfinedSnapshot>> read_readiness_file(const ServerReadinessStateDir& dir,
                                                                         std::string_view name, std::uint64_t max_bytes,
                                                                         std::string_view label) {
  return confined_fs::read_optional_private_trusted_parent_snapshot(dir.real, dir.file(name), max_bytes, label);
}

Status replace_readiness_file(const ServerReadinessStateDir& dir, std::string_view name,
                              const std::optional<confined_fs::ConfinedSnapshot>& current, std::string_view bytes,
                              std::uint64_t max_bytes, std::string_view label) {
  // Without a snapshot the expectation stays empty, which is the case of creating the file.
  std::optional<confined_fs::ExpectedPrivateFile> expected;
  if (current) expected = confined_fs::ExpectedPrivateFile{current->bytes, current->identity};
  TRY(confined_fs::compare_replace_private_with_identity_hooks(dir.real, dir.file(name), expected, bytes, max_bytes,
                                                               label));
  return ok();
}

std::uint64_t readiness_unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The sign is tested before the cast, since -1 would otherwise become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace velmora::process_scan
