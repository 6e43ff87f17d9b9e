/*
 * Binds a project directory and its configuration files to open descriptors, reads the files
 * through them, and can later tell whether what was read has changed. The walk starts at "/" and
 * opens one path component at a time without following links, so later lookups start from held
 * descriptors. Two epoch types build on this: one needs `.idea` and compiler.xml, the other just
 * the project root, and for both gradle.properties may be absent. bind() records directory
 * snapshots first and then file texts with their snapshots; revalidate() compares the disk with
 * those records, so a caller learns of a change only by running it after the values were taken.
 */
#include "build_memory_policy/bound_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "build_memory_policy/java_properties.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/path_query.hpp"
#include "platform/read_file.hpp"
#include "text/text.hpp"

namespace velmora::build_memory_policy {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProjectRootLabel = "project root";
constexpr std::string_view kIdeaLabel = "IntelliJ configuration directory";
constexpr std::string_view kCompilerSettingsLabel = "compiler settings";
constexpr std::string_view kGradlePropertiesLabel = "Zedorizid Gradle properties";
// Bare file names, looked up relative to a bound directory descriptor; the full paths built from
// them serve the messages.
constexpr std::string_view kCompilerSettingsName = "compiler.xml";
constexpr std::string_view kGradlePropertiesName = "gradle.properties";

// O_NOFOLLOW makes the open fail when the last name is a symbolic link, and O_DIRECTORY when it is
// not a directory. O_CLOEXEC keeps the descriptors, which stay open as long as the binding, out of
// programs started meanwhile.
constexpr int kDirectoryFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK matters for a FIFO under the configured name: a plain read-only open would wait for a
// writer, while this one returns and lets the regular-file check refuse it.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

std::string os_text(int error_number) { return IoError::from_errno(error_number).text(); }

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

std::string shown(const fs::path& path) { return paths::display(path); }

// A no-follow stat of a name relative to a directory; the errno on failure.
std::optional<int> stat_at(int directory, std::string_view name, struct stat& out) {
  // c_str() ends at the first NUL, so a name such as "a", NUL, "b" would be looked up as "a". It
  // is refused with EINVAL before the call.
  if (name.find('\0') != std::string_view::npos) return EINVAL;
  if (::fstatat(directory, std::string(name).c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return std::nullopt;
}

// Describes the object the descriptor holds, whatever its name points to by now. Comparing this
// with stat_at of the name is how a replaced entry is noticed.
std::optional<int> stat_fd(int fd, struct stat& out) {
  if (::fstat(fd, &out) != 0) return errno;
  return std::nullopt;
}

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Device, inode, owner, group and the whole mode.
bool same_binding(const struct stat& a, const struct stat& b) {
  // st_mode carries the file type as well as the permission bits, so a chmod between the two stats
  // counts as a change, just like a swapped inode.
  return same_node(a, b) && a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mode == b.st_mode;
}

// The stricter comparison, used for `.idea` and the configuration files. Path components of the
// project are compared without the link count, so a subdirectory created in a shared ancestor
// between the two stats does not fail the walk.
bool same_binding_and_links(const struct stat& a, const struct stat& b) {
  return same_binding(a, b) && a.st_nlink == b.st_nlink;
}

// Owner, mode and link count are not recorded, but changing them moves the change time, which is.
// The access time is left out, so reading a file or directory does not make its own snapshot
// stale.
ConfigurationSnapshot snapshot_of(const struct stat& st) {
  return ConfigurationSnapshot{
      .device = static_cast<std::int64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .change_time_seconds = st.st_ctim.tv_sec,
      .change_time_nanoseconds = st.st_ctim.tv_nsec,
      .size = static_cast<std::uint64_t>(st.st_size),
      .modification_time_seconds = st.st_mtim.tv_sec,
      .modification_time_nanoseconds = st.st_mtim.tv_nsec,
  };
}

Result<platform::UniqueFd> open_at(int directory, std::string_view name, int flags) {
  // Repeated here because the configuration reader opens a name without calling stat_at first.
  if (name.find('\0') != std::string_view::npos) return IoError::from_errno(EINVAL);
  const int fd = ::openat(directory, std::string(name).c_str(), flags);
  if (fd < 0) return IoError::last();
  return platform::UniqueFd(fd);
}

// The operating system's own text of an I/O failure.
std::string os_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

// An error without an errno becomes EIO, so it cannot be taken for ENOENT, which the configuration
// reader treats as an absent file.
int error_number_of(const VelmoraError& error) {
  const auto* io = error.as<VelmoraError::Io>();
  return io != nullptr && io->error.os_errno ? *io->error.os_errno : EIO;
}

}  // namespace

// Resolves the path once, then walks the resolved form from "/" and keeps a descriptor for every
// directory on the way. For /srv/app, components_ ends as {srv, app} and descriptors_ as {/, srv,
// app}: descriptors_[i] is the parent of components_[i], and descriptors_[i + 1] is that component
// itself. For "/" there are no components and the root descriptor stands alone.
Result<BoundProjectDirectory> BoundProjectDirectory::open(const fs::path& project_root) {
  if (!paths::is_absolute(project_root.native())) return fail("project root must be an absolute path");
  // Taken before the path is resolved, so the directory reached by the walk can be compared with
  // the one the caller named.
  struct stat given {};
  if (::lstat(project_root.c_str(), &given) != 0) {
    return fail(fmt::format("cannot inspect project root `{}`: {}", shown(project_root), os_text(errno)));
  }
  if (!S_ISDIR(given.st_mode)) {
    return fail(fmt::format("{} `{}` must be a real directory, not a symbolic link or another file type",
                            kProjectRootLabel, shown(project_root)));
  }
  // Links in the middle of the given path are allowed and are resolved here. The walk below
  // refuses links, so it has to run over the canonical path.
  auto canonical = platform::canonicalize(project_root);
  if (!canonical) {
    return fail(fmt::format("cannot resolve project root `{}` before binding it: {}", shown(project_root),
                            os_text(canonical.error())));
  }
  BoundProjectDirectory bound;
  bound.path_ = project_root;
  const int root = ::open("/", kDirectoryFlags);
  if (root < 0) return fail(fmt::format("cannot bind the filesystem root: {}", os_text(errno)));
  bound.descriptors_.emplace_back(root);

  for (const paths::Component& component : paths::components(canonical->native())) {
    if (component.kind == paths::ComponentKind::root) continue;
    const std::string name_text = text::lossy_utf8(component.bytes);
    // Only plain names may reach openat; a ".." would step back out of the parent chain that
    // revalidate() relies on.
    if (component.kind != paths::ComponentKind::normal) {
      return fail(fmt::format("project root `{}` contains an unsupported path component", shown(project_root)));
    }
    const int parent = bound.descriptors_.back().get();
    // Stat by name, open, then stat the descriptor: if the entry is swapped between the first and
    // last step, the two results differ and the bind fails.
    struct stat by_name {};
    if (const auto e = stat_at(parent, component.bytes, by_name)) {
      return fail(fmt::format("cannot inspect project-root path component `{}`: {}", name_text, os_text(*e)));
    }
    if (!S_ISDIR(by_name.st_mode)) {
      return fail(fmt::format("project-root path component `{}` is not a real directory", name_text));
    }
    auto fd = open_at(parent, component.bytes, kDirectoryFlags);
    if (!fd) {
      return fail(fmt::format("cannot bind project-root path component `{}` without following links: {}", name_text,
                              os_text(fd.error())));
    }
    struct stat by_fd {};
    if (const auto e = stat_fd(fd->get(), by_fd)) {
      return fail(fmt::format("cannot inspect bound project-root path component `{}`: {}", name_text, os_text(*e)));
    }
    if (!same_binding(by_name, by_fd)) {
      return fail(fmt::format("project-root path component `{}` changed while it was bound", name_text));
    }
    // Both vectors must grow together, or the index pairing used by revalidate() breaks.
    bound.components_.emplace_back(component.bytes);
    bound.descriptors_.push_back(std::move(*fd));
  }

  struct stat last {};
  if (const auto e = stat_fd(bound.descriptor(), last)) {
    return fail(fmt::format("cannot inspect bound project root `{}`: {}", shown(project_root), os_text(*e)));
  }
  // Node identity alone is compared here, because a change of mode or owner since the first lstat
  // does not make it another directory. A different device or inode means the path was redirected
  // between the lstat and the walk.
  if (!same_node(last, given)) {
    return fail(fmt::format("project root `{}` changed while it was being bound", shown(project_root)));
  }
  // A component bound early in the loop may have been renamed while later ones were opened, so the
  // whole chain is checked once more before it is handed out.
  TRY(bound.revalidate());
  return bound;
}

// Looks up every name again in its held parent and compares it with the held child. A directory
// moved away and replaced under the same name fails, although the old descriptor still works.
Status BoundProjectDirectory::revalidate() const {
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const std::string name_text = text::lossy_utf8(components_[i]);
    struct stat by_name {};
    if (const auto e = stat_at(descriptors_[i].get(), components_[i], by_name)) {
      return fail(fmt::format("project-root path component `{}` changed during build-memory resolution: {}", name_text,
                              os_text(*e)));
    }
    struct stat by_fd {};
    if (const auto e = stat_fd(descriptors_[i + 1].get(), by_fd)) {
      return fail(fmt::format("cannot revalidate project-root path component `{}`: {}", name_text, os_text(*e)));
    }
    // Both sides are read now, not compared with values stored at bind time. A chmod made before
    // this call therefore passes here; for the project root and `.idea`, the epochs' snapshots
    // catch it through the change time.
    if (!S_ISDIR(by_name.st_mode) || !same_binding(by_name, by_fd)) {
      return fail(fmt::format("project-root path component `{}` changed during build-memory resolution", name_text));
    }
  }
  struct stat by_path {};
  // The loop covers the canonical components only. If the caller's path was /a/link/app with link
  // pointing to /b, the loop checks /b/app, and this lstat is what notices link being pointed
  // elsewhere.
  if (::lstat(path_.c_str(), &by_path) != 0) {
    return fail(
        fmt::format("project root `{}` changed during build-memory resolution: {}", shown(path_), os_text(errno)));
  }
  struct stat by_fd {};
  if (const auto e = stat_fd(descriptor(), by_fd)) {
    return fail(fmt::format("cannot revalidate project root `{}`: {}", shown(path_), os_text(*e)));
  }
  if (!S_ISDIR(by_path.st_mode) || !same_node(by_path, by_fd)) {
    return fail(fmt::format("project root `{}` changed during build-memory resolution", shown(path_)));
  }
  return ok();
}

// Takes over the project binding, so the parent descriptor lives as long as the `.idea` one. A
// missing `.idea` is an error here, unlike a missing gradle.properties.
Result<BoundConfigurationDirectories> BoundConfigurationDirectories::open(BoundProjectDirectory project) {
  fs::path idea_path = project.path() / ".idea";
  const std::string at = shown(idea_path);
  struct stat by_name {};
  if (const auto e = stat_at(project.descriptor(), ".idea", by_name)) {
    return fail(fmt::format("cannot inspect {} `{}`: {}", kIdeaLabel, at, os_text(*e)));
  }
  if (!S_ISDIR(by_name.st_mode)) {
    return fail(
        fmt::format("{} `{}` must be a real directory, not a symbolic link or another file type", kIdeaLabel, at));
  }
  auto fd = open_at(project.descriptor(), ".idea", kDirectoryFlags);
  if (!fd) return fail(fmt::format("cannot bind {} `{}`: {}", kIdeaLabel, at, os_text(fd.error())));
  struct stat by_fd {};
  if (const auto e = stat_fd(fd->get(), by_fd)) {
    return fail(fmt::format("cannot inspect bound {} `{}`: {}", kIdeaLabel, at, os_text(*e)));
  }
  if (!same_binding_and_links(by_name, by_fd)) {
    return fail(fmt::format("{} `{}` changed while it was being bound", kIdeaLabel, at));
  }
  // The object is built first so that the same revalidate() used later also covers changes made to
  // the project path while `.idea` was being opened.
  BoundConfigurationDirectories bound(std::move(project), std::move(*fd), std::move(idea_path));
  TRY(bound.revalidate());
  return bound;
}

Status BoundConfigurationDirectories::revalidate() const {
  // The project goes first: `.idea` is looked up through the project descriptor, which by itself
  // says nothing about whether the project path still leads there.
  TRY(project_.revalidate());
  const std::string at = shown(idea_path_);
  struct stat by_name {};
  if (const auto e = stat_at(project_.descriptor(), ".idea", by_name)) {
    return fail(fmt::format("{} `{}` changed during build-memory resolution: {}", kIdeaLabel, at, os_text(*e)));
  }
  struct stat by_fd {};
  if (const auto e = stat_fd(idea_directory_.get(), by_fd)) {
    return fail(fmt::format("cannot revalidate bound {} `{}`: {}", kIdeaLabel, at, os_text(*e)));
  }
  if (!S_ISDIR(by_name.st_mode) || !same_binding_and_links(by_name, by_fd)) {
    return fail(fmt::format("{} `{}` changed during build-memory resolution", kIdeaLabel, at));
  }
  return ok();
}

// Also acts as the gate before reading: type first, then size. A file of exactly
// kConfigurationReadBound bytes passes and one byte more is refused.
Result<ConfigurationSnapshot> snapshot_open_file(int fd, const fs::path& path, std::string_view label) {
  struct stat st {};
  if (const auto e = stat_fd(fd, st)) {
    return fail(fmt::format("cannot inspect open {} `{}`: {}", label, shown(path), os_text(*e)));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} `{}` must be a regular file and must not be a symbolic link", label, shown(path)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kConfigurationReadBound) {
    return fail(fmt::format("{} `{}` exceeds the {} byte safety limit", label, shown(path), kConfigurationReadBound));
  }
  return snapshot_of(st);
}

