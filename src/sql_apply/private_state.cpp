/*
 * Keeps pending plans on disk as directories named by their digest, private to the current user. A
 * plan directory is opened below a held parent descriptor, and facts read by name are compared
 * with facts read from the open descriptor to notice a swap. write_pending_plan stores the
 * snapshots first and the manifest last, read_pending_plan loads that manifest, and
 * consume_pending_plan renames it so that it serves one run. Pruning and PendingPlanCleanup both
 * delete through remove_owned_plan_directory, which stops at anything it does not recognise.
 * Changes are flushed with fsync before success is reported.
 */
#include "sql_apply/private_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "paths/paths.hpp"
#include "platform/dir_stream.hpp"
#include "platform/write_all.hpp"
#include "process/child_fd.hpp"
#include "text/text.hpp"

namespace velmora::sql_apply {

namespace fs = std::filesystem;

namespace {

VelmoraError private_message(std::string text) { return VelmoraError::message(std::move(text)); }

// Does not follow a symbolic link: the link itself is reported, so the callers' tests for a
// regular file or directory fail on it.
Result<struct stat> fstat_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
  return st;
}

Result<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// Gives nullopt without a usable parent and an empty name when the path has no last component, so
// that open_plan_parent can report the two cases with different messages.
std::optional<std::pair<fs::path, std::string>> parent_and_name(const fs::path& path) {
  auto parent = paths::parent(path.native());
  auto name = paths::file_name(path.native());
  if (!parent || parent->empty()) return std::nullopt;
  if (!name) return std::pair<fs::path, std::string>{fs::path(*parent), std::string()};
  return std::pair<fs::path, std::string>{fs::path(*parent), std::string(*name)};
}

// Names that may sit in a plan directory: "NNNN.sql", the two manifests, the two snapshot kinds.
bool is_script_snapshot_name(std::string_view name) noexcept {
  // Eight characters are four digits plus ".sql": "0012.sql" passes, "12.sql" does not. This has
  // to agree with snapshot_file_name, or cleanup would refuse the program's own snapshots.
  if (name.size() != 8 || !name.ends_with(".sql")) return false;
  return std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_snapshot_name(std::string_view name, std::string_view prefix) noexcept {
  // Both prefixes in use have 8 characters, so 8 + 32 hex digits + 9 for ".snapshot" make 49. A
  // prefix of another length would need another total.
  if (name.size() != 49 || !name.starts_with(prefix) || !name.ends_with(".snapshot")) return false;
  const std::string_view hex = name.substr(prefix.size(), 32);
  return std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<std::vector<std::string>> read_names(int dirfd) {
  // A fresh stream over a duplicate, so the caller's descriptor keeps its own position.
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return IoError::last();
  const platform::DirStream stream(::fdopendir(copy));
  // fdopendir takes the descriptor over only when it succeeds; after a failure it still belongs to
  // this function and has to be closed here.
  if (!stream) {
    ::close(copy);
    return IoError::last();
  }
  DIR* dir = stream.get();
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call. Otherwise an old value would turn a normal end into a failure.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Leaves out the timestamps, so it answers whether this is the same object with the same owner,
// mode, links and size, not whether its contents were rewritten. Use UnixFileStabilityIdentity
// where that matters.
bool same_private_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_nlink == b.st_nlink && a.st_size == b.st_size;
}

}  // namespace

// The initialisers are positional and must keep the order of the struct's fields. The change time
// is included beside the modification time because the kernel updates it on writes and mode
// changes, and a program cannot set it back the way it can the modification time.
UnixFileStabilityIdentity UnixFileStabilityIdentity::from(const struct stat& st) noexcept {
  return {static_cast<std::int64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_nlink),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec),
          static_cast<std::int64_t>(st.st_ctim.tv_sec),
          static_cast<std::int64_t>(st.st_ctim.tv_nsec),
          static_cast<std::uint32_t>(st.st_mode),
          static_cast<std::uint32_t>(st.st_uid),
          0};
}

