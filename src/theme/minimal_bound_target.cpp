/*
 * Binds a project file to its parent directory by opening every directory from "/" downwards, each
 * relative to the one before, and keeping the descriptors with their recorded identities. Later
 * work on entries uses the last descriptor and a bare name, so it does not resolve the full path
 * again. The entry methods do not repeat the chain check themselves; a caller that depends on an
 * unchanged path calls revalidate_path_chain first. Separate functions hold the ownership and mode
 * rules, read an open file within a limit, and check by path a directory that may not exist yet.
 */
#include "theme/minimal_bound_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/read_file.hpp"
#include "theme/minimal_durable_steps.hpp"

namespace velmora::theme::minimal {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

VelmoraError bound_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// O_NOFOLLOW only guards the last component of a path, which is why the directories are opened one
// name at a time with these flags.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The plain names of an absolute path, or the refusal naming it.
Result<std::vector<std::string>> plain_components(const fs::path& path) {
  const auto parts = paths::components(path.native());
  if (parts.empty() || parts.front().kind != paths::ComponentKind::root) {
    return bound_refusal(fmt::format("Minimal UI Theme path `{}` must be absolute", paths::display(path)));
  }
  std::vector<std::string> names;
  // Part 0 is the root, so names start at 1: "/srv/app" gives "srv" and "app". The binding counts
  // these names to find where the project begins, so anything but a plain name is refused.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].kind != paths::ComponentKind::normal) {
      return bound_refusal(fmt::format("Minimal UI Theme path `{}` has an unsupported component", paths::display(path)));
    }
    names.emplace_back(parts[i].bytes);
  }
  return names;
}

Result<std::string> kernel_name(std::string_view name) { return platform::kernel_name(name); }

VelmoraError changed(const fs::path& path) {
  return bound_refusal(fmt::format("Minimal UI Theme path `{}` changed after its no-follow directory chain was bound",
                                   paths::display(path)));
}

Status check_directory(const fs::path& path, const struct stat& metadata, bool require_private) {
  return validate_bound_directory_metadata(path, metadata.st_mode, metadata.st_uid, require_private);
}

// Identity without the link count: directories are compared by these five fields.
TargetIdentity directory_identity(const struct stat& metadata) {
  // On many file systems a directory's link count changes when a subdirectory is added or removed.
  // Setting it to zero on both sides of a comparison keeps such ordinary work from looking like a
  // swapped directory.
  TargetIdentity identity = TargetIdentity::of(metadata);
  identity.links = 0;
  return identity;
}

}  // namespace

// The mode holds the file type and the permission bits, so a chmod changes the identity. Size and
// times are left out, so writing to a file does not.
TargetIdentity TargetIdentity::of(const struct stat& metadata) {
  return TargetIdentity{static_cast<std::uint64_t>(metadata.st_dev), static_cast<std::uint64_t>(metadata.st_ino),
                        metadata.st_uid, metadata.st_gid, metadata.st_mode, static_cast<std::uint64_t>(metadata.st_nlink)};
}

// Judges only the metadata it is given, so the caller should take it from the open descriptor it
// means to use.
Status validate_owned_regular_file(const fs::path& path, const struct stat& metadata) {
  if (!S_ISREG(metadata.st_mode)) {
    return bound_refusal(
        fmt::format("Minimal UI Theme target `{}` must be a regular non-symlink file", paths::display(path)));
  }
  // A second link would let the same content be reached under another name. A count of zero, left
  // when an open file has been unlinked, is refused here too.
  if (metadata.st_nlink != 1) {
    return bound_refusal(fmt::format("Minimal UI Theme target `{}` must not be a hard link", paths::display(path)));
  }
  if (metadata.st_uid != ::geteuid()) {
    return bound_refusal(fmt::format("Minimal UI Theme path `{}` must be owned by the current user", paths::display(path)));
  }
  // The mask selects the write bits of group and others: 0664 leaves 020 and is refused, 0644
  // leaves 0 and passes.
  if ((metadata.st_mode & 022) != 0) {
    return bound_refusal(
        fmt::format("Minimal UI Theme path `{}` must not be writable by group or other users", paths::display(path)));
  }
  return ok();
}

