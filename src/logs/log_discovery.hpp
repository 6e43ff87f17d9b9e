#pragma once
// The path rules of the server log search: configured path texts, which files count as logs,
// log globs, IDE log folders, and the cloud folders that are never touched.
//
// A location inside the user's iCloud Drive or cloud storage folders counts as absent: it is
// never opened, listed or inspected. Only existing regular files count as logs. Paths are
// bytes; texts are compared after lossy UTF-8 decoding. Every environment lookup is made
// afresh. All functions are synchronous file-system calls, safe on any thread.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::logs {

using Path = std::filesystem::path;

// HOME, else USERPROFILE, as set (no trimming or validation); nothing when both are unset.
std::optional<Path> log_home_directory();

// Drops "." components and lets ".." remove the previous one (never above the root), without
// consulting the file system.
Path normalize_lexical_path(const Path& path);

// True for home/Library/Mobile Documents, home/Library/CloudStorage and any path under the
// home directory with a component "com~apple~CloudDocs". No file-system access.
bool protected_macos_cloud_path(const Path& path);

// The metadata (links followed) of an existing regular file; nothing when the path is
// protected, missing, not permitted or not a regular file; an Io error for other failures.
Result<std::optional<struct stat>> log_file_metadata(const Path& path);

bool path_is_existing_file(const Path& path);  // errors count as false
bool path_is_existing_dir(const Path& path);   // not protected and a directory (links followed)
void push_if_exists(std::vector<Path>& list, const Path& path);

// A configured text against `base`: trimmed, backslashes made slashes; empty is the base
// itself; "~/..." under the home directory; "/..." or a drive letter ("C:/") is absolute;
// anything else is joined to the base.
Path resolve_relative_or_absolute(const Path& base, std::string_view text);

// The existing file with the latest modification time (unreadable times count as oldest; on
// equal times the later entry wins).
std::optional<Path> pick_most_recent_existing_file(const std::vector<Path>& paths);

// A configured location naming a file or a directory: a protected result is returned as is,
// an existing file itself, a directory its most recent collected log; otherwise nothing.
std::optional<Path> resolve_log_directory_candidate(const Path& base, std::string_view text);

bool path_contains_wildcard(const Path& path);
std::string normalize_path_for_match(const Path& path);
// Byte-wise and case-sensitive; '*' spans any run of bytes (separators included), '?' one byte.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The regular files (links not kept) below the glob's longest wildcard-free prefix whose
// paths match the resolved glob, in depth-first walk order. Unreadable entries are skipped.
std::vector<Path> expand_log_glob(const Path& base, std::string_view glob);

// Files with the extension "log" or "txt" (ASCII case ignored), depth first, directory links
// followed; a directory already visited (same device and inode) is not entered again.
std::vector<Path> collect_logs_from_dir(const Path& directory);

// The project's own .idea logs, the JetBrains log folders of the home directory and of
// IDEA_LOG_DIR, IJ_LOG_DIR, ZEDORIZID_LOG_DIR, then the parent's logs/idea.log; duplicates
// removed.
std::vector<Path> discover_ide_logs(const Path& project_root);

// Keeps the first occurrence of each path, comparing components.
std::vector<Path> dedup_paths(const std::vector<Path>& paths);

// True when a prefix of the path is a symbolic link, or is missing or not permitted (the
// check fails closed); an Io error for any other inspection failure.
Result<bool> path_has_symlink_component(const Path& path);

}  // namespace velmora::logs
