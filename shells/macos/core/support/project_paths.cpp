/*
 * Brings path texts to one spelling, so that two paths can be compared as plain strings.
 * normalizedProjectPath does the work: a path already in that form is returned at once, and any
 * other is made absolute and rebuilt from its components. normalizedAbsolutePath puts a stricter
 * entry check in front of it. The last two functions do not normalize what they get, so callers
 * have to pass paths that went through here first.
 */
#include "support/project_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "text/text.hpp"

namespace velmora::mac {

namespace {

// An absolute path already in its normalized form: no empty, "." or ".." component, no trailing "/".
bool isNormalizedAbsolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.size() == 1) return true;
  // The searches below need a "/" on both sides of the dots, so a final "." or ".." has to be
  // caught here.
  if (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) return false;
  return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
         path.find("/../") == std::string_view::npos;
}

}  // namespace

std::string normalizedProjectPath(std::string_view path) {
  if (isNormalizedAbsolute(path)) return std::string(path);
  // Blanks are only tested for, not removed: " /a" begins with a space and so counts as relative
  // below.
  if (text::trim(path).empty()) return {};
  std::string expanded(path);
  // Only a bare "~" or "~/" is expanded; "~name" stays as it is and is taken as a relative path.
  if (expanded.starts_with("~") && (expanded.size() == 1 || expanded[1] == '/')) {
    const char* home = std::getenv("HOME");
    expanded = std::string(home ? home : "") + expanded.substr(1);
  }
  if (!expanded.starts_with("/")) {
    std::error_code ec;
    expanded = (std::filesystem::current_path(ec) / expanded).string();
  }
  // Lexical standardisation: "." dropped, ".." removes the component before it.
  std::vector<std::string_view> parts;
  // The parts are views into `expanded`, which must not change until `out` is built.
  std::string_view rest(expanded);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      // At the root ".." has nothing to remove and is ignored: "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> normalizedAbsolutePath(std::string_view path) {
  // Relative paths are turned away before normalizedProjectPath would set them against the current
  // directory.
  if (path.empty() || (path.front() != '/' && path.front() != '~')) return std::nullopt;
  auto normalized = normalizedProjectPath(path);
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

bool isDescendantOrEqual(std::string_view path, std::string_view ancestor) {
  if (path == ancestor) return true;
  // The root already ends in its separator; adding one would give "//", with which no normalized
  // path starts.
  const std::string prefix = ancestor == "/" ? std::string("/") : std::string(ancestor) + "/";
  return path.starts_with(prefix);
}

std::string joinedProjectPath(std::string_view directory, std::string_view component) {
  return directory == "/" ? "/" + std::string(component) : std::string(directory) + "/" + std::string(component);
}

}  // namespace velmora::mac
