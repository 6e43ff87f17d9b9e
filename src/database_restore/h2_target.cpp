// H2 target resolution, the supported-H2 checks and their re-validation.

#include "database_restore/h2_target.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "text/text.hpp"

namespace velmora::database_restore {

namespace {

namespace fs = std::filesystem;

// Matched byte for byte at the start of the URL, so an H2 URL of another form, such as an
// in-memory one, is refused by locate_h2_target before a path is looked at.
constexpr std::string_view kH2FilePrefix = "jdbc:h2:file:";
constexpr std::string_view kMvSuffix = ".mv.db";
constexpr std::string_view kH2Suffix = ".h2.db";

// The suffix takes the place of the storage suffix in the database file name: beside "app.mv.db"
// the lock entry stands for "app.lock.db".
struct Sidecar {
  std::string_view suffix;
  std::string_view message;
};
constexpr std::string_view kSidecarState = "H2 restore is blocked by unsupported sidecar state";
// Checked in this order and the first hit decides the message, so an active lock is reported ahead
// of the other leftovers when several exist.
constexpr std::array<Sidecar, 6> kSidecars = {{
    {".lock.db", "H2 restore is blocked by an active lock file"},
    {".temp.db", kSidecarState},
    {".data.db", kSidecarState},
    {".index.db", kSidecarState},
    {".lobs.db", kSidecarState},
    {".page.db", kSidecarState},
}};

VelmoraError message(std::string text) { return VelmoraError::message(std::move(text)); }

// Resolves every symbolic link through the file system, so the path has to exist. The error_code
// overload turns a failure into an Io error instead of an exception.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto result = fs::canonical(path, ec);
  if (ec) return IoError::from_errno(ec.value());
  return result;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  auto parent = paths::parent(path.native());
  if (!parent) return std::nullopt;
  return fs::path(*parent);
}

// The file name as UTF-8 text; nothing when there is none or it is not UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  auto name = paths::file_name(path.native());
  if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

// The entries of the directory, read as UTF-8, that start with `prefix`, sorted.
Result<std::vector<std::string>> entries_with_prefix(const fs::path& directory, std::string_view prefix) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return IoError::last();
  // Closes the stream on each way out of the loop. In the error return the IoError is built before
  // this destructor runs, so closedir cannot overwrite the errno it reports.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without clearing it before each call, an old value would make a complete listing look
    // failed.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      // readdir gives no order; sorting keeps the list, and the error text built from it, the same
      // from run to run.
      std::sort(names.begin(), names.end());
      return names;
    }
    std::string_view name = entry->d_name;
    // The name is copied because the buffer behind `entry` may be reused by the next readdir.
    if (text::is_valid_utf8(name) && name.starts_with(prefix)) names.emplace_back(name);
  }
}

}  // namespace

// Works on the text alone and touches no file: "/srv/app/./db/../x.mv.db" becomes
// "/srv/app/x.mv.db". After a symbolic link the kernel could read ".." differently, which is why
// resolve_configured_h2_target_path goes on with the normalised path and compares it with the
// canonical one.
Result<fs::path> normalize_h2_path(const fs::path& path) {
  if (!paths::is_absolute(path.native())) {
    return message("H2 target path must resolve to an absolute project path");
  }
  std::vector<std::string_view> names;
  for (const auto& component : paths::components(path.native())) {
    switch (component.kind) {
      case paths::ComponentKind::root:
      case paths::ComponentKind::current:
        break;
      case paths::ComponentKind::normal:
        names.push_back(component.bytes);
        break;
      case paths::ComponentKind::parent:
        // The kernel would let ".." at "/" stay there; here such a path is refused, so "/../x" is
        // an error and not "/x".
        if (names.empty()) return message("configured H2 target escapes the selected project");
        names.pop_back();
        break;
    }
  }
  fs::path result = "/";
  for (auto name : names) result /= name;
  return result;
}

Status require_h2_path_inside_project(const fs::path& path, const fs::path& root, std::string_view label) {
  auto below = paths::strip_prefix(path.native(), root.native());
  // An empty remainder means the path is the root itself, which cannot be a database file and is
  // refused like an outside path.
  if (!below || below->empty()) return message(fmt::format("{} is outside the selected project", label));
  return ok();
}

