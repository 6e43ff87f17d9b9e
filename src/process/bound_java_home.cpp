/*
 * Ties a Java home to three open descriptors and reports an error once they, or a path, no longer
 * lead to the same objects. bind resolves the path, opens the home, then `bin` and `java` each
 * relative to its parent, checks the modes and stores the identities. prepare_launch_path joins
 * both revalidations with the kernel's path of the home. In the parent a changed identity becomes
 * the changed() message, while the child check returns bare error numbers.
 */
#include "process/bound_java_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "paths/display.hpp"
#include "platform/path_query.hpp"

namespace velmora::process {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW guards just the last component of a path, which is why the tree is opened one name at
// a time.
constexpr int kJavaDirectoryFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
constexpr std::size_t kJavaPathBuffer = 1024;

Result<struct stat> java_fstat_io(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(VelmoraError::io_last());
  return st;
}

std::string java_os_text(int error_number) { return IoError::from_errno(error_number).text(); }

// The system error's own text of an Io error, without the variant's prefix.
std::string java_os_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

std::string java_shown(const fs::path& path) { return paths::display(path); }

}  // namespace

Result<std::vector<char>> macos_fgetpath(int fd) {
  auto path = platform::descriptor_path(fd);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string& text = path->native();
  // One byte of the 1024 is kept for the NUL, so 1023 path bytes pass and 1024 give ENAMETOOLONG.
  if (text.size() >= kJavaPathBuffer) return std::unexpected(VelmoraError::io_errno(ENAMETOOLONG));
  std::vector<char> bytes(text.begin(), text.end());
  bytes.push_back('\0');
  return bytes;
}

Status validate_bound_java_directory(const fs::path& path, std::uint32_t mode, std::string_view label) {
  // The mask keeps the file type and the group and other write bits, so one comparison tests both:
  // 040755 becomes 040000 and passes, 040775 becomes 040020 and fails.
  if ((mode & 0170022) != 0040000) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources {} for `{}` must be a real directory that is not group/other writable", label, java_shown(path))));
  }
  return {};
}

Status validate_bound_java_executable(const fs::path& path, std::uint32_t mode) {
  if (!S_ISREG(mode) || (mode & 0111) == 0 || (mode & 0022) != 0) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources Java home `{}` must contain a regular executable `bin/java` that is not group/other writable",
        java_shown(path))));
  }
  return {};
}

// Uses system calls and plain integers because code between fork and exec must not allocate. The
// caller vouches for root_fd, whose own identity is not compared here.
int verify_child_java_tree(int root_fd, const BoundFileIdentity& bin, const BoundFileIdentity& java) noexcept {
  const int bin_fd = ::openat(root_fd, "bin", kJavaDirectoryFlags);
  if (bin_fd < 0) return errno;
  struct stat st {};
  int result = 0;
  if (::fstat(bin_fd, &st) != 0) {
    // Saved at once, since the close calls below may overwrite errno.
    result = errno;
  } else if (file_identity_of(st) != bin) {
    result = ESTALE;
  } else {
    const int java_fd = ::openat(bin_fd, "java", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (java_fd < 0) {
      result = errno;
    } else {
      if (::fstat(java_fd, &st) != 0) {
        result = errno;
      } else if (file_identity_of(st) != java) {
        result = ESTALE;
      }
      ::close(java_fd);
    }
  }
  ::close(bin_fd);
  return result;
}

VelmoraError BoundJavaHome::changed() const {
  return VelmoraError::message(
      fmt::format("Web Resources Java home `{}` changed after its runtime descriptors were bound", java_shown(path_)));
}

Result<BoundJavaHome> BoundJavaHome::bind(const fs::path& java_home) {
  BoundJavaHome home;
  home.path_ = java_home;
  // Links in the given path are resolved first, so a home reached through a link can bind.
  // O_NOFOLLOW in the open below then refuses a link put in the place of the resolved directory.
  auto canonical = platform::canonicalize(java_home);
  if (!canonical) {
    return std::unexpected(VelmoraError::message(fmt::format("Web Resources Java home `{}` cannot be resolved: {}",
                                                             java_shown(java_home), java_os_text(canonical.error()))));
  }
  home.root_.reset(::open(canonical->c_str(), kJavaDirectoryFlags));
  if (!home.root_) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Web Resources Java home `{}` cannot be bound: {}", java_shown(java_home), java_os_text(errno))));
  }
  // Mode and identity come from the same fstat of the open descriptor, so the object checked is
  // the object recorded.
  const auto root_st = TRY(java_fstat_io(home.root_.get()));
  TRY(validate_bound_java_directory(java_home, root_st.st_mode, "Java home"));

  home.bin_.reset(::openat(home.root_.get(), "bin", kJavaDirectoryFlags));
  if (!home.bin_) {
    return std::unexpected(VelmoraError::message(fmt::format(
        "Web Resources Java home `{}` has no safely bindable `bin` directory: {}", java_shown(java_home), java_os_text(errno))));
  }
  const auto bin_st = TRY(java_fstat_io(home.bin_.get()));
  TRY(validate_bound_java_directory(java_home, bin_st.st_mode, "Java bin directory"));

  auto java = open_bound_java_file_at(home.bin_.get());
  if (!java) {
    return std::unexpected(VelmoraError::message(fmt::format("Web Resources Java home `{}` has no safely bindable `bin/java`: {}",
                                                             java_shown(java_home), java_os_text(java.error()))));
  }
  home.java_ = std::move(*java);
  const auto java_st = TRY(java_fstat_io(home.java_.get()));
  TRY(validate_bound_java_executable(java_home, java_st.st_mode));

  home.root_identity_ = file_identity_of(root_st);
  home.bin_identity_ = file_identity_of(bin_st);
  home.java_identity_ = file_identity_of(java_st);
  TRY(home.revalidate_descriptors());
  // Uses the resolved path, because opening java_home itself would fail under O_NOFOLLOW when it
  // is a link.
  TRY(home.revalidate_at_path(*canonical));
  return home;
}

