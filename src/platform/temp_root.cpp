#include "platform/temp_root.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// `path` as a private folder of this user: created 0700 (with the missing folders above it) when
// absent, made 0700 when it is this user's folder with other bits; false when it is a link, not
// a folder, or another user's.
bool ensure_private_folder(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(path.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return ::lstat(path.c_str(), &st) == 0 && private_folder(st);
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  std::vector<char> buffer(16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

}  // namespace

std::filesystem::path temporary_directory() {
  const char* configured = std::getenv("TMPDIR");
  if (configured && *configured) return std::filesystem::path(configured);
  // Never the shared /tmp: another user could create there the names we mean to own.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    struct stat st{};
    if (::lstat(runtime, &st) == 0 && private_folder(st)) {
      const fs::path ours = fs::path(runtime) / "velmora";
      if (ensure_private_folder(ours)) return ours;
    }
  }
  const fs::path home = home_directory();
  const fs::path caches = (home.empty() ? fs::path("/") : home) / "Library" / "Caches" / "Velmora" / "Temporary";
  (void)ensure_private_folder(caches);
  return caches;
}

std::filesystem::path jvm_performance_data_root() { return std::filesystem::path("/tmp"); }

}  // namespace velmora::platform
