/*
 * Admits a project folder in place, or unpacks a ZIP project beside the archive, and describes the
 * result in a report. import_project resolves the selected path and hands it to import_folder or
 * import_zip. The ZIP path opens the archive once and works through that one descriptor:
 * preflight, plan, extraction into a TemporaryDirectory, choice of the project root, then
 * publication by rename. The destination name is picked before extraction but not reserved, so the
 * rename itself has to detect a collision. Device and inode, recorded when the staging folder is
 * made, tie publication and cleanup to that same folder.
 */
#include "project_import/import_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ide_discovery/classification.hpp"
#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "project_clone/secure_root.hpp"
#include "project_import/archive.hpp"
#include "project_import/zip_reader.hpp"
#include "text/text.hpp"

namespace velmora::project_import {

namespace fs = std::filesystem;

// The extraction_root key is left out, not written as null, when the report has none, as for an
// admitted folder. The ordered object keeps the keys in the order assigned here.
void to_json(nlohmann::ordered_json& out, const ProjectImportReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["source_path"] = report.source_path;
  out["source_kind"] = report.source_kind;
  out["target_project_root"] = report.target_project_root;
  if (report.extraction_root) out["extraction_root"] = *report.extraction_root;
  out["extracted"] = report.extracted;
  out["warnings"] = report.warnings;
  out["message"] = report.message;
}

// Report paths end up in JSON strings, and nlohmann's default dump throws on invalid UTF-8, so
// such a path becomes an ordinary error here. The label only names the path in the message.
Result<std::string> path_text(const fs::path& path, std::string_view label) {
  if (!text::is_valid_utf8(path.native())) {
    return import_error("project_import_non_utf8_path",
                        fmt::format("{} is not valid UTF-8: `{}`", label, paths::display(path)));
  }
  return path.native();
}

namespace {

// Resolves links in HOME so that import_folder can compare it with an already canonical folder.
// With HOME unset or unresolvable the result is empty and the home check is skipped.
std::optional<fs::path> canonical_home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::error_code error;
  fs::path resolved = fs::canonical(home, error);
  if (error) return std::nullopt;
  return resolved;
}

}  // namespace

