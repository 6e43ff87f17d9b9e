/*
 * Reserves, checks and opens the empty files that receive the output of launched servers. A
 * reservation walks from the project root down to the tmp directory one descriptor at a time,
 * creates a file there exclusively and returns its identity, launch id and path. Before a direct
 * launch the walk is repeated and the opened file is compared with that identity. No descriptor
 * stays open between the two steps, so the path and identity held by the caller are what connects
 * them.
 */
#include "logs/app_owned_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <system_error>
#include <vector>

#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/random.hpp"

namespace velmora::logs {
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// The last error text of reserve_app_owned_server_log spells this number out, so the two must
// change together.
constexpr int kReserveAttempts = 16;

// name must be a single component: O_NOFOLLOW guards only the last one, so in `a/b` a link at `a`
// would be followed.
Result<UniqueFd> open_directory_at(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return VelmoraError::io_last();
  return UniqueFd(fd);
}

// Judges the open descriptor and not a path, so the directory that was checked is the one later
// calls work in.
Status check_directory(int fd) {
  struct stat st = TRY(platform::fstat_fd(fd));
  return validate_app_owned_log_directory_metadata(st.st_mode, st.st_uid);
}

}  // namespace

Result<std::string> new_server_launch_id() {
  auto id = platform::random_hex(16);
  // There is no fallback to another source: without system randomness no id is made and the
  // reservation fails.
  if (!id) {
    return VelmoraError::message(
        fmt::format("operating-system randomness is unavailable for server launch identity: {}", id.error().text()));
  }
  return std::move(*id);
}