// Walks downwards from `root`: for root "/p" and parent "/p/a/b" it looks at "/p/a" and then
// "/p/a/b". The root itself is not examined, and a parent equal to the root passes with nothing to
// check.
Status require_real_h2_ancestors(const fs::path& parent, const fs::path& root) {
  auto below = paths::strip_prefix(parent.native(), root.native());
  if (!below) return message("H2 target parent is outside the selected project");
  fs::path walked = root;
  for (const auto& component : *below) {
    // A ".." here would lead the walk back up and out of the checked chain, so callers have to
    // normalise first.
    if (component.kind != paths::ComponentKind::normal) return message("H2 target parent path is not normalized");
    walked /= component.bytes;
    // lstat describes a link itself, so a link to a directory fails the S_ISDIR test below; stat
    // would have let it through.
    auto st = TRY(platform::lstat_path(walked));
    if (!S_ISDIR(st.st_mode)) return message("H2 target path contains a symlinked or non-directory ancestor");
  }
  return ok();
}

// Containment and the ancestors are settled first, then the last component decides between two
// cases: a plain file, or one link whose destination goes through the same checks again. Both end
// by comparing the lexical result with the canonical path, so the path returned is the one the
// file system really leads to.
Result<ResolvedH2TargetPath> resolve_configured_h2_target_path(const fs::path& configured, const fs::path& root) {
  auto normalized = TRY(normalize_h2_path(configured));
  TRY(require_h2_path_inside_project(normalized, root, "configured H2 target"));
  auto parent = parent_of(normalized);
  if (!parent) return message("configured H2 target parent is invalid");
  TRY(require_real_h2_ancestors(*parent, root));
  auto st = TRY(platform::lstat_path(normalized));

  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto link_text = fs::read_symlink(normalized, ec);
    if (ec) return IoError::from_errno(ec.value());
    if (link_text.is_absolute()) return message("configured H2 target symlink must be relative");
    // A relative link counts from the directory that holds it: "/p/db/live.mv.db" with the text
    // "../data/a.mv.db" gives "/p/data/a.mv.db". Its text may contain "..", so the result has to
    // be confined and its ancestors checked anew.
    auto destination = TRY(normalize_h2_path(*parent / link_text));
    TRY(require_h2_path_inside_project(destination, root, "H2 target"));
    auto destination_parent = parent_of(destination);
    if (!destination_parent) return message("H2 target parent is invalid");
    TRY(require_real_h2_ancestors(*destination_parent, root));
    // lstat again, so a destination that is itself a link is not a regular file and is refused;
    // chains of links end here.
    auto destination_st = TRY(platform::lstat_path(destination));
    if (!S_ISREG(destination_st.st_mode)) {
      return message("configured H2 target symlink must point directly to a regular file");
    }
    // Lets the file system follow the link and compares the answer with the lexical one. They
    // differ when, for instance, the link text steps through a linked directory and back out with
    // "..", which normalisation simply cancels.
    auto resolved = TRY(canonical_path(normalized));
    if (resolved != destination) return message("configured H2 target symlink resolution is ambiguous");
    // Taken from the lstat of the link, not of the database file, so that a later check can tell
    // when the link was replaced.
    auto identity = TRY(FileIdentity::from_metadata(st));
    return ResolvedH2TargetPath{destination, H2ConfiguredTargetAlias{normalized, link_text, identity}};
  }

  if (!S_ISREG(st.st_mode)) return message("H2 target must be a regular file or one final relative symlink");
  // The ancestor walk starts below `root`, so a symbolic link within the root's own path shows up
  // here, as a canonical path that differs.
  auto resolved = TRY(canonical_path(normalized));
  if (resolved != normalized) return message("H2 target path contains an unsupported symlink");
  return ResolvedH2TargetPath{normalized, std::nullopt};
}

bool h2_target_entry_exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// For "/p/db/app.mv.db" the base is "app" and the loop probes "/p/db/app.lock.db" and its
// siblings. resolve_h2_target_entry passes the resolved path, so for an alias the search is beside
// the real file, not beside the link. The suffix test also refuses a link whose destination is in
// the other storage format.
Status reject_h2_sidecars(const fs::path& path, std::string_view storage_suffix) {
  auto name = utf8_file_name(path);
  if (!name) return message("H2 target name is invalid");
  if (!name->ends_with(storage_suffix)) return message("H2 target format is invalid");
  auto base = std::string_view(*name).substr(0, name->size() - storage_suffix.size());
  auto parent = parent_of(path);
  if (!parent) return message("H2 target parent is invalid");
  for (const auto& sidecar : kSidecars) {
    if (h2_target_entry_exists(*parent / (std::string(base) + std::string(sidecar.suffix)))) {
      return message(std::string(sidecar.message));
    }
  }
  return ok();
}