Result<ProjectImportReport> import_project(const fs::path& source_path, const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  struct stat status {};
  if (::lstat(source_path.c_str(), &status) != 0) {
    return import_error("project_import_source_unavailable",
                        fmt::format("could not inspect selected path `{}`: {}", paths::display(source_path),
                                    IoError::last().text()));
  }
  // This must come before fs::canonical, which would follow the link and hide it. Only the last
  // component is tested: a link among the parent folders is accepted and resolved below.
  if (S_ISLNK(status.st_mode)) {
    return import_error("project_import_unsupported_source",
                        fmt::format("selected path must not be a symbolic link: `{}`", paths::display(source_path)));
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(source_path, error);
  if (error) {
    return import_error("project_import_source_unavailable",
                        fmt::format("could not resolve selected path `{}`: {}", paths::display(source_path),
                                    IoError::from_errno(error.value()).text()));
  }
  // The type and size are taken again from the resolved path, because that is the path handed on.
  struct stat resolved {};
  if (::lstat(canonical.c_str(), &resolved) != 0) return VelmoraError::io_last();
  TRY(check_cancelled(cancel_file));
  if (S_ISDIR(resolved.st_mode)) return import_folder(canonical, cancel_file);
  if (!S_ISREG(resolved.st_mode)) {
    return import_error("project_import_unsupported_source",
                        fmt::format("selected path must be a supported project folder or ZIP archive: `{}`",
                                    paths::display(canonical)));
  }
  // The comparison ignores ASCII case: "Policy.ZIP" passes, while "policy.tar.gz" has the
  // extension ".gz" and is refused. A file named just ".zip" has no extension for std::filesystem
  // and is refused too.
  const std::string extension = canonical.extension().native();
  if (text::is_valid_utf8(extension) && text::ascii_iequals(extension, ".zip")) {
    return import_zip(canonical, static_cast<std::uint64_t>(resolved.st_size), cancel_file);
  }
  return import_error("project_import_unsupported_archive",
                      fmt::format("only ZIP project archives are currently supported: `{}`", paths::display(canonical)));
}

// Expects a canonical folder, as import_project passes it, since the home check below is plain
// path equality. Nothing is copied or written; the report points at the folder itself.
Result<ProjectImportReport> import_folder(const fs::path& folder, const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  // The filesystem root is its own parent and has no relative part, so "/" is refused here.
  if (folder.parent_path() == folder || !folder.has_relative_path()) {
    return import_error("project_import_broad_project_root",
                        fmt::format("selected project folder is too broad: `{}`", paths::display(folder)));
  }
  // Only the home folder itself is refused; a project somewhere below it goes on to the next
  // check.
  if (const auto home = canonical_home_folder(); home && *home == folder) {
    return import_error("project_import_broad_project_root", "the user home directory cannot be imported as a project");
  }
  // TRY passes on a failure of the check itself, while an empty result means the folder was
  // examined and is no supported project.
  const auto admitted = TRY(ide_discovery::validate_exact_zedorizid_project_root(folder, folder));
  if (!admitted) {
    return import_error("project_import_unsupported_project",
                        fmt::format("selected folder is not a supported Zedorizid project: `{}`", paths::display(folder)));
  }
  TRY(check_cancelled(cancel_file));
  ProjectImportReport report;
  report.source_path = TRY(path_text(folder, "selected project folder"));
  report.source_kind = "folder";
  report.target_project_root = TRY(path_text(*admitted, "admitted project root"));
  report.extracted = false;
  report.message = "Project folder admitted.";
  return report;
}

// Drops only the last extension: "Policy.zip" gives "Policy" and "a.b.zip" gives "a.b". The
// fallback name covers stems that can't serve as a folder name; "." would mean the parent folder
// itself.
std::string archive_destination_name(const fs::path& archive) {
  const std::string stem = archive.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return "Imported Project";
  const std::string_view trimmed = text::trim(stem);
  if (trimmed.empty() || trimmed == ".") return "Imported Project";
  return std::string(trimmed);
}

// Tries the bare name first, then "-2" up to "-10000": with "Policy" and "Policy-2" present the
// result is "Policy-3". The name is only found free, not reserved, so
// publish_preselected_destination must still cope with one taken meanwhile.
Result<fs::path> select_collision_free_destination(const fs::path& parent, const std::string& base_name,
                                                   const std::optional<fs::path>& cancel_file) {
  for (int number = 1; number <= 10000; ++number) {
    TRY(check_cancelled(cancel_file));
    const fs::path candidate = parent / (number == 1 ? base_name : fmt::format("{}-{}", base_name, number));
    struct stat status {};
    // lstat makes a dangling symbolic link count as occupied. Only ENOENT proves the name free;
    // another error, such as a denied lookup, ends the search.
    if (::lstat(candidate.c_str(), &status) != 0) {
      if (errno == ENOENT) return candidate;
      return VelmoraError::io_last();
    }
  }
  return import_error("project_import_destination_unavailable",
                      fmt::format("could not choose a collision-free destination for `{}` beside `{}`", base_name,
                                  paths::display(parent)));
}

// Compares what the name points to now with the recorded device and inode. lstat keeps a link put
// in the folder's place from matching through its target.
bool directory_identity_matches(const fs::path& path, dev_t device, ino_t inode) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == device &&
         status.st_ino == inode;
}

// Makes the folder in the destination's own parent, so that publication can be a rename within one
// filesystem instead of a copy. Only a name collision is retried, up to 64 times with fresh random
// digits.
Result<TemporaryDirectory> TemporaryDirectory::create(const fs::path& parent) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string hex = TRY(platform::random_hex(16));
    const fs::path path = parent / fmt::format(".velmora-import-{}-{}-{}", "extract", ::getpid(), hex);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return VelmoraError::io_last();
    }
    struct stat status {};
    // Until the object is returned no destructor guards the folder, so the failure paths below
    // remove it through this.
    const auto discard = [&] {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    };
    // The umask can take bits away from the mkdir mode; chmod sets exactly 0700. The lstat then
    // records the identity that later checks compare against.
    if (::chmod(path.c_str(), 0700) != 0 || ::lstat(path.c_str(), &status) != 0) {
      // Captured before the cleanup, whose own system calls may overwrite errno.
      const IoError error = IoError::last();
      discard();
      return error;
    }
    if (!S_ISDIR(status.st_mode)) {
      discard();
      return import_error("project_import_staging_identity_changed",
                          fmt::format("private ZIP staging path is no longer a real directory: `{}`", paths::display(path)));
    }
    return TemporaryDirectory(path, status.st_dev, status.st_ino);
  }
  return import_error("project_import_staging_unavailable",
                      fmt::format("could not reserve a private staging directory beside `{}`", paths::display(parent)));
}