Result<ConfigurationSnapshot> snapshot_open_directory(int fd, const fs::path& path, std::string_view label) {
  struct stat st {};
  if (const auto e = stat_fd(fd, st)) {
    return fail(fmt::format("cannot inspect bound {} `{}`: {}", label, shown(path), os_text(*e)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(
        fmt::format("{} `{}` must be a real directory, not a symbolic link or another file type", label, shown(path)));
  }
  return snapshot_of(st);
}

// Creating, removing or renaming an entry directly inside a directory moves its modification time,
// so even an unrelated new file there counts as a change. Editing an existing file in place does
// not, which is why the files are checked separately.
Status require_directory_snapshot(int fd, const ConfigurationSnapshot& expected, const fs::path& path,
                                  std::string_view label) {
  const ConfigurationSnapshot current = TRY(snapshot_open_directory(fd, path, label));
  if (current != expected) {
    return fail(fmt::format("{} `{}` changed during build-memory resolution", label, shown(path)));
  }
  return ok();
}

// Has three outcomes: an error, an empty optional when the name does not exist, or the decoded
// text with its snapshot. The read is bracketed by two snapshots of the descriptor, and the name
// is then compared with the descriptor, so both an in-place edit and a replacement by rename are
// refused.
Result<std::optional<BoundConfigurationFile>> read_bound_optional_configuration_file(
    int directory, std::string_view name, const fs::path& path, std::string_view label, bool iso_8859_1) {
  auto fd = open_at(directory, name, kFileFlags);
  if (!fd) {
    const int e = error_number_of(fd.error());
    // Absence is the one open failure that is not an error. A symbolic link fails with another
    // errno because of O_NOFOLLOW and is reported.
    if (e == ENOENT) return std::optional<BoundConfigurationFile>{};
    return fail(fmt::format("cannot open {} `{}` safely: {}", label, shown(path), os_text(e)));
  }
  const ConfigurationSnapshot before = TRY(snapshot_open_file(fd->get(), path, label));
  auto bytes = platform::read_descriptor_bytes(fd->get(), kConfigurationReadBound);
  if (!bytes) return fail(fmt::format("cannot read {} `{}`: {}", label, shown(path), os_text(bytes.error())));
  // The file can grow after its size was checked, so the bytes actually read are measured as well.
  if (bytes->size() > kConfigurationReadBound) {
    return fail(fmt::format("{} `{}` exceeds the {} byte safety limit", label, shown(path), kConfigurationReadBound));
  }
  std::string text = TRY(decode_configuration_text(std::move(*bytes), path, label, iso_8859_1));
  const ConfigurationSnapshot after = TRY(snapshot_open_file(fd->get(), path, label));
  struct stat by_name {};
  if (const auto e = stat_at(directory, name, by_name)) {
    return fail(fmt::format("{} `{}` changed while it was being read: {}", label, shown(path), os_text(*e)));
  }
  struct stat by_fd {};
  if (const auto e = stat_fd(fd->get(), by_fd)) {
    return fail(fmt::format("cannot inspect open {} `{}`: {}", label, shown(path), os_text(*e)));
  }
  // before against after catches writes to the open file; by_name against by_fd catches a new file
  // renamed over the name, which leaves the open descriptor's content untouched.
  if (before != after || !S_ISREG(by_name.st_mode) || !same_binding_and_links(by_name, by_fd)) {
    return fail(fmt::format("{} `{}` was replaced or modified while it was being read", label, shown(path)));
  }
  return std::optional<BoundConfigurationFile>{BoundConfigurationFile{std::move(text), before}};
}

// Reads the file again in full and compares it with the recorded state. Absent then and now is
// fine; appearing, disappearing or differing is an error, each with its own message.
Status revalidate_bound_configuration_file(int directory, std::string_view name, const fs::path& path,
                                           std::string_view label, bool iso_8859_1,
                                           const std::optional<ConfigurationSnapshot>& expected_snapshot,
                                           const std::optional<std::string>& expected_text) {
  const std::optional<BoundConfigurationFile> now =
      TRY(read_bound_optional_configuration_file(directory, name, path, label, iso_8859_1));
  const bool expected_present = expected_snapshot.has_value();
  if (!expected_present && !now) return ok();
  if (!expected_present) {
    return fail(fmt::format("{} `{}` appeared during build-memory resolution", label, shown(path)));
  }
  if (!now) return fail(fmt::format("{} `{}` disappeared during build-memory resolution", label, shown(path)));
  // The text is compared besides the snapshot, so a content change still shows if timestamps and
  // size happen to match. A recorded snapshot without a recorded text counts as changed.
  if (now->snapshot != *expected_snapshot || !expected_text || now->text != *expected_text) {
    return fail(fmt::format("{} `{}` changed during build-memory resolution", label, shown(path)));
  }
  return ok();
}

// Both directory snapshots are taken before any file is read. If an entry is swapped between the
// snapshot and the read, the directory no longer matches its record and a later revalidate()
// fails.
Result<BuildMemoryConfigurationEpoch> BuildMemoryConfigurationEpoch::bind(const fs::path& project_root) {
  BoundProjectDirectory project = TRY(BoundProjectDirectory::open(project_root));
  BoundConfigurationDirectories directories = TRY(BoundConfigurationDirectories::open(std::move(project)));
  const fs::path compiler_settings_path = project_root / ".idea" / kCompilerSettingsName;
  const fs::path gradle_properties_path = project_root / kGradlePropertiesName;
  // Borrowed from directories, which keeps ownership and must outlive the uses below.
  const int root = directories.project().descriptor();
  const ConfigurationSnapshot root_snapshot = TRY(snapshot_open_directory(root, project_root, kProjectRootLabel));
  const ConfigurationSnapshot idea_snapshot =
      TRY(snapshot_open_directory(directories.idea_directory(), directories.idea_path(), kIdeaLabel));
  std::optional<BoundConfigurationFile> compiler_settings = TRY(read_bound_optional_configuration_file(
      directories.idea_directory(), kCompilerSettingsName, compiler_settings_path, kCompilerSettingsLabel, false));
  // The reader reports absence as an empty result; compiler.xml is required, so it becomes an
  // error here, while gradle.properties stays optional.
  if (!compiler_settings) {
    return fail(fmt::format("required compiler settings `{}` does not exist", shown(compiler_settings_path)));
  }
  std::optional<BoundConfigurationFile> gradle_properties = TRY(read_bound_optional_configuration_file(
      root, kGradlePropertiesName, gradle_properties_path, kGradlePropertiesLabel, true));
  return BuildMemoryConfigurationEpoch{
      .compiler_settings_path = compiler_settings_path,
      .gradle_properties_path = gradle_properties_path,
      .directories = std::move(directories),
      .project_root_snapshot = root_snapshot,
      .idea_directory_snapshot = idea_snapshot,
      .compiler_settings = std::move(*compiler_settings),
      .gradle_properties = std::move(gradle_properties),
  };
}

// Runs from the outside in and back out: path bindings, directory snapshots, files, then snapshots
// and bindings again. The second round catches a directory that changed while the files were being
// read again; the first failure ends the check.
Status BuildMemoryConfigurationEpoch::revalidate() const {
  const int root = directories.project().descriptor();
  const fs::path& root_path = directories.project().path();
  const fs::path& idea_path = directories.idea_path();
  const auto snapshots = [&]() -> Status {
    TRY(require_directory_snapshot(root, project_root_snapshot, root_path, kProjectRootLabel));
    return require_directory_snapshot(directories.idea_directory(), idea_directory_snapshot, idea_path, kIdeaLabel);
  };
  TRY(directories.revalidate());
  TRY(snapshots());
  TRY(revalidate_bound_configuration_file(directories.idea_directory(), kCompilerSettingsName, compiler_settings_path,
                                          kCompilerSettingsLabel, false, compiler_settings.snapshot,
                                          compiler_settings.text));
  TRY(revalidate_bound_configuration_file(root, kGradlePropertiesName, gradle_properties_path, kGradlePropertiesLabel,
                                          true,
                                          gradle_properties ? std::optional{gradle_properties->snapshot} : std::nullopt,
                                          gradle_properties ? std::optional{gradle_properties->text} : std::nullopt));
  TRY(snapshots());
  return directories.revalidate();
}

// The variant without `.idea`: a project that lacks that directory or compiler.xml can still be
// bound, since only the root and an optional gradle.properties are looked at.
Result<FocusedRavuzMemoryConfigurationEpoch> FocusedRavuzMemoryConfigurationEpoch::bind(const fs::path& project_root) {
  BoundProjectDirectory project = TRY(BoundProjectDirectory::open(project_root));
  const fs::path gradle_properties_path = project_root / kGradlePropertiesName;
  const ConfigurationSnapshot root_snapshot =
      TRY(snapshot_open_directory(project.descriptor(), project_root, kProjectRootLabel));
  std::optional<BoundConfigurationFile> gradle_properties = TRY(read_bound_optional_configuration_file(
      project.descriptor(), kGradlePropertiesName, gradle_properties_path, kGradlePropertiesLabel, true));
  return FocusedRavuzMemoryConfigurationEpoch{
      .gradle_properties_path = gradle_properties_path,
      .project = std::move(project),
      .project_root_snapshot = root_snapshot,
      .gradle_properties = std::move(gradle_properties),
  };
}

// Follows the same nested order as the larger epoch, with the project root as the only directory
// snapshot.
Status FocusedRavuzMemoryConfigurationEpoch::revalidate() const {
  TRY(project.revalidate());
  TRY(require_directory_snapshot(project.descriptor(), project_root_snapshot, project.path(), kProjectRootLabel));
  TRY(revalidate_bound_configuration_file(project.descriptor(), kGradlePropertiesName, gradle_properties_path,
                                          kGradlePropertiesLabel, true,
                                          gradle_properties ? std::optional{gradle_properties->snapshot} : std::nullopt,
                                          gradle_properties ? std::optional{gradle_properties->text} : std::nullopt));
  // Repeated after the read so that an entry created or removed in the root during the file check
  // is still noticed.
  TRY(require_directory_snapshot(project.descriptor(), project_root_snapshot, project.path(), kProjectRootLabel));
  return project.revalidate();
}

}  // namespace velmora::build_memory_policy