Status validate_bound_directory_metadata(const fs::path& path, mode_t mode, uid_t owner, bool require_private) {
  if (!S_ISDIR(mode)) {
    return bound_refusal(fmt::format("Minimal UI Theme path `{}` must be a real directory", paths::display(path)));
  }
  // Directories above the project usually belong to another user, such as root, so for them only
  // the type is checked.
  if (!require_private) return ok();
  if (owner != ::geteuid()) {
    return bound_refusal(fmt::format("Minimal UI Theme path `{}` must be owned by the current user", paths::display(path)));
  }
  if ((mode & 022) != 0) {
    return bound_refusal(
        fmt::format("Minimal UI Theme path `{}` must not be writable by group or other users", paths::display(path)));
  }
  return ok();
}

// Checks the paths as text first, then opens the chain and records it, and finally proves it once
// more before handing it out. The target itself is not opened and need not exist, but its parent
// must.
Result<UnixBoundTarget> UnixBoundTarget::bind_with_project_permissions(const fs::path& project_root,
                                                                       const fs::path& target,
                                                                       bool enforce_project_permissions) {
  const auto parent_text = paths::parent(target.native());
  if (!parent_text) {
    return bound_refusal(
        fmt::format("Minimal UI Theme cannot replace `{}` without a parent directory", paths::display(target)));
  }
  const fs::path parent(*parent_text);
  const auto escapes = [&] {
    return bound_refusal(fmt::format("Minimal UI Theme target `{}` escapes project root `{}`", paths::display(target),
                                     paths::display(project_root)));
  };
  if (!paths::strip_prefix(parent.native(), project_root.native())) return escapes();
  const auto name = paths::file_name(target.native());
  if (!name) return bound_refusal(fmt::format("Minimal UI Theme target `{}` has no file name", paths::display(target)));
  const std::vector<std::string> root_names = TRY(plain_components(project_root));
  const std::vector<std::string> parent_names = TRY(plain_components(parent));
  // The size test has to come first, because this form of std::equal would read past the end of a
  // shorter parent list.
  if (parent_names.size() < root_names.size() ||
      !std::equal(root_names.begin(), root_names.end(), parent_names.begin())) {
    return escapes();
  }

  UnixBoundTarget bound;
  bound.path_ = target;
  bound.entry_name_ = std::string(*name);
  UniqueFd root(::open("/", kDirectoryFlags));
  if (!root) return IoError::last();
  struct stat metadata {};
  if (::fstat(root.get(), &metadata) != 0) return IoError::last();
  TRY(check_directory("/", metadata, false));
  bound.chain_.push_back(Directory{"/", "", directory_identity(metadata), std::move(root), false});
  fs::path walked = "/";
  for (std::size_t i = 0; i < parent_names.size(); ++i) {
    const std::string component = TRY(kernel_name(parent_names[i]));
    // The lookup starts from the descriptor held for the previous level, so renaming a directory
    // higher up cannot lead it elsewhere.
    UniqueFd next(::openat(bound.chain_.back().descriptor.get(), component.c_str(), kDirectoryFlags));
    if (!next) return IoError::last();
    walked /= parent_names[i];
    if (::fstat(next.get(), &metadata) != 0) return IoError::last();
    // Component number i + 1 counts from the first name below "/": the root itself is private.
    const bool require_private = enforce_project_permissions && i + 1 >= root_names.size();
    TRY(check_directory(walked, metadata, require_private));
    bound.chain_.push_back(Directory{walked, parent_names[i], directory_identity(metadata), std::move(next), require_private});
  }
  // A directory opened early may have been replaced while the deeper ones were being opened, so
  // the finished chain is checked from the top.
  TRY(bound.revalidate_path_chain());
  return bound;
}

