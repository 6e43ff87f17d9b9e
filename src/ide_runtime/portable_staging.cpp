/*
 * Takes the bytes of a runtime archive to an installed runtime in stages. A new directory is made
 * under the install root's ".staging", the archive is unpacked there, the Java home inside it is
 * located, and activation writes the metadata into that home and renames it to its final place.
 * Staging lies inside the install root so that the last step can be a rename. If the check after
 * the rename fails, the installed directory is deleted again. Extraction does not clean up after
 * an error, so the caller removes the staging directory. No function here takes a lock.
 */
#include "ide_runtime/portable_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/portable_allowlist.hpp"
#include "ide_runtime/portable_candidates.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/portable_state.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "paths/display.hpp"
#include "platform/libarchive.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Treats the code's value as an errno, which is what the filesystem library reports on POSIX
// systems.
VelmoraError staging_io_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// An installed runtime is nobody's to write but its owner's, whatever modes the archive carries:
// folders and executables 0755, every other file 0644.
constexpr mode_t kFolderMode = 0755;

// One execute bit for anybody is enough: 0700 becomes 0755, while 0600 and 0444 become 0644.
// Set-user-id and similar bits are dropped, so 04755 also becomes 0755.
mode_t installed_file_mode(mode_t archived) { return (archived & 0111) != 0 ? 0755 : 0644; }

// The directory `name` inside `parent`, made (0755) when missing, opened without following a link.
Result<UniqueFd> open_child_directory(int parent, const std::string& name) {
  // Creating first and accepting EEXIST avoids a gap between a test and the creation. The open
  // that follows then fails if the existing name is a link or a plain file.
  const bool made = ::mkdirat(parent, name.c_str(), kFolderMode) == 0;
  if (!made && errno != EEXIST) return VelmoraError::io_last();
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return VelmoraError::io_last();
  // The process umask narrows the mode given to mkdirat: with a umask of 077 the folder would be
  // 0700. Only a folder made by this call is changed.
  if (made && ::fchmod(fd.get(), kFolderMode) != 0) return VelmoraError::io_last();
  return fd;
}

// The directory of `relative`'s parent (all but the last name), made step by step under `root`.
Result<UniqueFd> open_parents(int root, const fs::path& relative, bool include_last) {
  // Works on a duplicate, because `current` closes what it holds when it moves on, while `root`
  // must stay open for later entries.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return VelmoraError::io_last();
  std::vector<std::string> names;
  for (const auto& component : relative) names.push_back(component.string());
  // For "a/b/c", a file entry opens "a" and "b" and leaves "c" to the caller; a directory entry
  // opens all three.
  const std::size_t count = include_last ? names.size() : names.size() - 1;
  // Each name is opened relative to the folder opened just before, so no step looks the whole path
  // up again and a link at any level stops the walk.
  for (std::size_t i = 0; i < count; ++i) current = TRY(open_child_directory(current.get(), names[i]));
  return current;
}

// The state of one extraction pass. `written` runs on across entries, so `write_limit` bounds the
// unpacked total and not each file. The reader and the root descriptor are borrowed from
// `extract`, which must keep both open while this is in use.
struct Extraction {
  const platform::LibArchive& api;
  archive* reader;
  int root;
  const fs::path& destination;
  std::uint64_t write_limit;
  std::uint64_t written = 0;

  // Must be called while the reader is still open, because libarchive keeps the error text inside
  // it. The text is copied into the returned error.
  VelmoraError archive_error(bool zip) const {
    const char* text = api.error_string(reader);
    std::string message = text != nullptr ? text : "archive read failed";
    if (zip) return ZipError{message};
    return IoError::custom(IoKind::other, message);
  }