Status BoundJavaHome::revalidate_descriptors() const {
  const std::pair<int, const BoundFileIdentity*> bound[] = {
      {root_.get(), &root_identity_}, {bin_.get(), &bin_identity_}, {java_.get(), &java_identity_}};
  for (const auto& [fd, identity] : bound) {
    // A failing fstat leaves through TRY with its own Io error; only a differing identity is
    // reported as changed.
    if (file_identity_of(TRY(java_fstat_io(fd))) != *identity) return std::unexpected(changed());
  }
  return {};
}

Status BoundJavaHome::revalidate_at_path(const fs::path& path) const {
  platform::UniqueFd root(::open(path.c_str(), kJavaDirectoryFlags));
  // The test of the descriptor must come first: it keeps fstat from running on a failed open.
  if (!root || file_identity_of(TRY(java_fstat_io(root.get()))) != root_identity_) return std::unexpected(changed());
  platform::UniqueFd bin(::openat(root.get(), "bin", kJavaDirectoryFlags));
  if (!bin || file_identity_of(TRY(java_fstat_io(bin.get()))) != bin_identity_) return std::unexpected(changed());
  auto java = open_bound_java_file_at(bin.get());
  if (!java || file_identity_of(TRY(java_fstat_io(java->get()))) != java_identity_) return std::unexpected(changed());
  return {};
}

// The order matters: the held objects are proven, the kernel's path is read, the tree is opened
// afresh from that path, and the path is read again. A rename during the proof shows up as two
// different readings.
Result<JavaLaunchPath> BoundJavaHome::prepare_launch_path() const {
  TRY(revalidate_descriptors());
  auto first = TRY(macos_fgetpath(root_.get()));
  const fs::path path(std::string(first.data()));
  TRY(revalidate_at_path(path));
  if (TRY(macos_fgetpath(root_.get())) != first) return std::unexpected(changed());
  return JavaLaunchPath{path, std::move(first)};
}

Result<BoundJavaHome> BoundJavaHome::duplicate() const {
  BoundJavaHome copy;
  copy.path_ = path_;
  copy.root_identity_ = root_identity_;
  copy.bin_identity_ = bin_identity_;
  copy.java_identity_ = java_identity_;
  // Staying at 3 or higher keeps the copies off the standard stream numbers. If a later step
  // fails, the copies already made are closed with `copy`.
  copy.root_ = TRY(duplicate_cloexec_fd_at_least_three(root_.get()));
  copy.bin_ = TRY(duplicate_cloexec_fd_at_least_three(bin_.get()));
  copy.java_ = TRY(duplicate_cloexec_fd_at_least_three(java_.get()));
  return copy;
}

}  // namespace velmora::process
