#pragma once
// The file-backed H2 database one environment of a project configures: found and checked
// (the target entry, without reading its content), hashed (the target), and re-checked later
// against what was found.
//
// Accepted: a "jdbc:h2:file:" URL naming one of the two storage formats, a path strictly
// inside the project reached through real directories, at most one final relative symbolic
// link (the configured alias), a database file with one hard link, no H2 sidecar file beside
// it and no leftover of an earlier restore. Every refusal is a Message error with a fixed text;
// failed system calls are Io errors. Nothing is written; every answer is a snapshot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/database_target.hpp"
#include "database_restore/file_identity.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::database_restore {

// The configured path when it is one final relative link.
struct H2ConfiguredTargetAlias {
  std::filesystem::path configured_path;  // the normalised configured path: the link itself
  std::filesystem::path link_text;        // the link's content as read
  FileIdentity identity;                  // of the link itself
  bool operator==(const H2ConfiguredTargetAlias&) const = default;
};

struct ResolvedH2TargetPath {
  std::filesystem::path path;  // the database file (the link's destination for an alias)
  std::optional<H2ConfiguredTargetAlias> alias;
  bool operator==(const ResolvedH2TargetPath&) const = default;
};

struct H2TargetEntry {
  std::filesystem::path path;
  std::optional<H2ConfiguredTargetAlias> alias;
  std::string storage_suffix;  // ".mv.db" or ".h2.db"
  FileIdentity identity;       // of the database file
  bool operator==(const H2TargetEntry&) const = default;
};

// The entry with the SHA-256 of the database file's whole content.
struct H2RestoreTarget {
  std::filesystem::path path;
  std::string sha256;  // lower-case hex, no domain tag
  std::optional<H2ConfiguredTargetAlias> alias;
  std::string storage_suffix;
  FileIdentity identity;
  bool operator==(const H2RestoreTarget&) const = default;
};

// The supported H2 database of one environment.
struct SupportedH2Database {
  std::filesystem::path project_root;  // canonical
  std::string environment;             // as the caller passed it
  std::string jdbc_url;                // as configured
  std::string user;                    // empty when none is configured
  H2RestoreTarget target;
  bool operator==(const SupportedH2Database&) const = default;
};

// Where the H2 database file of `connection` is, before any check of the file itself.
struct LocatedH2Target {
  ResolvedH2TargetPath resolved;
  std::string storage_suffix;
};
Result<LocatedH2Target> locate_h2_target(const std::filesystem::path& project_root,
                                         const std::filesystem::path& confinement_root,
                                         const backup::DatabaseConnection& connection);

// The H2 database file of `connection`, relative paths taken below
// `project_root`/modules/configuration and confined to `confinement_root`.
Result<H2TargetEntry> resolve_h2_target_entry(const std::filesystem::path& project_root,
                                              const std::filesystem::path& confinement_root,
                                              const backup::DatabaseConnection& connection);

// The entry, its content hashed stably (the whole file is read).
Result<H2RestoreTarget> resolve_h2_target(const std::filesystem::path& project_root,
                                          const std::filesystem::path& confinement_root,
                                          const backup::DatabaseConnection& connection);

// Whether `entry` still names the target's file in the same place: equal path, storage suffix
// and alias (link identity included), and the file's device, inode and mode (its size and
// modification time may differ).
bool h2_target_entry_location_matches(const H2RestoreTarget& target, const H2TargetEntry& entry);

// The configured path checked and resolved: a regular file or one final relative link to a
// regular file, strictly inside `root`, below real directories only.
Result<ResolvedH2TargetPath> resolve_configured_h2_target_path(const std::filesystem::path& configured,
                                                               const std::filesystem::path& root);

// Lexical normalisation of an absolute path ("." dropped, ".." removes the previous name).
// Fails with "H2 target path must resolve to an absolute project path" or "configured H2
// target escapes the selected project".
Result<std::filesystem::path> normalize_h2_path(const std::filesystem::path& path);

// "{label} is outside the selected project" unless `path` lies strictly below `root`.
Status require_h2_path_inside_project(const std::filesystem::path& path, const std::filesystem::path& root,
                                      std::string_view label);

// Every directory from below `root` down to `parent` is a real directory (not a link).
Status require_real_h2_ancestors(const std::filesystem::path& parent, const std::filesystem::path& root);

// True when the path's own metadata can be read (a dangling link exists).
bool h2_target_entry_exists(const std::filesystem::path& path) noexcept;

// Fails with the sidecar's message when an H2 sidecar of the database file exists.
Status reject_h2_sidecars(const std::filesystem::path& path, std::string_view storage_suffix);

// "." + the file name + ".vl-h2-": the prefix of every file a restore creates beside it.
Result<std::string> h2_restore_artifact_prefix(const std::filesystem::path& path);

// The names beside the database file `target_path` that start with its artifact prefix, sorted.
Result<std::vector<std::string>> h2_restore_artifacts(const std::filesystem::path& target_path);

// Accepts when `environment` selects an H2 database with an empty configured password whose
// file resolves as above (its content is not read). Fails with the errors of the canonical
// root, of `backup::resolve_database_target`, "environment `{}` does not select an H2
// database", "H2 cleanup requires an empty configured password" or those of the target entry.
Status validate_supported_h2_cleanup_configuration(const std::filesystem::path& project_root,
                                                   std::string_view environment);

// The same checks with the database file hashed: the supported H2 database of `environment`.
// Errors as validate_supported_h2_cleanup_configuration, and those of hashing.
Result<SupportedH2Database> inspect_supported_h2_database(const std::filesystem::path& project_root,
                                                          std::string_view environment);

// Whether a fresh inspection (content hashed again) still finds `expected`: the same root,
// environment, URL, user, file path, identity, digest, suffix and alias. Any failure of the
// inspection or any difference is "H2 database target changed {label}".
Status revalidate_supported_h2_database(const SupportedH2Database& expected, std::string_view label);

// The cheaper check before each use, reading no content: the same canonical root, an H2 target
// with the same URL and user and no password, and an entry of the same identity in the same
// place. Fails as revalidate_supported_h2_database.
Status revalidate_supported_h2_database_metadata(const SupportedH2Database& expected, std::string_view label);

// The check after the caller itself wrote the database: an H2 target with the same URL and user
// and no password whose entry is in the same place (its root, size and modification time are
// not compared). Fails as revalidate_supported_h2_database.
Status revalidate_supported_h2_database_after_write(const SupportedH2Database& expected, std::string_view label);

// Succeeds at once for a target without alias; otherwise the alias, resolved again, must still be
// the same link to the same file. Else "configured H2 target alias changed {label}".
Status revalidate_configured_h2_target_alias(const std::filesystem::path& project_root, const H2RestoreTarget& target,
                                             std::string_view label);

// The backup may replace the target: a different file ("H2 restore source and target must be
// different files") of the same storage format ("H2 restore source format does not match the
// configured target").
Status validate_h2_source(const RestoreSource& source, const H2RestoreTarget& target);

// The canonical path of a regular file (not a link) inside `root`. Fails with "{label} must be a
// regular non-symlink file", "{label} is outside the selected project" or an Io error.
Result<std::filesystem::path> canonical_regular_file_inside(const std::filesystem::path& path,
                                                            const std::filesystem::path& root, std::string_view label);

// The directory at a normalised absolute path, opened component by component from "/" without
// following any link. Fails with "H2 target parent must be a normalized absolute path" or the Io
// error of the component that refused.
Result<platform::UniqueFd> open_h2_parent_nofollow(const std::filesystem::path& path);

}  // namespace velmora::database_restore