  // Parent folders are made on demand, so an archive need not list them. If a path occurs twice,
  // the later entry replaces the earlier one, and the bytes of both count towards the limit.
  Status write_file(const fs::path& relative, archive_entry* entry, bool zip) {
    UniqueFd parent = TRY(open_parents(root, relative, false));
    const std::string name = relative.filename().string();
    UniqueFd out(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return VelmoraError::io_last();
    static constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> buffer(kChunk);
    for (;;) {
      // Returns unpacked bytes, at most one buffer at a time. Zero marks the end of this entry,
      // not of the archive.
      const la_ssize_t n = api.read_data(reader, buffer.data(), buffer.size());
      if (n < 0) return archive_error(zip);
      if (n == 0) break;
      // Counted before it is written: one well-compressed entry must not fill the disk first.
      if (static_cast<std::uint64_t>(n) > write_limit - written) {
        return VelmoraError::message(fmt::format("portable runtime extraction exceeds {} byte limit", write_limit));
      }
      // A write may take fewer bytes than it was offered, so the loop goes on from `done`. An
      // interrupted call is simply repeated.
      for (la_ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return VelmoraError::io_last();
        }
        done += w;
      }
      // The check above keeps `written` from passing `write_limit`, and so its subtraction cannot
      // wrap. With a limit of 100 and 60 written, a block of 40 is accepted and one of 41 is
      // refused.
      written += static_cast<std::uint64_t>(n);
    }
    // Sets the final mode on the open file, whatever the umask left of the 0666 used at creation.
    if (::fchmod(out.get(), installed_file_mode(api.entry_mode(entry))) != 0) return VelmoraError::io_last();
    return ok();
  }

  // Runs all checks on type and path before anything is created for the entry. A refused entry
  // ends the whole extraction, and files from earlier entries stay in the destination.
  Status entry(archive_entry* entry, bool zip) {
    const unsigned type = api.entry_filetype(entry);
    // A tar hard link can carry the type of a regular file, so the link target has to be asked for
    // separately.
    const bool link = type == AE_IFLNK || api.entry_hardlink(entry) != nullptr;
    if (zip) {
      if (type == AE_IFLNK) return VelmoraError::message("portable runtime zip contains a symlink entry");
      // A zip entry may state no file type at all. Type 0 is let through here and unpacked as a
      // regular file further down.
      if (type != 0 && type != AE_IFDIR && type != AE_IFREG) {
        return VelmoraError::message("portable runtime zip contains an unsupported entry type");
      }
    } else if (link) {
      return VelmoraError::message("portable runtime archive contains a link entry");
    }
    const char* raw_path = api.entry_pathname(entry);
    if (raw_path == nullptr) return IoError::custom(IoKind::invalid_data, "archive entry has no path");
    const fs::path relative = TRY(safe_relative_path(raw_path));
    // A second barrier after `safe_relative_path`: the joined path must still lie below the
    // destination.
    if (!path_is_under(destination / relative, destination)) {
      return VelmoraError::message(zip ? "portable runtime zip entry escapes staging directory"
                                       : "portable runtime archive entry escapes staging directory");
    }
    if (type == AE_IFDIR) {
      TRY(open_parents(root, relative, true));
      return ok();
    }
    // For tar this is where devices, pipes and entries without a type are turned away; only zip
    // may leave the type out.
    if (type != AE_IFREG && !(zip && type == 0)) {
      return VelmoraError::message("portable runtime archive contains an unsupported entry type");
    }
    return write_file(relative, entry, zip);
  }
};