// Wall-clock time, because the value is stored and compared by later processes. A clock set before
// 1970 gives 0 and not a huge unsigned number; pruning then treats plans with a later expiry as
// still valid.
std::uint64_t unix_time_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// The first source that is set wins: the argument, the program's own variable, HOME, USERPROFILE,
// then the temporary directory. A variable that is set but empty still wins over the later ones.
// The chosen root is created if needed.
Result<fs::path> sql_apply_state_root(const std::optional<fs::path>& override_path) {
  fs::path root;
  if (override_path) {
    root = *override_path;
  } else if (const char* variable = std::getenv("VELMORA_SQL_APPLY_STATE_DIR")) {
    root = variable;
  } else if (const char* home = std::getenv("HOME")) {
    root = fs::path(home) / "Library" / "Application Support" / "Velmora" / "sql-apply";
  } else if (const char* profile = std::getenv("USERPROFILE")) {
    root = fs::path(profile) / ".velmora" / "sql-apply";
  } else {
    // The error code needs no look: on failure the temporary path is empty, the root becomes
    // relative and the check for an absolute path refuses it.
    std::error_code ec;
    root = fs::temp_directory_path(ec) / "Velmora" / "sql-apply";
  }
  if (!paths::is_absolute(root.native())) return private_message("SQL apply state directory must be absolute");
  TRY(ensure_private_directory(root));
  return root;
}

// Creates the directory if it is missing, then judges what is there, whoever made it. A link or a
// directory of another user is refused, while wrong permissions on an own directory are repaired.
// Missing parents are created too, but only the last component is restricted to 0700.
Status ensure_private_directory(const fs::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return private_message(fmt::format("SQL apply private state `{}` is not a regular directory", shown));
    }
  } else {
    if (errno != ENOENT) return IoError::last();
    auto parent = paths::parent(path.native());
    if (!parent || parent->empty()) return private_message("SQL apply private state requires a parent directory");
    struct stat parent_st {};
    // Uses stat and not lstat, so a parent reached through a symbolic link is accepted; only the
    // private directory itself must not be a link.
    if (::stat(parent->c_str(), &parent_st) != 0) {
      std::error_code ec;
      fs::create_directories(*parent, ec);
      if (ec) return IoError::from_errno(ec.value());
    }
    // EEXIST is let through because another process may have created the directory since the lstat
    // above. The checks below run on the result in either case, and they also narrow the 0777
    // given here.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return IoError::last();
  }
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  if (!S_ISDIR(st.st_mode)) {
    return private_message(fmt::format("SQL apply private state `{}` is not a regular directory", shown));
  }
  if (st.st_uid != ::geteuid()) {
    return private_message(fmt::format("SQL apply private state `{}` is not owned by the current user", shown));
  }
  // The mask 07777 includes the set-id and sticky bits, so a directory with mode 02700, having
  // inherited set-group-id from its parent, is also brought to 0700. The mode is read again
  // afterwards, since a file system may accept chmod without applying it.
  if ((st.st_mode & 07777) != 0700) {
    if (::chmod(path.c_str(), 0700) != 0) return IoError::last();
    if (::lstat(path.c_str(), &st) != 0) return IoError::last();
    if ((st.st_mode & 07777) != 0700) {
      return private_message(fmt::format("SQL apply private state `{}` could not be restricted to mode 0700", shown));
    }
  }
  return ok();
}

// The digest is checked before it becomes a path component; 64 hex digits leave no room for a
// slash or "..". The state root and "pending-plans" are created here, but the plan directory
// itself is not.
Result<fs::path> pending_plan_directory(const std::optional<fs::path>& override_path, std::string_view digest) {
  TRY(validate_approval_digest(digest));
  const fs::path root = TRY(sql_apply_state_root(override_path));
  const fs::path pending = root / "pending-plans";
  TRY(ensure_private_directory(pending));
  return pending / std::string(digest);
}

