/*
 * Brings path text into comparable forms: `standardized` works on the text, and `resolved` starts
 * from its result and consults the file system.
 */
#include "codex_routing/codex_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velmora::mac {

namespace fs = std::filesystem;

std::string CodexPaths::standardized(std::string_view path) {
  fs::path absolute(path);
  if (absolute.is_relative()) {
    std::error_code error;
    // If the current directory can't be read, this call gives an empty path and the result stays
    // relative.
    absolute = fs::current_path(error) / absolute;
  }
  // Normalizing keeps a trailing slash: "/a/b/../" becomes "/a/", which the loop cuts to "/a".
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.ends_with("/")) out.pop_back();
  return out;
}

std::string CodexPaths::resolved(std::string_view path) {
  const std::string plain = standardized(path);
  std::error_code error;
  const fs::path real = fs::weakly_canonical(plain, error);
  // When links can't be resolved, the textual form stands in.
  if (error) return plain;
  std::string out = real.string();
  while (out.size() > 1 && out.ends_with("/")) out.pop_back();
  return out;
}

std::string CodexPaths::expandingTilde(std::string_view path) {
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home) return std::string(home) + std::string(path.substr(1));
  }
  return std::string(path);
}

}  // namespace velmora::mac
