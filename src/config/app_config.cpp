#include "config/app_config.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "config/toml_sections.hpp"

namespace velmora::config {

Result<std::filesystem::path> absolute_local_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return IoError::last();
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return std::filesystem::path(cwd) / path;
}

Result<AppConfig> AppConfig::from_toml(std::string_view text) {
  auto root = detail::parse_document(text);
  if (root) {
    if (auto config = detail::read_app_config(*root)) return std::move(*config);
  }
  return VelmoraError::message("app config is invalid");
}

}  // namespace velmora::config