// "app.mv.db" gives ".app.mv.db.vl-h2-". The full file name is part of the prefix, so leftovers of
// a neighbouring database in the same directory are not mistaken for this one's.
Result<std::string> h2_restore_artifact_prefix(const fs::path& path) {
  auto name = utf8_file_name(path);
  if (!name) return message("H2 target name is invalid");
  return "." + *name + ".vl-h2-";
}

Result<std::vector<std::string>> h2_restore_artifacts(const fs::path& target_path) {
  auto prefix = TRY(h2_restore_artifact_prefix(target_path));
  auto parent = parent_of(target_path);
  if (!parent) return message("H2 target parent is invalid");
  return entries_with_prefix(*parent, prefix);
}

// Finds the file name and format first and then leaves the path checks to
// resolve_configured_h2_target_path. It does not look for sidecars, hard links or restore
// leftovers, so it still succeeds when an earlier restore left files behind; the leftover handling
// in build_restore_plan depends on that.
Result<LocatedH2Target> locate_h2_target(const fs::path& project_root, const fs::path& confinement_root,
                                         const backup::DatabaseConnection& connection) {
  if (!connection.jdbc_url.starts_with(kH2FilePrefix)) {
    return message("database restore supports only file-backed H2 targets");
  }
  if (!connection.h2_database) return message("H2 restore target is incomplete");
  fs::path configured(*connection.h2_database);
  // A relative setting is placed below the configuration module, an absolute one is used as it
  // stands; both are confined to `confinement_root` further down.
  fs::path base = configured.is_absolute() ? configured : project_root / "modules" / "configuration" / configured;

  fs::path candidate;
  std::string suffix;
  auto name = utf8_file_name(base);
  // A name that already carries a storage suffix is not probed; if that file is missing, the error
  // comes from the lstat during resolution.
  if (name && name->ends_with(kMvSuffix)) {
    candidate = base;
    suffix = kMvSuffix;
  } else if (name && name->ends_with(kH2Suffix)) {
    candidate = base;
    suffix = kH2Suffix;
  } else {
    // The suffix is appended to the whole text and replaces nothing, so "app.v1" becomes
    // "app.v1.mv.db".
    fs::path mv = base.native() + std::string(kMvSuffix);
    fs::path h2 = base.native() + std::string(kH2Suffix);
    bool has_mv = h2_target_entry_exists(mv);
    bool has_h2 = h2_target_entry_exists(h2);
    // With both formats present nothing tells which one is in use, and picking one could restore
    // over the wrong file.
    if (has_mv && has_h2) return message("configured H2 database format is ambiguous");
    if (!has_mv && !has_h2) return message("configured H2 database file was not found");
    candidate = has_mv ? mv : h2;
    suffix = has_mv ? kMvSuffix : kH2Suffix;
  }

  auto resolved = TRY(resolve_configured_h2_target_path(candidate, confinement_root));
  return LocatedH2Target{std::move(resolved), std::move(suffix)};
}

// The strict form of locate_h2_target: it adds the conditions under which the file may be handled,
// and reads metadata without content. Leftovers have to be cleared before this call, because a
// single one makes it fail.
Result<H2TargetEntry> resolve_h2_target_entry(const fs::path& project_root, const fs::path& confinement_root,
                                              const backup::DatabaseConnection& connection) {
  auto [resolved, suffix] = TRY(locate_h2_target(project_root, confinement_root, connection));
  auto st = TRY(platform::lstat_path(resolved.path));
  // With a second hard link the same file could be reached under a name that none of these checks
  // has seen.
  if (st.st_nlink != 1) return message("H2 restore target has unsupported pre-existing hard links");
  auto parent = parent_of(resolved.path);
  if (!parent) return message("H2 target parent is invalid");
  if (const auto artifacts = TRY(h2_restore_artifacts(resolved.path)); !artifacts.empty()) {
    std::string list;
    for (const auto& name : artifacts) {
      // Directory and file names may hold bytes that are not UTF-8, so they are converted lossily
      // for the message; the result is for display and not for opening a file.
      list += fmt::format("{}`{}`", list.empty() ? "" : ", ", text::lossy_utf8((*parent / name).native()));
    }
    return message(fmt::format(
        "H2 restore has unresolved operation-owned artifacts: {}; restore-database resolves what it can prove on its "
        "next run, or move them out of `{}`",
        list, text::lossy_utf8(parent->native())));
  }
  TRY(reject_h2_sidecars(resolved.path, suffix));
  // Recorded after the other conditions hold; hashing and the later revalidations are measured
  // against this identity.
  auto identity = TRY(file_identity(resolved.path));
  return H2TargetEntry{resolved.path, std::move(resolved.alias), std::move(suffix), identity};
}