// Makes two passes. The first asks the held descriptors whether a directory's owner, group or mode
// has changed. A directory that was renamed away and replaced would still pass that, as its
// descriptor stays on the old inode, so the second pass walks the names again from "/" and
// compares what they lead to now.
Status UnixBoundTarget::revalidate_path_chain() const {
  struct stat metadata {};
  for (const Directory& directory : chain_) {
    if (::fstat(directory.descriptor.get(), &metadata) != 0) return IoError::last();
    TRY(check_directory(directory.path, metadata, directory.require_private));
    if (directory_identity(metadata) != directory.identity) return changed(directory.path);
  }
  UniqueFd walked(::open("/", kDirectoryFlags));
  if (!walked) return IoError::last();
  if (::fstat(walked.get(), &metadata) != 0) return IoError::last();
  TRY(check_directory("/", metadata, false));
  if (directory_identity(metadata) != chain_.front().identity) return changed("/");
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    const Directory& directory = chain_[i];
    const std::string component = TRY(kernel_name(directory.name));
    UniqueFd next(::openat(walked.get(), component.c_str(), kDirectoryFlags));
    if (!next) {
      // Saved at once, because a later call may overwrite errno.
      const int error = errno;
      // These codes mean that the name is gone or is no longer a real directory, which counts as a
      // change. Others, such as running out of descriptors, say nothing about the path and are
      // returned as I/O errors.
      if (error == ENOENT || error == ELOOP || error == ENOTDIR) return changed(directory.path);
      return IoError::from_errno(error);
    }
    if (::fstat(next.get(), &metadata) != 0) return IoError::last();
    TRY(check_directory(directory.path, metadata, directory.require_private));
    if (directory_identity(metadata) != directory.identity) return changed(directory.path);
    // The next name is looked up in the directory just proven, so the walk goes down level by
    // level.
    walked = std::move(next);
  }
  return ok();
}

// Flushes the directory, not the file: a rename or removal changes the parent's entries.
Status UnixBoundTarget::sync_parent() const { return platform::flush_to_storage(parent_descriptor()); }

// With flags 0 unlinkat removes files and links but fails on a directory. The step is noted only
// once the removal has succeeded.
Status UnixBoundTarget::unlink_entry(std::string_view name) const {
  const std::string entry = TRY(kernel_name(name));
  if (::unlinkat(parent_descriptor(), entry.c_str(), 0) != 0) return IoError::last();
  note_durable_step();
  return ok();
}