// A zip is read twice. The first pass only counts entries, so an archive with too many is refused
// before anything is written. The destination must already exist.
Status extract(const platform::LibArchive& api, std::string_view bytes, bool zip, const fs::path& destination,
               std::uint64_t write_limit) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return VelmoraError::io_last();
  // On success the caller owns the reader and must free it; on failure it is freed here. The
  // reader uses `bytes` in place, so the buffer must outlive it. Only zip, or tar with gzip, is
  // enabled, and other formats are not recognised.
  const auto open_reader = [&]() -> Result<archive*> {
    archive* reader = api.read_new();
    if (reader == nullptr) return VelmoraError::message("libarchive could not make a reader");
    if (zip) {
      api.read_support_format_zip(reader);
    } else {
      api.read_support_filter_gzip(reader);
      api.read_support_format_tar(reader);
    }
    if (api.read_open_memory(reader, bytes.data(), bytes.size()) != ARCHIVE_OK) {
      const char* text = api.error_string(reader);
      // The message is copied before the reader is freed, since the text belongs to the reader.
      std::string message = text != nullptr ? text : "archive could not be opened";
      api.read_free(reader);
      if (zip) return VelmoraError(ZipError{message});
      return VelmoraError(IoError::custom(IoKind::other, message));
    }
    return reader;
  };
  if (zip) {
    archive* counter = TRY(open_reader());
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    // A warning still yields a usable entry. Any other code ends the count without an error,
    // because the extraction pass meets the same spot and reports it there.
    while ((rc = api.read_next_header(counter, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      // Stops at the first entry over the limit instead of counting to the end. Exactly
      // `kPortableZipEntryLimit` entries are allowed, folders included.
      if (++entries > kPortableZipEntryLimit) break;
    }
    api.read_free(counter);
    if (entries > kPortableZipEntryLimit) {
      return VelmoraError::message(
          fmt::format("portable runtime zip contains more than {} entries", kPortableZipEntryLimit));
    }
  }
  // Reading only moves forward, so the counting reader cannot be used again and extraction starts
  // with a new one.
  archive* reader = TRY(open_reader());
  // Frees the reader on every way out, including the early returns hidden in TRY.
  struct Free {
    const platform::LibArchive& api;
    archive* reader;
    ~Free() { api.read_free(reader); }
  } free_reader{api, reader};
  Extraction extraction{api, reader, root.get(), destination, write_limit};
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = api.read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) return ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return extraction.archive_error(zip);
    TRY(extraction.entry(entry, zip));
  }
}

// Looks at the path itself without following a link, so a link to a directory gives false, as does
// a missing path.
bool is_own_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

// Resolves every link and needs the path to exist; a missing path is an error.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return staging_io_error(ec);
  return out;
}

}  // namespace

Result<fs::path> prepare_portable_runtime_staging(const fs::path& install_root, std::string_view artifact_id) {
  TRY(validate_portable_runtime_root(install_root));
  const std::string id = TRY(validate_portable_runtime_id(artifact_id));
  const fs::path staging_root = install_root / ".staging";
  std::error_code ec;
  // `exists` follows a link while `is_own_directory` does not, so a ".staging" that links to a
  // directory elsewhere is refused here.
  if (fs::exists(staging_root, ec)) {
    if (!is_own_directory(staging_root)) {
      return VelmoraError::message(fmt::format("portable runtime staging root `{}` must be a real app-owned directory",
                                               paths::display(staging_root)));
    }
  } else {
    fs::create_directories(staging_root, ec);
    if (ec) return staging_io_error(ec);
  }
  // Process id and time keep runs apart: id "jdk-21" in process 4242 gives a name such as
  // "jdk-21-4242-1700000000000".
  const fs::path staging = staging_root / fmt::format("{}-{}-{}", id, ::getpid(), unix_time_millis());
  fs::create_directories(staging, ec);
  if (ec) return staging_io_error(ec);
  return staging;
}

// The two limits measure different things: `byte_limit` applies to the packed archive and
// `write_limit` to the total unpacked from it.
Status extract_portable_runtime_archive_bytes(std::string_view archive_bytes, PortableRuntimeArchiveFormat format,
                                              const fs::path& destination, std::uint64_t byte_limit,
                                              std::uint64_t write_limit) {
  // A caller can lower the ceiling but not raise it.
  const std::uint64_t limit = std::min(byte_limit, kPortableRuntimeArchiveCeiling);
  if (archive_bytes.size() > limit) {
    return VelmoraError::message(fmt::format("portable runtime archive exceeds {} byte limit", limit));
  }
  const auto* api = TRY(platform::libarchive());
  return extract(*api, archive_bytes, format == PortableRuntimeArchiveFormat::zip, destination, write_limit);
}