// Disarming the source leaves one owner; otherwise the destructor of the moved-from object could
// still act on the folder.
TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_), armed_(other.armed_) {
  other.armed_ = false;
}

// Does nothing once disarmed. When any check or step fails, the rest is left on disk, since a
// destructor can't report an error and removing a different folder would be worse.
TemporaryDirectory::~TemporaryDirectory() {
  if (!armed_ || !directory_identity_matches(path_, device_, inode_)) return;
  // Through descriptors, so a link planted inside is removed, never followed.
  auto opened = project_clone::open_clone_directory_path_nofollow(path_);
  if (!opened) return;
  // The name could have been given to another folder between the check above and the open, so the
  // identity is compared again on the descriptor whose contents are about to be removed.
  auto identity = project_clone::descriptor_identity(opened->second.get());
  if (!identity || identity->device != device_ || identity->inode != inode_) return;
  if (!project_clone::remove_clone_directory_contents_unix(opened->second.get())) return;
  (void)::rmdir(path_.c_str());
}

// Moves the finished staging folder to its final name in one step, so the destination doesn't
// appear half filled. The identity test comes first, so a different folder found under the staging
// name is refused.
Status publish_preselected_destination(const fs::path& staging, const fs::path& destination, dev_t device, ino_t inode) {
  if (!directory_identity_matches(staging, device, inode)) {
    return import_error("project_import_staging_identity_changed",
                        fmt::format("private ZIP staging directory changed before publication: `{}`",
                                    paths::display(staging)));
  }
  // A plain rename could replace an empty folder that appeared after the name was chosen. With
  // RENAME_NOREPLACE the kernel tests and renames as one operation and fails with EEXIST.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      return import_error("project_import_destination_raced",
                          fmt::format("preselected ZIP destination became occupied before commit: `{}`",
                                      paths::display(destination)));
    }
    return VelmoraError::io_last();
  }
  return ok();
}

// f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1,000,000 blocks of
// 4096 bytes give 4,096,000,000 bytes. A need exactly equal to that passes.
Status check_staging_space(const fs::path& staging, std::uint64_t needed) {
  struct statvfs figures {};
  if (::statvfs(staging.c_str(), &figures) != 0) return VelmoraError::io_last();
  // The product of two 64-bit figures can exceed 64 bits, but not 128.
  __extension__ using Wide = unsigned __int128;
  const Wide available = static_cast<Wide>(figures.f_frsize) * figures.f_bavail;
  if (available < needed) {
    // Reached only when available is below the 64-bit need, so the narrowing cast in the message
    // loses nothing.
    return import_error("project_import_insufficient_space",
                        fmt::format("ZIP archive needs {} bytes but only {} bytes are available beside `{}`", needed,
                                    static_cast<std::uint64_t>(available), paths::display(staging.parent_path())));
  }
  return ok();
}

