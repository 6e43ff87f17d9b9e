#include "gradle_bootstrap/trusted_bootstrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "platform/trusted_gradle_directory.hpp"
#include "process/bounded_run.hpp"
#include "process/command_spec.hpp"
#include "text/base64url.hpp"

namespace velmora::gradle_bootstrap {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

bool trusted_directory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<struct stat> status_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return IoError::last();
  return status;
}

Status require_trusted_directory(const TrustedBootstrap& bootstrap, int fd) {
  if (!trusted_directory(TRY(status_of(fd)))) {
    return bridge_error(bootstrap, "system bootstrap parent is foreign-owned, writable, or not a directory");
  }
  return ok();
}

UniqueFd open_directory_at(int parent, std::string_view name) {
  return UniqueFd(::openat(parent, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads at most `limit` bytes from the descriptor's start.
Result<std::string> read_at_most(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::pread(fd, bytes.data() + filled, limit - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

fs::path bootstrap_path(const TrustedBootstrap& bootstrap) {
  return fs::path(platform::kTrustedGradleDirectory) / bootstrap.file_name;
}

VelmoraError bridge_error(const TrustedBootstrap& bootstrap, std::string_view reason) {
  return VelmoraError::message(std::string(bootstrap.failure_prefix) + std::string(reason));
}

Status validate_trusted_file(const TrustedBootstrap& bootstrap, const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 ||
      status.st_nlink != 1 || static_cast<std::uint64_t>(status.st_size) > kBootstrapBound) {
    return bridge_error(bootstrap, "system bootstrap is foreign-owned, writable, linked, oversized, or not a file");
  }
  return ok();
}

bool same_file_snapshot(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_ino == b.st_ino && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Status revalidate_unix_directory_chain(const TrustedBootstrap& bootstrap, int root, const std::vector<UniqueFd>& chain) {
  if (chain.empty()) return bridge_error(bootstrap, "system trust root identity is unavailable");
  const struct stat root_status = TRY(status_of(root));
  const struct stat first = TRY(status_of(chain.front().get()));
  if (root_status.st_dev != first.st_dev || root_status.st_ino != first.st_ino) {
    return bridge_error(bootstrap, "system trust root changed during verification");
  }
  UniqueFd previous(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!previous) return IoError::last();
  for (std::size_t level = 0; level < platform::kTrustedGradleChain.size(); ++level) {
    UniqueFd next = open_directory_at(previous.get(), platform::kTrustedGradleChain[level]);
    if (!next) return bridge_error(bootstrap, "cannot re-open protected path component: " + errno_text(errno));
    TRY(require_trusted_directory(bootstrap, next.get()));
    if (level + 1 >= chain.size()) return bridge_error(bootstrap, "system bootstrap ancestor changed during verification");
    const struct stat now = TRY(status_of(next.get()));
    const struct stat before = TRY(status_of(chain[level + 1].get()));
    if (now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
      return bridge_error(bootstrap, "system bootstrap ancestor changed during verification");
    }
    previous = std::move(next);
  }
  return ok();
}

Status verify_trusted_bootstrap_installation(const TrustedBootstrap& bootstrap, int root_fd) {
  UniqueFd root(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!root) return bridge_error(bootstrap, "cannot open the system trust root: " + errno_text(errno));
  TRY(require_trusted_directory(bootstrap, root.get()));
  std::vector<UniqueFd> chain;
  chain.emplace_back(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!chain.back()) return IoError::last();
  for (const std::string_view name : platform::kTrustedGradleChain) {
    UniqueFd next = open_directory_at(chain.back().get(), name);
    if (!next) return bridge_error(bootstrap, "cannot open protected path component: " + errno_text(errno));
    TRY(require_trusted_directory(bootstrap, next.get()));
    chain.push_back(std::move(next));
  }
  const int directory = chain.back().get();
  const std::string file_name(bootstrap.file_name);
  UniqueFd file(::openat(directory, file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return bridge_error(bootstrap, "cannot open protected bootstrap: " + errno_text(errno));
  const struct stat first = TRY(status_of(file.get()));
  TRY(validate_trusted_file(bootstrap, first));
  const std::string bytes = TRY(read_at_most(file.get(), kBootstrapBound + 1));
  if (bytes != bootstrap.script) return bridge_error(bootstrap, "installed bootstrap content does not match the helper");
  const struct stat second = TRY(status_of(file.get()));
  TRY(validate_trusted_file(bootstrap, second));
  if (!same_file_snapshot(first, second)) return bridge_error(bootstrap, "installed bootstrap changed while it was read");
  struct stat named {};
  if (::fstatat(directory, file_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return bridge_error(bootstrap, "cannot restat protected bootstrap: " + errno_text(errno));
  }
  if (named.st_dev != first.st_dev || named.st_ino != first.st_ino) {
    return bridge_error(bootstrap, "installed bootstrap path changed while it was read");
  }
  return revalidate_unix_directory_chain(bootstrap, root.get(), chain);
}

Status verify_trusted_bootstrap_installation(const TrustedBootstrap& bootstrap) {
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return bridge_error(bootstrap, "cannot open the system trust root: " + errno_text(errno));
  return verify_trusted_bootstrap_installation(bootstrap, root.get());
}

std::string privileged_install_shell(const TrustedBootstrap& bootstrap) {
  const std::string payload = text::base64_encode(bootstrap.script);
  const std::string digest = digest::sha256_hex(bootstrap.script);
  std::string shell;
  const auto line = [&](std::string text) { shell += text + "\n"; };
  line("set -eu");
  line(fmt::format("parent='{}'", platform::kTrustedGradleParent));
  line(fmt::format("directory=\"$parent/{}\"", fs::path(platform::kTrustedGradleDirectory).filename().string()));
  line(fmt::format("target=\"$directory/{}\"", bootstrap.file_name));
  line("if [ -L \"$parent\" ] || [ -L \"$directory\" ]; then exit 70; fi");
  line("/usr/bin/install -d -o root -g root -m 0755 \"$parent\" \"$directory\"");
  line("/usr/bin/chown root:root \"$parent\" \"$directory\"");
  line("/bin/chmod 0755 \"$parent\" \"$directory\"");
  line(fmt::format("temporary=$(/usr/bin/mktemp \"$directory/{}.XXXXXX\")", bootstrap.temporary_prefix));
  line("trap '/bin/rm -f \"$temporary\"' EXIT HUP INT TERM");
  line(fmt::format("/usr/bin/printf %s '{}' | /usr/bin/base64 -d > \"$temporary\"", payload));
  line("actual=$(/usr/bin/sha256sum \"$temporary\" | /usr/bin/awk '{print $1}')");
  line(fmt::format("if [ \"$actual\" != '{}' ]; then exit 71; fi", digest));
  line("/usr/bin/chown root:root \"$temporary\"");
  line("/bin/chmod 0444 \"$temporary\"");
  line("/bin/mv -f \"$temporary\" \"$target\"");
  line("trap - EXIT HUP INT TERM");
  line("/usr/bin/chown root:root \"$target\"");
  line("/bin/chmod 0444 \"$target\"");
  return shell;
}

std::string privileged_command(std::string_view shell) {
  return fmt::format("/usr/bin/printf %s '{}' | /usr/bin/base64 -d | /bin/sh", text::base64_encode(shell));
}

Status run_privileged_install(std::string_view shell) {
  const std::string command = privileged_command(shell);
  if (::geteuid() == 0) {
    TRY(process::run_command(process::CommandSpec("/bin/sh").append_args({"-c", command})));
    return ok();
  }
  if (::access("/usr/bin/pkexec", X_OK) == 0) {
    TRY(process::run_command(process::CommandSpec("/usr/bin/pkexec").append_args({"/bin/sh", "-c", command})));
    return ok();
  }
  return VelmoraError::CommandFailed{"/usr/bin/pkexec", 127,
                                     "installing the trusted Gradle bootstrap needs root: run `Velmora "
                                     "install-gradle-bootstrap` as root, or install pkexec"};
}

Result<fs::path> install_trusted_bootstrap(const TrustedBootstrap& bootstrap) {
  if (verify_trusted_bootstrap_installation(bootstrap)) return bootstrap_path(bootstrap);
  TRY(run_privileged_install(privileged_install_shell(bootstrap)));
  TRY(verify_trusted_bootstrap_installation(bootstrap));
  return bootstrap_path(bootstrap);
}

}  // namespace velmora::gradle_bootstrap