// Describes a symbolic link itself, not its destination. The link count is included here, and a
// missing name is an error, unlike in entry_is_absent.
Result<TargetIdentity> UnixBoundTarget::entry_identity(std::string_view name) const {
  const std::string entry = TRY(kernel_name(name));
  struct stat metadata {};
  if (::fstatat(parent_descriptor(), entry.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
  return TargetIdentity::of(metadata);
}

// Only ENOENT proves absence; any other failure is returned as an error so that it is not mistaken
// for a free name. A dangling link counts as present.
Result<bool> UnixBoundTarget::entry_is_absent(std::string_view name) const {
  const std::string entry = TRY(kernel_name(name));
  struct stat metadata {};
  if (::fstatat(parent_descriptor(), entry.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno == ENOENT) return true;
  return IoError::last();
}

// Opens first and examines the descriptor afterwards, so the rules are applied to the very file
// that will be read, even if the name is replaced in between. The display path serves only the
// messages.
Result<OpenedEntry> UnixBoundTarget::open_regular_entry(std::string_view name, const fs::path& display_path) const {
  const std::string entry = TRY(kernel_name(name));
  OpenedEntry opened;
  opened.descriptor.reset(::openat(parent_descriptor(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.descriptor) return IoError::last();
  if (::fstat(opened.descriptor.get(), &opened.metadata) != 0) return IoError::last();
  TRY(validate_owned_regular_file(display_path, opened.metadata));
  return opened;
}

Status UnixBoundTarget::rename_entry_noreplace(std::string_view from, std::string_view to) const {
  TRY(platform::rename_in_directory(parent_descriptor(), from, to, platform::RenameMode::exclusive));
  note_durable_step();
  return ok();
}

// Expects the metadata taken when the descriptor was opened, and compares the file with it again
// after reading.
Result<std::string> read_bounded_open_file(int descriptor, const fs::path& display_path, const struct stat& metadata) {
  TRY(validate_owned_regular_file(display_path, metadata));
  // A file of exactly 4194304 bytes is accepted, one byte more is refused before anything is read.
  if (static_cast<std::uint64_t>(metadata.st_size) > kBoundReadLimit) {
    return bound_refusal(
        fmt::format("Minimal UI Theme file `{}` exceeds its bounded read limit", paths::display(display_path)));
  }
  std::string bytes = TRY(platform::read_descriptor_bytes(descriptor, kBoundReadLimit));
  // The file may have grown since its size was taken, so the bytes actually read are held to the
  // same limit.
  if (bytes.size() > kBoundReadLimit) {
    return bound_refusal(
        fmt::format("Minimal UI Theme file `{}` grew beyond its bounded read limit", paths::display(display_path)));
  }
  struct stat after {};
  if (::fstat(descriptor, &after) != 0) return IoError::last();
  // A file replaced by a rename during the read has lost its only name; its link count is then 0
  // and this check refuses it.
  TRY(validate_owned_regular_file(display_path, after));
  if (after.st_dev != metadata.st_dev || after.st_ino != metadata.st_ino || after.st_uid != metadata.st_uid ||
      after.st_nlink != metadata.st_nlink) {
    return bound_refusal(
        fmt::format("Minimal UI Theme file `{}` changed during bounded read", paths::display(display_path)));
  }
  return bytes;
}

// Works on paths and keeps no descriptor, so the answer holds only for the moment of the check.
Result<bool> validate_optional_existing_directory_chain(const fs::path& project_root, const fs::path& directory) {
  const auto below = paths::strip_prefix(directory.native(), project_root.native());
  if (!below) {
    return bound_refusal(fmt::format("Minimal UI Theme target `{}` escapes project root `{}`", paths::display(directory),
                                     paths::display(project_root)));
  }
  struct stat metadata {};
  // A missing project root is an error, whereas a missing directory below it is the ordinary
  // false.
  if (::lstat(project_root.c_str(), &metadata) != 0) return IoError::last();
  TRY(check_directory(project_root, metadata, true));
  fs::path walked = project_root;
  for (const auto& component : *below) {
    if (component.kind != paths::ComponentKind::normal) {
      return bound_refusal(fmt::format("Minimal UI Theme target `{}` has an unsupported path component",
                                       paths::display(directory)));
    }
    walked /= std::string(component.bytes);
    // lstat reports a link as a link, so the directory check below refuses it. The first missing
    // component settles the answer, since nothing beneath it can exist.
    if (::lstat(walked.c_str(), &metadata) != 0) {
      if (errno == ENOENT) return false;
      return IoError::last();
    }
    TRY(check_directory(walked, metadata, true));
  }
  std::error_code error;
  // The loop did not examine the directories above the project root; resolving the whole path
  // covers them. If "/srv" links to "/data", then "/srv/app/x" resolves to "/data/app/x" and is
  // refused, so callers must pass paths that are already canonical.
  const fs::path resolved = fs::canonical(directory, error);
  if (error) return IoError::from_errno(error.value());
  if (resolved != directory || !paths::strip_prefix(resolved.native(), project_root.native())) {
    return bound_refusal(fmt::format("Minimal UI Theme directory `{}` does not resolve inside the exact project root",
                                     paths::display(directory)));
  }
  return true;
}

}  // namespace velmora::theme::minimal