Result<fs::path> resolve_staged_java_home(const fs::path& extract_dir, const PortableRuntimeArtifact& artifact) {
  // A path named by the artifact is final. If it holds no Java executable the call fails, with no
  // search for another home.
  if (artifact.java_home_relative_path) {
    const fs::path home = extract_dir / TRY(safe_relative_path(*artifact.java_home_relative_path));
    if (!java_executable(home)) {
      return VelmoraError::message(fmt::format("allowlisted java_home_relative_path `{}` does not contain bin/java",
                                               *artifact.java_home_relative_path));
    }
    return home;
  }
  // Covers archives that have no top folder; the search below tests only folders beneath
  // `extract_dir`.
  if (java_executable(extract_dir)) return extract_dir;
  std::vector<fs::path> homes;
  std::vector<std::pair<fs::path, int>> stack{{extract_dir, 0}};
  // A second home already makes the choice ambiguous, so the search ends there.
  while (!stack.empty() && homes.size() < 2) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    // Folders down to depth 4 are listed and their children tested, so a home may lie up to five
    // levels below `extract_dir`. In "jdk/Contents/Home" it is at level three.
    if (depth > 4) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be listed is passed over and does not fail the search.
    if (ec) continue;
    std::vector<fs::path> children;
    std::size_t listed = 0;
    for (; it != fs::directory_iterator() && listed < kMaxDirectoryChildren; it.increment(ec)) {
      if (ec) break;
      // Files count towards the bound as well, and children beyond it are not looked at.
      ++listed;
      // Linked folders are left out, which keeps the walk inside the extracted tree and free of
      // cycles.
      if (is_own_directory(it->path())) children.push_back(it->path());
    }
    // Directory listing has no fixed order; sorting makes each run walk the tree the same way.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      if (java_executable(child)) {
        homes.push_back(child);
        if (homes.size() == 2) break;
      }
      // A home that was just found is searched too, so a further home nested inside it counts as a
      // second one.
      stack.emplace_back(child, depth + 1);
    }
  }
  if (homes.empty()) return VelmoraError::message("portable runtime archive did not contain a usable Java home");
  if (homes.size() > 1) {
    return VelmoraError::message(
        "portable runtime archive contains multiple Java homes; allowlist must set java_home_relative_path");
  }
  return homes.front();
}

Result<RuntimeCandidate> activate_staged_portable_runtime(const fs::path& staged_home, const fs::path& install_root,
                                                          const PortableRuntimeArtifact& artifact) {
  return activate_staged_portable_runtime_with_hook(staged_home, install_root, artifact,
                                                    &active_portable_runtime_candidate);
}

// Up to the rename the install path is untouched, so a failure before it leaves nothing installed.
// After the rename, `verify` decides whether the runtime stays or is rolled back.
Result<RuntimeCandidate> activate_staged_portable_runtime_with_hook(const fs::path& staged_home,
                                                                    const fs::path& install_root,
                                                                    const PortableRuntimeArtifact& artifact,
                                                                    PortableActivationCheck verify) {
  TRY(validate_allowlisted_portable_runtime_artifact(artifact));
  TRY(validate_portable_runtime_root(install_root));
  const std::string id = TRY(validate_portable_runtime_id(artifact.id));
  const fs::path install_path = install_root / id;
  std::error_code ec;
  // A usable install is returned as it is, and the staged copy stays where it was. An unusable one
  // is an error and is not overwritten.
  if (fs::exists(install_path, ec)) {
    auto existing = TRY(active_portable_runtime_candidate(install_path, artifact));
    if (existing) return std::move(*existing);
    return VelmoraError::message(fmt::format("portable runtime install path `{}` already exists but is not usable",
                                             paths::display(install_path)));
  }
  // Both paths are resolved before they are compared, so a link inside the staged path cannot make
  // an outside directory look staged.
  const fs::path home = TRY(canonical_path(staged_home));
  const fs::path staging_root = TRY(canonical_path(install_root / ".staging"));
  if (!path_is_under(home, staging_root)) {
    return VelmoraError::message(fmt::format("staged runtime `{}` is outside app-owned staging root `{}`",
                                             paths::display(home), paths::display(staging_root)));
  }
  if (!java_executable(home)) {
    return VelmoraError::message(
        fmt::format("staged runtime `{}` does not contain a usable bin/java", paths::display(home)));
  }
  PortableRuntimeInstallMetadata metadata;
  metadata.schema_version = std::string(kPortableInstallSchema);
  metadata.artifact_id = artifact.id;
  metadata.name = artifact.name;
  metadata.kind = artifact.kind;
  metadata.version = artifact.version;
  // The inventory recognises an install only with its version recorded; an artifact that names
  // none gets the one its release file states.
  if (!metadata.version) metadata.version = read_java_version(home);
  metadata.sha256 = text::trim(artifact.sha256).empty() ? std::string() : TRY(normalize_sha256(artifact.sha256));
  if (artifact.sha512) metadata.sha512 = TRY(normalize_sha512(*artifact.sha512));
  // The inventory recognises an install only with its architecture recorded; an artifact that
  // names none was accepted for this machine.
  metadata.architecture = artifact.architecture ? *artifact.architecture : std::string(host_runtime_architecture());
  metadata.source = text::trim(artifact.source).empty() ? std::string("portable_toolchains") : artifact.source;
  metadata.installed_at_unix_ms = unix_time_millis();
  {
    const std::string bytes = to_json_text(metadata, true);
    const fs::path file = home / kPortableInstallMetadataFileName;
    // The file goes into the staged home, so the rename brings runtime and metadata into place
    // together. An archive file of the same name is overwritten.
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return VelmoraError::io_last();
    if (::write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return VelmoraError::io_last();
    }
  }
  fs::create_directories(install_path.parent_path(), ec);
  if (ec) return staging_io_error(ec);
  // A rename within one filesystem happens in a single step, and across filesystems it fails
  // instead of copying. Only the home moves; whatever surrounded it in staging is left behind.
  if (::rename(home.c_str(), install_path.c_str()) != 0) return VelmoraError::io_last();
  // The check has three outcomes: an error, an empty value for a runtime that is not usable, or
  // the candidate. The first two lead to the rollback.
  auto verified = verify(install_path, artifact);
  std::optional<VelmoraError> failure;
  if (!verified) {
    failure = verified.error();
  } else if (!*verified) {
    failure = VelmoraError::message(fmt::format("activated runtime `{}` is not usable", paths::display(install_path)));
  } else {
    return std::move(**verified);
  }
  // If the rollback fails too, both messages are joined, because the unusable runtime may still
  // occupy the install path.
  if (auto rolled = rollback_activated_portable_runtime(install_path, install_root); !rolled) {
    return VelmoraError::message(fmt::format("{}; failed to roll back activated portable runtime `{}`: {}",
                                             failure->text(), paths::display(install_path), rolled.error().text()));
  }
  return *failure;
}

