// File identity and the canonical restore project root.

#include "database_restore/file_identity.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "paths/paths.hpp"

namespace velmora::database_restore {

namespace {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto result = std::filesystem::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return result;
}

}  // namespace

Result<FileIdentity> FileIdentity::from_metadata(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return VelmoraError::message("database restore file timestamp is invalid");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  if (seconds > (kMax - nanos) / 1'000'000'000ULL) {
    return VelmoraError::message("database restore file timestamp is too large");
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_size), seconds * 1'000'000'000ULL + nanos,
                      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint32_t>(st.st_mode & 07777)};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return FileIdentity::from_metadata(st);
}

Result<std::filesystem::path> canonical_restore_project_root(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message("database restore project root must be a real project directory");
  }
  auto root = TRY(canonical_path(path));
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message("database restore project root is invalid");
  }
  if (!paths::parent(root.native())) return VelmoraError::message("database restore project root is too broad");
  if (const char* home = std::getenv("HOME")) {
    std::error_code ec;
    auto home_canonical = std::filesystem::canonical(home, ec);
    if (!ec && home_canonical == root) {
      return VelmoraError::message("database restore project root cannot be the user home directory");
    }
  }
  return root;
}

}  // namespace velmora::database_restore