// Each level is opened relative to the one above it and checked before the next step down, so
// replacing a parent's path midway cannot redirect the walk. Only tmp is ever created; modules,
// configuration and product.properties must exist. The root has to be canonical already, because
// O_NOFOLLOW says nothing about links among its parents.
Result<UniqueFd> open_or_create_app_owned_log_directory(const fs::path& canonical_root) {
  int root_fd = ::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return VelmoraError::io_last();
  UniqueFd root(root_fd);
  TRY(check_directory(root.get()));

  constexpr std::string_view kEscaped = "app-owned server log parent must stay inside real project directories";
  auto modules = open_directory_at(root.get(), "modules");
  if (!modules) return VelmoraError::message(std::string(kEscaped));
  TRY(check_directory(modules->get()));
  auto configuration = open_directory_at(modules->get(), "configuration");
  if (!configuration) return VelmoraError::message(std::string(kEscaped));
  TRY(check_directory(configuration->get()));

  // The file is never read, only proven to be present and regular. O_NONBLOCK keeps the open from
  // waiting on a FIFO of this name, which the type check then refuses.
  int props = ::openat(configuration->get(), "product.properties", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (props < 0) {
    return VelmoraError::message("cannot reserve an app-owned server log: product.properties is unavailable");
  }
  UniqueFd props_fd(props);
  struct stat props_st = TRY(platform::fstat_fd(props_fd.get()));
  if (!S_ISREG(props_st.st_mode)) {
    return VelmoraError::message("cannot reserve an app-owned server log: product.properties must be a regular file");
  }
  props_fd.reset();

  // Still I/O errors, after the folder they were about and what it must be.
  const std::string shown = paths::display(canonical_root / "modules/configuration/tmp");
  const auto tmp_failure = [](int error_number, const std::string& context) -> VelmoraError {
    IoError error = IoError::from_errno(error_number);
    error.message = context + ": " + error.message;
    return error;
  };
  // EEXIST is no failure, since tmp usually remains from an earlier launch; an entry of another
  // type is refused by the open below. The mode applies only to a directory created now, so an
  // existing one still has to pass check_directory.
  if (::mkdirat(configuration->get(), "tmp", 0700) != 0 && errno != EEXIST) {
    // errno is saved first because formatting the message may overwrite it.
    const int error = errno;
    return tmp_failure(error, fmt::format("cannot create app-owned server log directory `{}`", shown));
  }
  UniqueFd tmp(::openat(configuration->get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmp) {
    const int error = errno;
    return tmp_failure(error,
                       fmt::format("app-owned server log directory `{}` must be a real directory, not a link", shown));
  }
  TRY(check_directory(tmp.get()));
  return tmp;
}

Result<ReservedAppOwnedServerLog> reserve_app_owned_server_log(const fs::path& project_root,
                                                               std::string_view application_name) {
  std::error_code ec;
  // Resolving the root first lets a caller pass a link to the project, which the directory walk
  // itself would refuse.
  fs::path root = fs::canonical(project_root, ec);
  if (ec) {
    return VelmoraError::message(fmt::format("cannot reserve an app-owned server log for `{}`: {}",
                                             project_root.native(), IoError::from_errno(ec.value()).text()));
  }
  UniqueFd tmp = TRY(open_or_create_app_owned_log_directory(root));
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    // Each attempt draws a new id and so a new file name. Only a name clash leads to another
    // attempt; other failures end the reservation at once.
    std::string launch_id = TRY(new_server_launch_id());
    fs::path path = app_owned_server_log_file_for_launch(root, application_name, launch_id);
    auto name = paths::file_name(path.native());
    if (!name) return VelmoraError::message("app-owned server log filename could not be derived");
    std::string name_text(*name);
    // O_EXCL joins the existence test and the creation in one atomic step, so two launches cannot
    // reserve the same file.
    int fd = ::openat(tmp.get(), name_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return VelmoraError::io_last();
    }
    UniqueFd file(fd);
    struct stat own = TRY(platform::fstat_fd(file.get()));
    // The file was created through the tmp descriptor, but later steps reach it by path. Equal
    // device and inode numbers from fstat and lstat prove that both lead to the same file; a
    // directory swapped in between would show up here.
    TRY(validate_reserved_app_owned_log_path(root, path));
    struct stat seen = TRY(platform::lstat_path(path));
    if (!S_ISREG(own.st_mode) || seen.st_dev != own.st_dev || seen.st_ino != own.st_ino) {
      return VelmoraError::message("app-owned server log path changed during reservation");
    }
    file.reset();
    // The same casts are used wherever an identity is built or compared, so the values stay
    // comparable after the conversion.
    AppOwnedLogIdentity identity{static_cast<std::int32_t>(own.st_dev), static_cast<std::uint64_t>(own.st_ino),
                                 static_cast<std::uint32_t>(own.st_uid)};
    return ReservedAppOwnedServerLog{identity, std::move(launch_id), std::move(path)};
  }
  return VelmoraError::message("could not reserve a unique app-owned server log after 16 attempts");
}

Status validate_reusable_app_owned_server_log(const fs::path& project_root, std::string_view application_name,
                                              const fs::path& path) {
  TRY(validate_exact_app_owned_server_log_path(project_root, application_name, path));
  struct stat st = TRY(platform::lstat_path(path));
  // Size is the sign of use: the first byte of output makes the reservation unfit for another
  // launch.
  if (st.st_size != 0) {
    return VelmoraError::message("app-owned IDE console log reservation has already been used by an earlier launch");
  }
  return ok();
}

// Size is not looked at, so this also works once the server has written output.
Result<AppOwnedLogIdentity> validated_app_owned_server_log_identity(const fs::path& project_root,
                                                                    std::string_view application_name,
                                                                    const fs::path& path) {
  TRY(validate_exact_app_owned_server_log_path(project_root, application_name, path));
  struct stat st = TRY(platform::lstat_path(path));
  if (!S_ISREG(st.st_mode)) return VelmoraError::message("app-owned server launch output must remain a regular file");
  return AppOwnedLogIdentity{static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             static_cast<std::uint32_t>(st.st_uid)};
}

Result<UniqueFd> open_reserved_app_owned_server_log_for_direct_capture(
    const fs::path& project_root, std::string_view application_name, const fs::path& path,
    const std::optional<AppOwnedLogIdentity>& reserved_identity) {
  TRY(validate_exact_app_owned_server_log_path(project_root, application_name, path));
  // Without the recorded identity nothing could prove which file the name leads to, so the launch
  // is refused before anything is opened.
  if (!reserved_identity) return VelmoraError::message("reserved direct-launch output identity is unavailable");
  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  UniqueFd tmp = TRY(open_or_create_app_owned_log_directory(root));
  auto name = paths::file_name(path.native());
  if (!name) return VelmoraError::message("reserved direct-launch output filename is unavailable");
  std::string name_text(*name);
  // Non-blocking, so that a FIFO planted under the name can't hold the launch until a reader
  // comes; the checks below refuse it.
  int fd = ::openat(tmp.get(), name_text.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return VelmoraError::io_last();
  UniqueFd file(fd);
  struct stat own = TRY(platform::fstat_fd(file.get()));
  // Repeated with the file open, because the name may have changed since the first check. own
  // describes the opened file and seen what the path leads to now.
  TRY(validate_exact_app_owned_server_log_path(project_root, application_name, path));
  struct stat seen = TRY(platform::lstat_path(path));
  const AppOwnedLogIdentity& want = *reserved_identity;
  // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly 0600:
  // 0640 and 04600 both fail. A link count of 1 rules out a second name for the file. Both sizes
  // must be zero, so output written since the reservation is noticed.
  bool intact = S_ISREG(own.st_mode) && own.st_size == 0 && seen.st_size == 0 && own.st_nlink == 1 &&
                (own.st_mode & 07777) == 0600 && own.st_uid == ::geteuid() &&
                static_cast<std::uint32_t>(own.st_uid) == want.owner_uid &&
                static_cast<std::uint64_t>(own.st_ino) == want.inode &&
                static_cast<std::int32_t>(own.st_dev) == want.device && seen.st_ino == own.st_ino &&
                seen.st_dev == own.st_dev;
  if (!intact) return VelmoraError::message("reserved direct-launch output changed before spawn");
  // The server gets ordinary blocking output.
  const int flags = ::fcntl(file.get(), F_GETFL);
  // Only O_NONBLOCK is cleared from the flags just read; the other status flags survive.
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return VelmoraError::io_last();
  return file;
}

}  // namespace velmora::logs
