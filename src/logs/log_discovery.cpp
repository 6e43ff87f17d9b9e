/*
 * Decides which paths count as server or IDE logs and finds them on disk. Configured texts are
 * anchored by resolve_relative_or_absolute and then checked as a file, searched as a directory or
 * expanded as a glob. The lookups consult protected_macos_cloud_path, which compares text only,
 * before they inspect a path. Directory collection and glob expansion are separate recursive
 * walks: the first follows links and needs a record of visited directories, the second ignores
 * links. No state is kept between calls.
 */
#include "logs/log_discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::logs {
namespace {

// The names of a normalised path, with a leading "/" entry for an absolute one.
std::vector<std::string> name_components(const Path& path) {
  std::vector<std::string> out;
  const Path normal = normalize_lexical_path(path);
  for (const auto& component : paths::components(normal.native())) out.emplace_back(component.bytes);
  return out;
}

// Compares whole components, so "/home/ann" is no prefix of "/home/anna/x". An empty prefix
// matches every path.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// Extends a path text built up one component at a time.
void append_component(std::string& prefix, const paths::Component& component) {
  // A root component restarts the text as "/". The separator test below then avoids a double
  // slash: "/", "srv" and "logs" grow into "/srv/logs".
  if (component.kind == paths::ComponentKind::root) {
    prefix.assign(1, '/');
    return;
  }
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += component.bytes;
}

// These errors mean that the path isn't there for this user. The callers treat them as absence and
// pass other errors on.
bool missing_or_denied(int error) { return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM; }

// A variable set to the empty string is returned as an empty string, not as unset.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Listing order of one directory, without "." and "..".
std::vector<std::string> list_names(const Path& directory) {
  // The names are gathered and the directory closed before the caller recurses, so a deep tree
  // doesn't hold one open directory per level. A directory that cannot be opened looks empty.
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// `visited` is shared by the whole recursion and keyed by device and inode, so a directory reached
// again through a link is recognized whatever path led to it.
void collect_into(const Path& directory, std::vector<Path>& out, std::set<std::pair<dev_t, ino_t>>& visited) {
  if (protected_macos_cloud_path(directory)) return;
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  // A directory link cycle would recurse without end: enter each directory once.
  if (!visited.emplace(status.st_dev, status.st_ino).second) return;
  for (const std::string& name : list_names(directory)) {
    const Path entry = directory / name;
    // Tested before the entry is inspected, so a cloud folder met on the way down isn't even given
    // a stat call.
    if (protected_macos_cloud_path(entry)) continue;
    if (path_is_existing_dir(entry)) {
      collect_into(entry, out, visited);
      continue;
    }
    const std::size_t dot = name.rfind('.');
    // A name without a dot, or with only a leading one such as ".log", has no extension. The last
    // dot decides, so "server.log.1" has the extension "1" and is left out.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string extension = text::ascii_lower(text::lossy_utf8(std::string_view(name).substr(dot + 1)));
    if (extension == "log" || extension == "txt") out.push_back(entry);
  }
}

void walk_glob(const Path& directory, std::string_view pattern, std::vector<Path>& out) {
  for (const std::string& name : list_names(directory)) {
    const Path entry = directory / name;
    struct stat status {};
    // lstat reports a link as a link, which is neither a directory nor a regular file, so links
    // are skipped. The walk therefore cannot run in a circle and needs no visited set.
    if (::lstat(entry.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      walk_glob(entry, pattern, out);
    } else if (S_ISREG(status.st_mode) && wildcard_match(pattern, normalize_path_for_match(entry))) {
      out.push_back(entry);
    }
  }
}

}  // namespace

std::optional<Path> log_home_directory() {
  if (auto home = environment("HOME")) return Path(*home);
  if (auto profile = environment("USERPROFILE")) return Path(*profile);
  return std::nullopt;
}

Path normalize_lexical_path(const Path& path) { return Path(paths::resolve_dots(path.native())); }

// Both paths are normalized before the comparison, so "." and ".." components don't hide a
// location. Without a home directory nothing counts as protected.
bool protected_macos_cloud_path(const Path& path) {
  const auto home = log_home_directory();
  if (!home) return false;
  const auto components = name_components(path);
  auto home_components = name_components(*home);
  // Tests for a folder below the home directory by appending its names to the home components.
  // With the home "/u/ann", "/u/ann/Library/CloudStorage/x" matches and
  // "/u/ann/Library/CloudStorage2" doesn't.
  auto under = [&](std::initializer_list<const char*> tail) {
    auto prefix = home_components;
    for (const char* name : tail) prefix.emplace_back(name);
    return starts_with(components, prefix);
  };
  if (under({"Library", "Mobile Documents"}) || under({"Library", "CloudStorage"})) return true;
  if (!starts_with(components, home_components)) return false;
  for (const std::string& name : components) {
    if (name == "com~apple~CloudDocs") return true;
  }
  return false;
}

Result<std::optional<struct stat>> log_file_metadata(const Path& path) {
  // Has to come before the stat call, because a protected location must not be inspected at all.
  if (protected_macos_cloud_path(path)) return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (missing_or_denied(error)) return std::nullopt;
    return VelmoraError::io_errno(error);
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return status;
}

bool path_is_existing_file(const Path& path) {
  auto metadata = log_file_metadata(path);
  // The first test covers an inspection error, the second a path that is absent or no regular
  // file. Both read as false.
  return metadata && metadata->has_value();
}

bool path_is_existing_dir(const Path& path) {
  if (protected_macos_cloud_path(path)) return false;
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void push_if_exists(std::vector<Path>& list, const Path& path) {
  if (path_is_existing_file(path)) list.push_back(path);
}

Path resolve_relative_or_absolute(const Path& base, std::string_view raw) {
  std::string text(text::trim(raw));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // Appending an empty path gives the base with a trailing separator, which still names the same
  // directory.
  if (text.empty()) return base / "";
  if (text.starts_with("~/")) {
    // Without a home directory the text falls through and is joined to the base, with "~" as an
    // ordinary directory name.
    if (auto home = log_home_directory()) {
      std::string_view rest = text;
      while (rest.starts_with("~/")) rest.remove_prefix(2);
      return *home / Path(std::string(rest));
    }
  }
  // The third character must be a slash, so "C:\logs", already turned into "C:/logs", is absolute
  // while "C:logs" is joined to the base. isalpha depends on the locale; the 0x80 test keeps the
  // letter within ASCII.
  const bool drive = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                     static_cast<unsigned char>(text[0]) < 0x80 && text[1] == ':' && text[2] == '/';
  if (text.starts_with('/') || drive) return Path(text);
  return base / Path(text);
}

std::optional<Path> pick_most_recent_existing_file(const std::vector<Path>& paths) {
  std::optional<Path> best;
  std::optional<struct timespec> best_time;
  for (const Path& path : paths) {
    auto metadata = log_file_metadata(path);
    // Collected paths may have vanished or may not be regular files. They are skipped, so the
    // result is empty only when no usable file is left.
    if (!metadata || !metadata->has_value()) continue;
    const struct timespec time = (*metadata)->st_mtim;
    // Later entries win ties; a timestamp is always readable here once the file exists.
    if (!best_time || time.tv_sec > best_time->tv_sec ||
        (time.tv_sec == best_time->tv_sec && time.tv_nsec >= best_time->tv_nsec)) {
      best = path;
      best_time = time;
    }
  }
  return best;
}

std::optional<Path> resolve_log_directory_candidate(const Path& base, std::string_view text) {
  const Path resolved = resolve_relative_or_absolute(base, text);
  // Returned although it wasn't inspected, so that a caller can tell a cloud location from a
  // missing one and say so.
  if (protected_macos_cloud_path(resolved)) return resolved;
  if (path_is_existing_file(resolved)) return resolved;
  if (path_is_existing_dir(resolved)) return pick_most_recent_existing_file(collect_logs_from_dir(resolved));
  return std::nullopt;
}

bool path_contains_wildcard(const Path& path) { return path.native().find_first_of("*?") != std::string::npos; }

std::string normalize_path_for_match(const Path& path) {
  std::string text = text::lossy_utf8(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Works without recursion by keeping one restart point for the latest '*'. On a mismatch the star
// takes one more byte and matching resumes behind it. For "a*b" against "axbb" the star first
// covers nothing, then "x", where "b" matches but text is left over, then "xb", after which both
// ends are reached together. Pattern left over at the end may consist of stars only.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::pair<std::size_t, std::size_t>> restart;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      restart = {p + 1, t};
      ++p;
    } else if (restart) {
      p = restart->first;
      t = ++restart->second;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<Path> expand_log_glob(const Path& base, std::string_view glob) {
  const std::string_view trimmed = text::trim(glob);
  if (trimmed.empty()) return {};
  const Path resolved = resolve_relative_or_absolute(base, trimmed);
  std::string prefix;
  for (const auto& component : paths::components(resolved.native())) {
    if (component.bytes.find_first_of("*?") != std::string_view::npos) break;
    append_component(prefix, component);
  }
  Path root;
  if (!prefix.empty() && path_is_existing_dir(prefix)) {
    // When the prefix is no directory, as with a glob that has no wildcard and names a file, the
    // walk starts at its parent. "/srv/logs/a.log" is then searched for below "/srv/logs".
    root = prefix;
  } else if (auto parent = paths::parent(prefix); parent && !prefix.empty()) {
    root = parent->empty() ? base : Path(*parent);
  } else {
    root = base;
  }
  if (protected_macos_cloud_path(root) || !path_is_existing_dir(root)) return {};
  std::vector<Path> out;
  // The pattern is the complete resolved path, not the part below the root, because walk_glob
  // matches each entry by its full path.
  walk_glob(root, normalize_path_for_match(resolved), out);
  return out;
}

std::vector<Path> collect_logs_from_dir(const Path& directory) {
  std::vector<Path> out;
  std::set<std::pair<dev_t, ino_t>> visited;
  collect_into(directory, out, visited);
  return out;
}

// The order of the list carries through to the result, since dedup_paths keeps first occurrences:
// project logs come first, then the home folders, the folders from the environment and the
// parent's log.
std::vector<Path> discover_ide_logs(const Path& project_root) {
  std::vector<Path> out;
  const Path idea = project_root / ".idea";
  push_if_exists(out, idea / "settings" / "system" / "log" / "idea.log");
  push_if_exists(out, idea / "system" / "log" / "idea.log");
  push_if_exists(out, idea / "log" / "idea.log");
  std::vector<Path> directories;
  if (auto home = log_home_directory()) {
    directories.push_back(*home / "Library" / "Logs" / "JetBrains");
    directories.push_back(*home / ".cache" / "JetBrains");
    directories.push_back(*home / "AppData" / "Local" / "JetBrains");
  }
  for (const char* name : {"IDEA_LOG_DIR", "IJ_LOG_DIR", "ZEDORIZID_LOG_DIR"}) {
    if (auto value = environment(name)) directories.emplace_back(*value);
  }
  for (const Path& directory : directories) {
    if (!path_is_existing_dir(directory)) continue;
    // Each call starts with its own visited set, so overlapping directories can deliver the same
    // file twice. The final dedup_paths removes the repeats.
    for (Path& log : collect_logs_from_dir(directory)) out.push_back(std::move(log));
  }
  if (auto parent = paths::parent(project_root.native())) push_if_exists(out, Path(*parent) / "logs" / "idea.log");
  return dedup_paths(out);
}

// Compares spelled paths without looking at the disk, so two different paths to one file both
// stay. The component kind is part of the key, which keeps components of different kinds apart
// even when their bytes agree.
std::vector<Path> dedup_paths(const std::vector<Path>& list) {
  std::vector<Path> out;
  std::set<std::vector<std::pair<int, std::string>>> seen;
  for (const Path& path : list) {
    std::vector<std::pair<int, std::string>> key;
    for (const auto& component : paths::components(path.native())) {
      key.emplace_back(static_cast<int>(component.kind), std::string(component.bytes));
    }
    if (seen.insert(std::move(key)).second) out.push_back(path);
  }
  return out;
}

// Inspects every prefix in turn, for "/a/b" that is "/", "/a" and "/a/b". lstat doesn't follow the
// last component only, so a link higher up is noticed just because its own prefix was tested
// before.
Result<bool> path_has_symlink_component(const Path& path) {
  std::string prefix;
  for (const auto& component : paths::components(path.native())) {
    append_component(prefix, component);
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) {
      const int error = errno;
      if (missing_or_denied(error)) return true;
      return VelmoraError::io_errno(error);
    }
    if (S_ISLNK(status.st_mode)) return true;
  }
  return false;
}

}  // namespace velmora::logs
