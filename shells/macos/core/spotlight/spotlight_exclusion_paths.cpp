/*
 * Turns user-supplied and system-listed paths into one comparable form and refuses those too broad
 * to change. Most work passes through normalizedPath, which expands the home shorthand, tidies the
 * text, resolves links where the path exists and can then apply rejectBroadMutationTarget. The
 * system volume variant and readList are stricter or looser wrappers around it. Results are
 * compared as plain strings, so both sides of a comparison must have been resolved the same way.
 */
#include "spotlight/spotlight_exclusion_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace velmora::mac::SpotlightExclusionPaths {

namespace {

namespace fs = std::filesystem;
using Error = SpotlightProjectExclusionError;

// Dot and dot-dot components and redundant separators removed, no trailing separator.
std::string standardized(const std::string& path) {
  // Normalizing keeps a trailing separator: "/a/b/../c/" becomes "/a/c/", and the loop below cuts
  // it to "/a/c". The size test leaves "/" whole.
  auto text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string resolvedOrStandardized(const std::string& path) {
  const auto standard = standardized(path);
  return canonicalExistingPath(standard).value_or(standard);
}

// The root of the volume that holds `path`, when the file system can tell.
std::optional<std::string> volumeRoot(const std::string& path) {
  struct stat current {};
  if (::stat(path.c_str(), &current) != 0) return std::nullopt;
  // Climbs until the parent lies on another device. If /Volumes/Disk is a mount point,
  // /Volumes/Disk/work climbs once and stops there, because /Volumes has a different st_dev.
  fs::path at(path);
  while (at.has_parent_path() && at != at.root_path()) {
    struct stat parent {};
    if (::stat(at.parent_path().c_str(), &parent) != 0) return std::nullopt;
    if (parent.st_dev != current.st_dev) return at.string();
    at = at.parent_path();
  }
  return std::string("/");
}

}  // namespace

std::optional<std::string> canonicalExistingPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Resolves links and fails if a component is missing, so a value also proves that the path
  // existed at the time of the call.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

PathResult normalizedPath(std::string_view path, bool requireExistingDirectory, bool rejectBroadRoot,
                          const std::string& homeDirectory) {
  // An embedded NUL would cut the path short in the C calls further down, which would then look at
  // a different path from the one checked here.
  if (path.empty() || path.find('\0') != std::string_view::npos || path.size() >= pathByteLimit)
    return std::unexpected(Error::invalidProjectRoot);
  std::string expanded(path);
  // With home "/Users/a", "~/work" becomes "/Users/a/work". A form such as "~other" is not
  // expanded and fails the absolute-path test next.
  if (expanded == "~" || expanded.starts_with("~/")) expanded = homeDirectory + expanded.substr(1);
  if (!expanded.starts_with('/')) return std::unexpected(Error::invalidProjectRoot);
  const auto standard = standardized(expanded);
  const auto resolved = canonicalExistingPath(standard);
  if (requireExistingDirectory && !resolved) return std::unexpected(Error::invalidProjectRoot);
  const auto result = resolved.value_or(standard);
  // The length is tested again because expanding the home directory or resolving links can make
  // the path longer than the input.
  if (result.empty() || !result.starts_with('/') || result.size() >= pathByteLimit)
    return std::unexpected(Error::invalidProjectRoot);
  if (requireExistingDirectory) {
    std::error_code ec;
    if (!fs::is_directory(result, ec)) return std::unexpected(Error::invalidProjectRoot);
  }
  if (rejectBroadRoot) {
    // Gets the resolved path, so a link that points at the home directory or a volume root is
    // refused like its target.
    if (auto accepted = rejectBroadMutationTarget(result, homeDirectory); !accepted)
      return std::unexpected(accepted.error());
  }
  return result;
}

std::expected<void, SpotlightProjectExclusionError> rejectBroadMutationTarget(const std::string& path,
                                                                               const std::string& homeDirectory) {
  // Home is resolved too, since the caller's path normally is; otherwise a home reached through a
  // link would not match.
  const auto home = resolvedOrStandardized(homeDirectory);
  if (path == "/" || path == home) return std::unexpected(Error::invalidProjectRoot);
  const auto root = volumeRoot(path);
  if (!root) return {};
  if (path == resolvedOrStandardized(*root)) return std::unexpected(Error::invalidProjectRoot);
  return {};
}

PathResult normalizedSystemVolumeMutationPath(const std::string& path, const std::string& homeDirectory) {
  const auto& allowed = SpotlightIndexingPreference::systemModePrivacyPaths;
  if (std::find(allowed.begin(), allowed.end(), path) == allowed.end())
    return std::unexpected(Error::invalidProjectRoot);
  auto normalized = normalizedPath(path, true, false, homeDirectory);
  // The listed path must already be in its final form: if resolving changes it, for instance
  // because a component is a link, it is refused rather than replaced by its target.
  if (!normalized || *normalized != path) return std::unexpected(Error::invalidProjectRoot);
  return normalized;
}

std::expected<SpotlightPaths, SpotlightProjectExclusionError> readList(
    const std::optional<std::vector<std::optional<std::string>>>& list, const std::string& homeDirectory) {
  if (!list) return std::unexpected(Error::unavailable);
  if (list->size() > maximumListEntries) return std::unexpected(Error::verificationFailed);
  SpotlightPaths paths;
  for (const auto& entry : *list) {
    if (!entry) return std::unexpected(Error::verificationFailed);
    // Entries need not exist, so one for a deleted folder is still read, in its tidied form. A
    // single bad entry fails the whole list instead of being dropped.
    auto normalized = normalizedPath(*entry, false, false, homeDirectory);
    if (!normalized) return std::unexpected(normalized.error());
    paths.insert(std::move(*normalized));
  }
  return paths;
}

}  // namespace velmora::mac::SpotlightExclusionPaths