// The identity from the entry goes into the hashing, which ties the digest to the file that was
// checked.
Result<H2RestoreTarget> resolve_h2_target(const fs::path& project_root, const fs::path& confinement_root,
                                          const backup::DatabaseConnection& connection) {
  auto entry = TRY(resolve_h2_target_entry(project_root, confinement_root, connection));
  auto sha256 = TRY(hash_regular_file_stably(entry.path, entry.identity, false, 0));
  return H2RestoreTarget{std::move(entry.path), std::move(sha256), std::move(entry.alias),
                         std::move(entry.storage_suffix), entry.identity};
}

// A database written in place still matches, while another file put under the same path has a
// different inode and does not.
bool h2_target_entry_location_matches(const H2RestoreTarget& target, const H2TargetEntry& entry) {
  return target.path == entry.path && target.storage_suffix == entry.storage_suffix && target.alias == entry.alias &&
         target.identity.device == entry.identity.device && target.identity.inode == entry.identity.inode &&
         target.identity.mode == entry.identity.mode;
}

namespace {

// The canonical root and the environment's database target, when it is an H2 one without a
// configured password: what every supported-H2 check starts from.
struct SupportedH2Configuration {
  fs::path root;
  backup::DatabaseTarget target;
};

// The root is made canonical first and the configuration is then read through it, so root and
// target belong together. A password that is absent and one that is present but empty are both
// accepted.
Result<SupportedH2Configuration> supported_h2_configuration(const fs::path& project_root,
                                                            std::string_view environment) {
  auto root = TRY(canonical_restore_project_root(project_root));
  auto target = TRY(backup::resolve_database_target(project::ZedorizidProject(root), environment));
  if (!target.backend.is_h2()) {
    return message(fmt::format("environment `{}` does not select an H2 database", environment));
  }
  if (target.connection.password && !target.connection.password->empty()) {
    return message("H2 cleanup requires an empty configured password");
  }
  return SupportedH2Configuration{std::move(root), std::move(target)};
}

// The revalidations turn whatever went wrong underneath into this one message; `label` finishes
// the sentence with the moment of the check.
VelmoraError target_changed(std::string_view label) {
  return message(fmt::format("H2 database target changed {}", label));
}

}  // namespace

Status validate_supported_h2_cleanup_configuration(const fs::path& project_root, std::string_view environment) {
  auto configuration = TRY(supported_h2_configuration(project_root, environment));
  // The same root serves as the base for relative paths and as the confinement. The entry is
  // dropped; success is the whole answer.
  TRY(resolve_h2_target_entry(configuration.root, configuration.root, configuration.target.connection));
  return ok();
}

Result<SupportedH2Database> inspect_supported_h2_database(const fs::path& project_root, std::string_view environment) {
  auto configuration = TRY(supported_h2_configuration(project_root, environment));
  auto& connection = configuration.target.connection;
  auto target = TRY(resolve_h2_target(configuration.root, configuration.root, connection));
  // Moving the root out is fine at this point: `connection` refers to the other member, and the
  // target has already been resolved.
  return SupportedH2Database{std::move(configuration.root), std::string(environment), connection.jdbc_url,
                             connection.user.value_or(""), std::move(target)};
}

Status revalidate_supported_h2_database(const SupportedH2Database& expected, std::string_view label) {
  auto fresh = inspect_supported_h2_database(expected.project_root, expected.environment);
  // The defaulted comparison covers the digest too. The stored root is canonical, so a root since
  // replaced by a link resolves to another path and counts as a change.
  if (!fresh || *fresh != expected) return target_changed(label);
  return ok();
}