Status sync_descriptor(int fd) {
  if (::fsync(fd) != 0) return IoError::last();
  return ok();
}

Status sync_directory(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return IoError::last();
  return sync_descriptor(fd.get());
}

// Compares the whole mode word, so type and permissions are tested at once: 040700 passes, 040755
// and a regular file do not. Nothing is repaired here, in contrast to ensure_private_directory.
Status validate_private_directory_metadata(std::uint32_t mode, std::uint32_t owner) {
  if (mode != (S_IFDIR | 0700) || owner != ::geteuid()) {
    return private_message("SQL apply private directory owner, type, or permissions are unsafe");
  }
  return ok();
}

// The directory is examined by name, opened without following a link and examined again through
// the descriptor; different device, inode or link counts mean that it changed in between. On file
// systems that count subdirectories as links, a plan directory created or removed between the two
// looks also ends in this refusal.
Result<platform::UniqueFd> open_private_directory_path(const fs::path& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return IoError::last();
  TRY(validate_private_directory_metadata(before.st_mode, before.st_uid));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto after = TRY(fstat_of(fd.get()));
  TRY(validate_private_directory_metadata(after.st_mode, after.st_uid));
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_nlink != before.st_nlink) {
    return private_message("SQL apply private directory changed while it was opened");
  }
  return fd;
}

// Takes ownership of the parent descriptor and keeps it in the result, because removal later needs
// it to find and unlink the directory by name. The name must be a single component, so the lookup
// cannot pass through another directory.
Result<OpenedSqlApplyPlanDirectory> open_private_plan_directory_at(platform::UniqueFd parent, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return private_message("SQL apply plan directory name is invalid");
  }
  const std::string entry(name);
  auto before = TRY(fstat_at(parent.get(), entry));
  if (!S_ISDIR(before.st_mode)) return private_message("SQL apply plan entry is not a directory");
  platform::UniqueFd fd(::openat(parent.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto after = TRY(fstat_of(fd.get()));
  TRY(validate_private_directory_metadata(after.st_mode, after.st_uid));
  // Links the entry seen by name to the directory now open. The identity saved below comes from
  // the descriptor, and remove_owned_plan_directory checks its device and inode.
  if (!same_private_object(before, after)) return private_message("SQL apply plan directory changed while it was opened");
  return OpenedSqlApplyPlanDirectory{entry, UnixFileStabilityIdentity::from(after), std::move(parent), std::move(fd)};
}

namespace {

Result<std::pair<platform::UniqueFd, std::string>> open_plan_parent(const fs::path& path) {
  auto split = parent_and_name(path);
  if (!split) return private_message("SQL apply plan directory requires a parent");
  if (split->second.empty()) return private_message("SQL apply plan directory name is missing");
  auto parent = TRY(open_private_directory_path(split->first));
  return std::pair<platform::UniqueFd, std::string>{std::move(parent), std::move(split->second)};
}

}  // namespace

Result<OpenedSqlApplyPlanDirectory> open_private_plan_directory(const fs::path& path) {
  auto [parent, name] = TRY(open_plan_parent(path));
  return open_private_plan_directory_at(std::move(parent), name);
}

// An existing entry of any type is refused and not reused, since the digest should belong to one
// plan. If the entry appears after the check, mkdirat fails with EEXIST, so two creators cannot
// both succeed. The reopening then verifies the mode, which the umask may have narrowed.
Result<OpenedSqlApplyPlanDirectory> create_opened_private_plan_directory(const fs::path& path) {
  auto [parent, name] = TRY(open_plan_parent(path));
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return private_message("an SQL apply plan with the same approval digest already exists");
  }
  if (errno != ENOENT) return IoError::last();
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return IoError::last();
  // Flushes the parent so that the new directory entry is on disk before any snapshot is written
  // into it.
  TRY(sync_descriptor(parent.get()));
  return open_private_plan_directory_at(std::move(parent), name);
}