// The size argument comes from an lstat before the file was opened and serves only for an early
// refusal; the steps after fstat use the size of the opened file.
Result<ProjectImportReport> import_zip(const fs::path& archive, std::uint64_t size,
                                       const std::optional<fs::path>& cancel_file) {
  TRY(check_cancelled(cancel_file));
  ProjectImportReport report;
  report.source_path = TRY(path_text(archive, "selected ZIP archive"));
  const std::string shown = paths::display(archive);
  if (size > kArchiveInputLimit) {
    return import_error("project_import_archive_too_large",
                        fmt::format("ZIP archive exceeds the {}-byte input limit: `{}`", kArchiveInputLimit, shown));
  }
  const int opened = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) return VelmoraError::io_last();
  const platform::UniqueFd fd(opened);
  // The path may name another file by the time it is opened, so type and size are checked again on
  // the descriptor itself.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return VelmoraError::io_last();
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kArchiveInputLimit) {
    return import_error("project_import_archive_too_large",
                        fmt::format("opened ZIP archive is not a regular file within the {}-byte input limit: `{}`",
                                    kArchiveInputLimit, shown));
  }
  const auto opened_size = static_cast<std::uint64_t>(status.st_size);
  // Must run before the first ZipReader::open, which allocates a buffer as large as the directory
  // size the archive declares.
  const ZipPreflight preflight = TRY(preflight_zip_central_directory(fd.get(), opened_size, cancel_file));
  {
    auto reader = ZipReader::open(fd.get(), opened_size, preflight.archive_offset);
    if (!reader) {
      return import_error("project_import_invalid_zip",
                          fmt::format("could not read ZIP archive `{}`: {}", shown, reader.error().text()));
    }
    // Preflight and reader locate the directory separately. If they disagreed, the bounds would
    // have been checked on one directory and the entries taken from another.
    if (reader->central_directory_start() != preflight.central_directory_start) {
      return import_error("project_import_invalid_zip", "ZIP central-directory location changed after bounded preflight");
    }
    // Three entries of which two share a name give two distinct names against a count of three,
    // and are refused.
    if (reader->distinct_name_count() != preflight.entry_count) {
      return import_error("project_import_duplicate_archive_entry", "ZIP archive contains duplicate entry names");
    }
  }
  ArchivePlan plan;
  {
    auto reader = ZipReader::open(fd.get(), opened_size, preflight.archive_offset);
    if (!reader) {
      return import_error("project_import_invalid_zip",
                          fmt::format("could not reread ZIP archive `{}`: {}", shown, reader.error().text()));
    }
    plan = TRY(inspect_archive(*reader, cancel_file));
  }
  TRY(check_cancelled(cancel_file));
  const fs::path parent = archive.parent_path();
  if (parent.empty() || parent == archive) {
    return import_error("project_import_invalid_source_path",
                        fmt::format("ZIP archive has no parent directory: `{}`", shown));
  }
  const fs::path destination =
      TRY(select_collision_free_destination(parent, archive_destination_name(archive), cancel_file));
  // From here on, every early return runs the destructor, which clears the staging folder.
  TemporaryDirectory staging = TRY(TemporaryDirectory::create(parent));
  TRY(check_staging_space(staging.path(), plan.total_uncompressed_size));
  {
    // The directory is parsed from the file again instead of being kept from the inspection, so
    // the comparison with the plan is made against what the file holds now.
    auto reader = ZipReader::open(fd.get(), opened_size, preflight.archive_offset);
    if (!reader) {
      return import_error("project_import_invalid_zip",
                          fmt::format("could not reopen ZIP archive `{}`: {}", shown, reader.error().text()));
    }
    TRY(extract_archive(*reader, plan, staging.path(), cancel_file));
  }
  const fs::path root = TRY(select_archive_project_root(staging.path(), plan, cancel_file));
  // For a root directly in the staging folder this is "."; for a subfolder it is, say, "Policy". A
  // leading ".." means the root lies outside staging and has no place below the destination.
  const fs::path relative = root.lexically_relative(staging.path());
  if (relative.empty() || *relative.begin() == "..") {
    return import_error("project_import_invalid_project_root",
                        fmt::format("validated project root escaped ZIP staging directory: {}", paths::display(root)));
  }
  // The last look at the cancel file: once the rename has succeeded, a cancellation no longer
  // turns the import into a failure.
  TRY(check_cancelled(cancel_file));
  TRY(publish_preselected_destination(staging.path(), destination, staging.device(), staging.inode()));
  // Only after the rename has succeeded; disarmed earlier, the guard would leave the staging
  // folder behind when publication fails.
  staging.disarm();
  // The staging path no longer exists, so the root is rebuilt below the destination. The "." case
  // avoids a reported path ending in "/.".
  const fs::path published_root = relative == "." ? destination : destination / relative;
  report.source_kind = "zip";
  report.target_project_root = TRY(path_text(published_root, "imported project root"));
  report.extraction_root = TRY(path_text(destination, "ZIP extraction root"));
  report.extracted = true;
  report.message = "ZIP project archive extracted and admitted.";
  return report;
}

}  // namespace velmora::project_import