// Settings are compared before the file, and the full identity before the location. The identity
// comparison already covers device, inode and mode; the location test adds path, suffix and alias.
Status revalidate_supported_h2_database_metadata(const SupportedH2Database& expected, std::string_view label) {
  auto configuration = supported_h2_configuration(expected.project_root, expected.environment);
  if (!configuration || configuration->root != expected.project_root) return target_changed(label);
  const auto& connection = configuration->target.connection;
  if (connection.jdbc_url != expected.jdbc_url || connection.user.value_or("") != expected.user) {
    return target_changed(label);
  }
  auto entry = resolve_h2_target_entry(configuration->root, configuration->root, connection);
  if (!entry || entry->identity != expected.target.identity ||
      !h2_target_entry_location_matches(expected.target, *entry)) {
    return target_changed(label);
  }
  return ok();
}

// The caller's own write changes the recorded identity, so comparing it whole would report a
// change that was intended. A file replaced under the same path is still noticed by its inode.
Status revalidate_supported_h2_database_after_write(const SupportedH2Database& expected, std::string_view label) {
  auto configuration = supported_h2_configuration(expected.project_root, expected.environment);
  if (!configuration) return target_changed(label);
  const auto& connection = configuration->target.connection;
  if (connection.jdbc_url != expected.jdbc_url || connection.user.value_or("") != expected.user) {
    return target_changed(label);
  }
  auto entry = resolve_h2_target_entry(configuration->root, configuration->root, connection);
  if (!entry || !h2_target_entry_location_matches(expected.target, *entry)) return target_changed(label);
  return ok();
}

Status revalidate_configured_h2_target_alias(const fs::path& project_root, const H2RestoreTarget& target,
                                             std::string_view label) {
  if (!target.alias) return ok();
  auto resolved = resolve_configured_h2_target_path(target.alias->configured_path, project_root);
  // Equal aliases include the link's own identity, so a link made anew with the same text counts
  // as changed once its identity differs.
  if (!resolved || resolved->path != target.path || resolved->alias != target.alias) {
    return message(fmt::format("configured H2 target alias changed {}", label));
  }
  return ok();
}

// The path comparison alone would miss one file reached by two spellings, which device and inode
// reveal. The format is judged by the name's suffix; the content is not opened.
Status validate_h2_source(const RestoreSource& source, const H2RestoreTarget& target) {
  if (source.path == target.path ||
      (source.identity.device == target.identity.device && source.identity.inode == target.identity.inode)) {
    return message("H2 restore source and target must be different files");
  }
  auto name = utf8_file_name(source.path);
  if (!name || !name->ends_with(target.storage_suffix)) {
    return message("H2 restore source format does not match the configured target");
  }
  return ok();
}

// Links among the parent directories are allowed, since containment is tested on the canonical
// path; the last component must not be one. `root` has to be canonical itself or the prefix will
// not match.
Result<fs::path> canonical_regular_file_inside(const fs::path& path, const fs::path& root, std::string_view label) {
  auto st = TRY(platform::lstat_path(path));
  if (!S_ISREG(st.st_mode)) return message(fmt::format("{} must be a regular non-symlink file", label));
  auto canonical = TRY(canonical_path(path));
  if (!paths::strip_prefix(canonical.native(), root.native())) {
    return message(fmt::format("{} is outside the selected project", label));
  }
  return canonical;
}

// O_NOFOLLOW guards just the last component of a path, so each directory is opened on its own,
// relative to the descriptor before it. Once a directory is open, renaming it or putting a link in
// its place no longer affects the walk. The path "/" yields the root directory.
Result<platform::UniqueFd> open_h2_parent_nofollow(const fs::path& path) {
  auto refused = [] { return message("H2 target parent must be a normalized absolute path"); };
  if (!paths::is_absolute(path.native())) return refused();
  // Split by hand: the lexical components drop an interior ".", which must be refused here.
  std::vector<std::string> names;
  std::string_view rest = path.native();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty pieces come from the leading slash and from doubled or trailing ones, so "/srv//db/"
    // yields "srv" and "db".
    if (name.empty()) continue;
    if (name == "." || name == "..") return refused();
    names.emplace_back(name);
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  platform::UniqueFd current(::open("/", kFlags));
  if (!current) return IoError::last();
  for (const auto& name : names) {
    // c_str() would end at an embedded NUL and open a directory with a shorter name than the one
    // given.
    if (name.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
    platform::UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next) return IoError::last();
    // The old descriptor has to stay open until openat has returned, since the next name is looked
    // up relative to it.
    current = std::move(next);
  }
  return current;
}

}  // namespace velmora::database_restore