// readlink adds no terminator and cuts a long target without an error, so a completely filled
// buffer is reported as too long: 1023 bytes pass, 1024 do not.
Result<std::string> macos_descriptor_path(int fd) {
  char buffer[1024];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return IoError::last();
  if (static_cast<std::size_t>(n) >= sizeof buffer) return IoError::from_errno(ENAMETOOLONG);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// O_EXCL makes the call fail if the name exists, so a file already present is not overwritten. The
// mode is checked after creation because the umask applies to 0600: a umask of 0277 would leave
// 0400, which is refused. Success means that the bytes were flushed.
Status write_private_file_at(int directory_fd, std::string_view name, std::string_view bytes) {
  const std::string entry(name);
  platform::UniqueFd fd(
      ::openat(directory_fd, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return IoError::last();
  TRY(platform::write_all(fd.get(), bytes));
  TRY(sync_descriptor(fd.get()));
  auto st = TRY(fstat_of(fd.get()));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    return private_message("SQL apply private snapshot permissions are unsafe");
  }
  return ok();
}

// Returns the content only if one unchanged file was read from start to end: a regular file with a
// single link, mode 0600, owned by the current user and no larger than max_bytes. Facts are taken
// by name, after opening and after reading, and any difference is an error.
Result<std::string> read_private_file_at(int directory_fd, std::string_view name, std::uint64_t max_bytes) {
  const std::string entry(name);
  auto named = TRY(fstat_at(directory_fd, entry));
  if (!S_ISREG(named.st_mode) || named.st_size < 0) return private_message("SQL apply private snapshot is missing or unsafe");
  platform::UniqueFd fd(::openat(directory_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto opened = TRY(fstat_of(fd.get()));
  if (opened.st_nlink != named.st_nlink || opened.st_mode != named.st_mode || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino || opened.st_uid != named.st_uid || opened.st_nlink != 1 ||
      opened.st_size != named.st_size || static_cast<std::uint64_t>(opened.st_size) > max_bytes ||
      opened.st_uid != ::geteuid() || (opened.st_mode & 07777) != 0600) {
    return private_message("SQL apply private snapshot owner, permissions, or identity changed");
  }
  auto changed = [] { return private_message("SQL apply private snapshot changed while it was read"); };
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size));
  char buffer[64 * 1024];
  while (bytes.size() <= max_bytes) {
    // Asks for at most one byte beyond the limit. With max_bytes at 100 and 100 bytes read, want
    // is 1; if a byte arrives, the size is 101 and the file is refused, so a growing file cannot
    // fill memory.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - bytes.size()));
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return changed();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > max_bytes || bytes.size() != static_cast<std::size_t>(opened.st_size)) return changed();
  auto after = fstat_of(fd.get());
  // Compares the timestamps as well, so a rewrite in place that keeps the size is noticed too.
  if (!after || UnixFileStabilityIdentity::from(*after) != UnixFileStabilityIdentity::from(opened)) return changed();
  return bytes;
}

// Only ENOENT counts as absent. Any other error gives true, so the caller goes on to read the file
// and meets the actual failure there.
bool private_file_exists_at(int directory_fd, std::string_view name) noexcept {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(directory_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno != ENOENT;
}

// The manifest goes last, so a directory holding one also has its complete set of snapshots. An
// interrupted write leaves a directory without a manifest, which pruning skips. The directory is
// flushed at the end to make the new names durable.
Status write_pending_plan(const OpenedSqlApplyPlanDirectory& directory, const PersistedSqlApplyPlan& plan,
                          std::span<const PreparedSqlApplyScript> scripts) {
  if (scripts.size() != plan.snapshot_files.size()) {
    return private_message("SQL apply snapshot metadata is inconsistent");
  }
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    TRY(write_private_file_at(directory.fd(), plan.snapshot_files[i], scripts[i].content));
  }
  const std::string manifest = persisted_plan_text(plan);
  // The same limit applies when reading, so a larger manifest would be stored but could not be
  // loaded again.
  if (manifest.size() > kMaxManifestBytes) return private_message("SQL apply plan manifest exceeds the size limit");
  TRY(write_private_file_at(directory.fd(), kManifestName, manifest));
  return sync_descriptor(directory.fd());
}

// Parses but does not validate: comparing the content with the approved digest is left to
// validate_persisted_plan.
Result<PersistedSqlApplyPlan> read_pending_plan(const OpenedSqlApplyPlanDirectory& directory) {
  const std::string bytes = TRY(read_private_file_at(directory.fd(), kManifestName, kMaxManifestBytes));
  return parse_persisted_plan(bytes);
}

// The rename is what makes an approval single-use. Of two runs that both pass the check above it,
// one renames the manifest and the other fails, because the old name is gone. A lookup error other
// than ENOENT also counts as consumed, and the flush makes the mark durable before the caller goes
// on.
Status consume_pending_plan(const OpenedSqlApplyPlanDirectory& directory) {
  const std::string consumed(kConsumedManifestName);
  const std::string manifest(kManifestName);
  struct stat st {};
  if (::fstatat(directory.fd(), consumed.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return private_message("SQL apply approval was already consumed");
  }
  if (::renameat2(directory.fd(), manifest.c_str(), directory.fd(), consumed.c_str(), RENAME_NOREPLACE) != 0) {
    return IoError::last();
  }
  return sync_descriptor(directory.fd());
}

// Deletes a plan only after it was opened, read, parsed and validated against its directory name.
// Entries failing one of these steps are left in place without an error, but a failed deletion
// ends the run.
Status prune_stale_sql_apply_plans(const std::optional<fs::path>& override_path) {
  const fs::path root = TRY(sql_apply_state_root(override_path));
  const fs::path pending = root / "pending-plans";
  TRY(ensure_private_directory(pending));
  platform::UniqueFd pending_fd = TRY(open_private_directory_path(pending));
  auto names = TRY(read_names(pending_fd.get()));
  // Counts every entry, not just plans, and does so before anything is removed, so above the limit
  // even expired plans stay.
  if (names.size() > kMaxPendingPlans) {
    return private_message(fmt::format(
        "SQL apply has more than {} pending plans; manual security review is required", kMaxPendingPlans));
  }
  std::sort(names.begin(), names.end());
  const std::uint64_t now = unix_time_millis();
  for (const auto& name : names) {
    if (!text::is_valid_utf8(name) || !is_lowercase_sha256(name)) continue;
    // Opening a plan directory consumes the parent descriptor it is given, so each round gets a
    // duplicate and pending_fd stays usable for the next.
    auto parent = TRY(process::duplicate_cloexec_fd_at_least_three(pending_fd.get()));
    auto opened = open_private_plan_directory_at(std::move(parent), name);
    if (!opened) continue;
    std::string_view manifest;
    // A consumed manifest has the same content under another name, so used plans expire and are
    // removed by the same test as unused ones.
    if (private_file_exists_at(opened->fd(), kManifestName)) {
      manifest = kManifestName;
    } else if (private_file_exists_at(opened->fd(), kConsumedManifestName)) {
      manifest = kConsumedManifestName;
    } else {
      continue;
    }
    auto bytes = read_private_file_at(opened->fd(), manifest, kMaxManifestBytes);
    if (!bytes) continue;
    auto plan = parse_persisted_plan(*bytes);
    if (!plan || !validate_persisted_plan(*plan, name)) continue;
    // Expiry is exclusive: a plan expiring at 5000 is kept at 4999 and removed at 5000.
    if (plan->plan.expires_at_unix_ms > now) continue;
    TRY(remove_owned_plan_directory(*opened));
  }
  return ok();
}

bool is_sqlcmd_snapshot_name(std::string_view name) noexcept { return is_snapshot_name(name, ".sqlcmd-"); }
bool is_h2_jar_snapshot_name(std::string_view name) noexcept { return is_snapshot_name(name, ".h2-jar-"); }

// Works in two passes: all names are checked before the first deletion, so one unknown name leaves
// the directory untouched. Ownership and mode are tested file by file in the second pass, and a
// refusal there can come after earlier files are already gone.
Status remove_owned_plan_directory(const OpenedSqlApplyPlanDirectory& directory) {
  auto st = TRY(fstat_of(directory.fd()));
  // Only device and inode are compared, because the size and times of a directory change normally
  // as files are added to it.
  if (static_cast<std::int64_t>(st.st_dev) != directory.identity.device ||
      static_cast<std::uint64_t>(st.st_ino) != directory.identity.inode) {
    return private_message("refusing to clean a changed SQL apply plan directory");
  }
  auto names = TRY(read_names(directory.fd()));
  for (const auto& name : names) {
    if (!is_script_snapshot_name(name) && name != kManifestName && name != kConsumedManifestName &&
        !is_sqlcmd_snapshot_name(name) && !is_h2_jar_snapshot_name(name)) {
      return private_message("refusing to clean unexpected SQL apply plan content");
    }
  }
  for (const auto& name : names) {
    const bool executable = is_sqlcmd_snapshot_name(name);
    const bool jar = is_h2_jar_snapshot_name(name);
    // Each kind has one exact mode: 0500 for a sqlcmd snapshot, 0400 for a JAR snapshot and 0600
    // for scripts and manifests. Code that writes these files with another mode would make cleanup
    // refuse them.
    const mode_t expected = executable ? 0500 : jar ? 0400 : 0600;
    auto first = TRY(fstat_at(directory.fd(), name));
    if (!S_ISREG(first.st_mode) || first.st_nlink != 1 || first.st_uid != ::geteuid() ||
        (first.st_mode & 07777) != expected) {
      return private_message("refusing to clean unsafe SQL apply plan content");
    }
    if (executable || jar) {
      platform::UniqueFd fd(::openat(directory.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return IoError::last();
      auto opened = TRY(fstat_of(fd.get()));
      if (!same_private_object(first, opened)) {
        return private_message("SQL apply executable snapshot changed during cleanup");
      }
      // No file flags to clear here (see UnixFileStabilityIdentity); the flush stays.
      TRY(sync_descriptor(fd.get()));
    }
    auto second = TRY(fstat_at(directory.fd(), name));
    // Looks at the name once more directly before unlinking, since the checks and the flush above
    // take time in which the entry could be replaced.
    if (!same_private_object(first, second)) return private_message("SQL apply plan content changed during cleanup");
    if (::unlinkat(directory.fd(), name.c_str(), 0) != 0) return IoError::last();
  }
  TRY(sync_descriptor(directory.fd()));
  struct stat named {};
  // The files were removed through the descriptor, but the directory itself goes by name. The name
  // must therefore still lead to the same device and inode, or another directory would be removed.
  if (::fstatat(directory.parent.get(), directory.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(named.st_mode) || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return private_message("SQL apply plan directory name was replaced; replacement was preserved");
  }
  // Works only on an empty directory, so a file added after the names were read makes it fail and
  // is kept.
  if (::unlinkat(directory.parent.get(), directory.name.c_str(), AT_REMOVEDIR) != 0) return IoError::last();
  return sync_descriptor(directory.parent.get());
}

// Removes the plan directory on scope exit if the guard is still armed and the descriptor is
// valid. A destructor has no way to return a failure, so the status is dropped.
PendingPlanCleanup::~PendingPlanCleanup() {
  if (armed_ && directory_.directory) (void)remove_owned_plan_directory(directory_);
}

}  // namespace velmora::sql_apply