// Deletes a whole tree, so the resolved path must first prove to be inside the resolved install
// root. A link that leads out of the root is refused.
Status rollback_activated_portable_runtime(const fs::path& install_path, const fs::path& install_root) {
  const fs::path root = TRY(canonical_path(install_root));
  const fs::path path = TRY(canonical_path(install_path));
  if (!path_is_under(path, root)) {
    return VelmoraError::message(fmt::format("refusing to roll back portable runtime path `{}` outside install root `{}`",
                                             paths::display(path), paths::display(root)));
  }
  if (!is_own_directory(path)) {
    return VelmoraError::message(fmt::format(
        "refusing to roll back portable runtime path `{}` because it is not a real directory", paths::display(path)));
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return staging_io_error(ec);
  if (fs::exists(path, ec)) {
    return VelmoraError::message(fmt::format("portable runtime rollback did not remove `{}`", paths::display(path)));
  }
  return ok();
}

// Applies the same containment rule to staging directories, but accepts one that is already gone.
Status remove_app_owned_staging_path_if_present(const fs::path& staging_path, const fs::path& install_root) {
  const auto resolve = [](const fs::path& path) -> Result<fs::path> {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (!ec) return out;
    // A missing path is kept as written and does not fail here; the containment check below still
    // applies to it.
    if (ec == std::errc::no_such_file_or_directory) return path;
    return staging_io_error(ec);
  };
  const fs::path staging_root = TRY(resolve(install_root / ".staging"));
  const fs::path path = TRY(resolve(staging_path));
  if (!path_is_under(path, staging_root)) {
    return VelmoraError::message(fmt::format("refusing to remove portable staging path `{}` outside app-owned staging root `{}`",
                                             paths::display(path), paths::display(staging_root)));
  }
  std::error_code ec;
  // Asks about the entry itself, so a dangling link is found too, and `remove_all` then deletes
  // the link and not a target. If nothing is there, the call succeeds.
  if (fs::exists(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
    if (ec) return staging_io_error(ec);
  }
  return ok();
}

}  // namespace velmora::ide_runtime
