#include "process_scan/path_key.hpp"

#include <cstdlib>
#include <memory>

#include "ide/command_line_paths.hpp"

namespace velmora::process_scan {

std::filesystem::path canonicalize_process_hint_path(const std::filesystem::path& path) {
  // realpath(3) with a null buffer allocates the result; any failure keeps the hint as given.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return path;
  return std::filesystem::path(resolved.get());
}

std::string normalized_path_key(const std::filesystem::path& path) { return ide::normalized_path_key(path); }

std::string canonical_path_key(const std::filesystem::path& path) {
  return normalized_path_key(canonicalize_process_hint_path(path));
}

}  // namespace velmora::process_scan
