/*
 * Ties the files used by an apply job to the bytes its plan approved. sqlcmd is located, read and
 * hashed, then written as a read-only copy into the plan directory; the H2 JAR takes the same
 * route through make_snapshot, while Java is opened in place and compared with the recorded
 * fields. The bound results carry an open descriptor together with the identity that later checks
 * compare against. Checks meant for the child process return errno values instead of a Status.
 * Scripts are read from the plan directory and matched against their approved sizes and hashes.
 */
#include "sql_apply/bound_snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "digest/sha256.hpp"
#include "platform/random.hpp"
#include "platform/write_all.hpp"
#include "text/text.hpp"

namespace velmora::sql_apply {

namespace fs = std::filesystem;

namespace {

VelmoraError bound_message(std::string text) { return VelmoraError::message(std::move(text)); }

Result<struct stat> bound_fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// Reads the whole descriptor from its current offset, at most `limit` + 1 bytes, into a buffer
// reserved for `expected`.
Result<std::string> read_bounded(int fd, std::uint64_t expected, std::uint64_t limit) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(expected, limit)));
  std::string chunk(1 << 20, '\0');
  // Reading one byte past the limit lets the caller tell a file that fits from one that is too
  // long: with a limit of 10, a file of 12 bytes yields 11. Inside the loop at least one byte is
  // still wanted, so a read of 0 means end of file.
  while (bytes.size() <= limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit + 1 - bytes.size()));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// One execute bit for owner, group or others is enough: 0100 passes and 0644 does not.
bool has_execute_bit(mode_t mode) { return (mode & 0111) != 0; }

// Holds what differs between the two kinds of copy, so that make_snapshot can run the same steps
// for both and still report errors in their own words.
struct SnapshotKind {
  std::string_view prefix;
  mode_t mode;
  std::uint64_t read_limit;
  std::string_view reserve_failed;
  std::string_view unsafe;
  std::string_view reopened;
  std::string_view mismatch;
  std::string_view replaced;
  std::string_view not_pinned;
};

// The mode lets the owner read and execute, since this copy is run as a program.
constexpr SnapshotKind kExecutableSnapshot{".sqlcmd-",
                                           0500,
                                           kMaxExecutorBytes,
                                           "SQL apply could not reserve a private executable snapshot",
                                           "SQL apply executable snapshot permissions or size are unsafe",
                                           "SQL apply executable snapshot changed while it was reopened",
                                           "SQL apply executable snapshot does not match the approved bytes",
                                           "SQL apply executable snapshot name was replaced",
                                           "SQL apply executable snapshot is not immutable"};
// The JAR is only read, so it has no execute bit; verify_macos_h2_jar_snapshot_path insists on
// exactly this mode.
constexpr SnapshotKind kJarSnapshot{".h2-jar-",
                                    0400,
                                    kMaxH2RuntimeFileBytes,
                                    "SQL apply could not reserve a private H2 JAR snapshot",
                                    "H2 JAR snapshot permissions or size are unsafe",
                                    "H2 JAR snapshot changed while it was reopened",
                                    "H2 JAR snapshot does not match the approved bytes",
                                    "H2 JAR snapshot name was replaced",
                                    "H2 JAR snapshot is not immutable"};

// The descriptor is the read-only one, rewound to the start, and `identity` describes the file
// after its last change.
struct MadeSnapshot {
  std::string snapshot_path;
  UnixFileStabilityIdentity identity;
  platform::UniqueFd fd;
};

// Writes `bytes` to a fresh private copy in the plan directory and proves the copy: its status,
// a reopen, a re-read compared by `matches`, its name and its path.
template <class Matches>
Result<MadeSnapshot> make_snapshot(const OpenedSqlApplyPlanDirectory& directory, const SnapshotKind& kind,
                                   std::string_view bytes, Matches&& matches) {
  platform::UniqueFd writer;
  std::string name;
  // A name that is already taken leads to a new random one, up to 64 times; other errors end the
  // attempt at once.
  for (int attempt = 0; attempt < 64 && !writer; ++attempt) {
    name = std::string(kind.prefix) + TRY(platform::random_hex(16)) + ".snapshot";
    // O_EXCL makes sure a file already there is not reused. The read-only mode applies to later
    // opens, so this descriptor can still write the bytes.
    writer.reset(
        ::openat(directory.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kind.mode));
    if (!writer && errno != EEXIST) return IoError::last();
  }
  if (!writer) return bound_message(std::string(kind.reserve_failed));
  TRY(platform::write_all(writer.get(), bytes));
  TRY(sync_descriptor(writer.get()));
  // The mode given to openat is reduced by the umask: a umask of 0100 would turn 0500 into 0400.
  // Setting it again gives the exact mode, and the second sync covers that change.
  if (::fchmod(writer.get(), kind.mode) != 0) return IoError::last();
  TRY(sync_descriptor(writer.get()));
  // Taken after the last write and mode change, because both alter the file's times and the
  // identity built from this status has to stay valid.
  auto written = TRY(bound_fstat(writer.get()));
  // A link count of one means the file has no second name through which it could be reached.
  if (!S_ISREG(written.st_mode) || written.st_nlink != 1 || static_cast<std::size_t>(written.st_size) != bytes.size() ||
      (written.st_mode & 07777) != kind.mode || written.st_uid != ::geteuid()) {
    return bound_message(std::string(kind.unsafe));
  }
  const auto identity = UnixFileStabilityIdentity::from(written);
  // Opening by name shows that the name leads to the file just written, and it yields a descriptor
  // that cannot write. This one is kept.
  platform::UniqueFd reader(::openat(directory.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!reader) return IoError::last();
  if (UnixFileStabilityIdentity::from(TRY(bound_fstat(reader.get()))) != identity) {
    return bound_message(std::string(kind.reopened));
  }
  // The status is taken again after the read, so a change during the read shows up. A failed read
  // and differing bytes give the same error.
  auto reread = read_bounded(reader.get(), bytes.size(), kind.read_limit);
  auto after = bound_fstat(reader.get());
  if (!reread || !matches(*reread) || !after || UnixFileStabilityIdentity::from(*after) != identity) {
    return bound_message(std::string(kind.mismatch));
  }
  // The re-read left the offset at the end, and whoever receives the descriptor expects to start
  // at the first byte.
  if (::lseek(reader.get(), 0, SEEK_SET) != 0) return IoError::last();
  // Closed before the copy is used: Linux refuses to execute a file that is still open for
  // writing.
  writer.reset();
  struct stat named {};
  if (::fstatat(directory.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != written.st_dev || named.st_ino != written.st_ino || named.st_mode != written.st_mode ||
      named.st_uid != written.st_uid || named.st_nlink != written.st_nlink || named.st_size != written.st_size) {
    return bound_message(std::string(kind.replaced));
  }
  // A last check on the descriptor that is handed out, made after the writer is gone.
  auto held = TRY(bound_fstat(reader.get()));
  if (!pinned_read_only(UnixFileStabilityIdentity::from(held)) || UnixFileStabilityIdentity::from(held) != identity) {
    return bound_message(std::string(kind.not_pinned));
  }
  // The path is asked from the descriptor instead of being joined from the directory and `name`,
  // so it belongs to the file that was checked.
  std::string path = TRY(macos_descriptor_path(reader.get()));
  return MadeSnapshot{std::move(path), identity, std::move(reader)};
}

bool same_path_identity(const struct stat& st, const UnixFileStabilityIdentity& expected) {
  return UnixFileStabilityIdentity::from(st) == expected;
}

// The fields a child compares: everything but the times.
bool child_fields_match(const struct stat& st, const UnixFileStabilityIdentity& expected) noexcept {
  return static_cast<std::int64_t>(st.st_dev) == expected.device &&
         static_cast<std::uint64_t>(st.st_ino) == expected.inode &&
         static_cast<std::uint64_t>(st.st_size) == expected.size &&
         static_cast<std::uint64_t>(st.st_nlink) == expected.link_count &&
         static_cast<std::uint32_t>(st.st_mode) == expected.mode && static_cast<std::uint32_t>(st.st_uid) == expected.owner;
}

}  // namespace

// Requires a regular file without write bits, with one name and owned by the effective user. Mode
// 0500 passes, while 0700 fails on the owner's write bit.
bool pinned_read_only(const UnixFileStabilityIdentity& identity) noexcept {
  return S_ISREG(identity.mode) && (identity.mode & 0222) == 0 && identity.link_count == 1 &&
         identity.owner == ::geteuid();
}

// The values are given by position, so their order has to match the fields of
// SqlApplyPlanExecutor. The SQL Server runner compares this record with the approved one.
SqlApplyPlanExecutor VerifiedSqlcmdExecutable::plan_record() const {
  return {canonical_path, sha256, size_bytes, static_cast<std::uint64_t>(device), inode};
}

Status reject_quarantined_sqlcmd(int) { return ok(); }

// Takes the first source that is set: the argument, then the two environment variables, then plain
// `sqlcmd`. A variable set to an empty string is still chosen and is refused below instead of
// falling through to the next source.
Result<VerifiedSqlcmdExecutable> resolve_verified_sqlcmd_executable(const std::optional<fs::path>& path) {
  std::string candidate;
  if (path) {
    candidate = path->string();
  } else if (const char* variable = std::getenv("ZEDORIZID_SQLCMD_PATH")) {
    candidate = variable;
  } else if (const char* sqlcmd = std::getenv("SQLCMD")) {
    candidate = sqlcmd;
  } else {
    candidate = "sqlcmd";
  }
  if (candidate.empty()) return bound_message("SQL apply executable path must not be empty");
  fs::path chosen;
  // A slash marks the text as a path and skips the search; a bare name is looked up in PATH.
  if (candidate.find('/') != std::string::npos) {
    chosen = candidate;
  } else {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return bound_message("SQL apply cannot resolve sqlcmd because PATH is unavailable");
    std::string_view rest = search;
    // Goes through the entries from left to right, the last one having no colon after it. An empty
    // entry stands for the current directory: `/a::/b` tries `/a/sqlcmd`, `sqlcmd` and
    // `/b/sqlcmd`.
    while (true) {
      const auto colon = rest.find(':');
      const fs::path joined = fs::path(std::string(rest.substr(0, colon))) / candidate;
      std::error_code ec;
      const auto canonical = fs::canonical(joined, ec);
      struct stat st {};
      // Symbolic links are already resolved here, so the test applies to the target. An entry that
      // is missing or not executable is passed over without an error.
      if (!ec && ::lstat(canonical.c_str(), &st) == 0 && S_ISREG(st.st_mode) && has_execute_bit(st.st_mode)) {
        chosen = joined;
        break;
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    if (chosen.empty()) {
      return bound_message(fmt::format("SQL apply executable `{}` was not found in PATH", candidate));
    }
  }
  std::error_code ec;
  // Both ways of choosing meet here, so the plan record holds a path without symbolic links.
  const fs::path canonical = fs::canonical(chosen, ec);
  if (ec) return IoError::from_errno(ec.value());
  const std::string text = canonical.string();
  if (!text::is_valid_utf8(text)) return bound_message("SQL apply executable canonical path must be valid UTF-8");
  if (has_control_character(text)) return bound_message("SQL apply executable canonical path contains control characters");
  struct stat named {};
  if (::lstat(canonical.c_str(), &named) != 0) return IoError::last();
  // A size below 1 is refused before the cast, since a negative value would turn into a very large
  // unsigned one.
  if (!S_ISREG(named.st_mode) || named.st_size < 1 || static_cast<std::uint64_t>(named.st_size) > kMaxExecutorBytes ||
      !has_execute_bit(named.st_mode)) {
    return bound_message("SQL apply executable must be a non-empty executable regular file within the size limit");
  }
  platform::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto opened = TRY(bound_fstat(fd.get()));
  // Equal identities show that the opened file is the one lstat saw, with no replacement between
  // the two calls.
  if (UnixFileStabilityIdentity::from(opened) != UnixFileStabilityIdentity::from(named)) {
    return bound_message("SQL apply executable changed while it was opened");
  }
  TRY(reject_quarantined_sqlcmd(fd.get()));
  auto bytes = TRY(read_bounded(fd.get(), static_cast<std::uint64_t>(named.st_size), kMaxExecutorBytes));
  auto after = TRY(bound_fstat(fd.get()));
  // With the full length read and the identity unchanged, the hash below belongs to a single state
  // of the file.
  if (bytes.size() != static_cast<std::size_t>(named.st_size) || bytes.size() > kMaxExecutorBytes ||
      UnixFileStabilityIdentity::from(after) != UnixFileStabilityIdentity::from(opened)) {
    return bound_message("SQL apply executable changed while it was verified");
  }
  VerifiedSqlcmdExecutable verified;
  verified.canonical_path = text;
  verified.sha256 = digest::sha256_hex(bytes);
  verified.size_bytes = bytes.size();
  verified.device = static_cast<std::int64_t>(named.st_dev);
  verified.inode = static_cast<std::uint64_t>(named.st_ino);
  // Moved last, because the hash and the size above are still taken from `bytes`.
  verified.bytes = std::move(bytes);
  return verified;
}

// Writes the bytes already held in memory, not the installed file, so a later change to that file
// does not reach the copy. The copy is accepted when its re-read size and hash equal those of the
// verified executable.
Result<BoundSqlcmdExecutable> create_bound_sqlcmd_snapshot(const OpenedSqlApplyPlanDirectory& directory,
                                                           VerifiedSqlcmdExecutable executable) {
  const std::string approved = executable.sha256;
  const std::uint64_t size = executable.size_bytes;
  auto made = TRY(make_snapshot(directory, kExecutableSnapshot, executable.bytes, [&](const std::string& reread) {
    return reread.size() == size && digest::sha256_hex(reread) == approved;
  }));
  TRY(verify_macos_sqlcmd_snapshot_path(made.snapshot_path, made.identity));
  // Syncing the file does not cover its directory entry, so the directory is synced as well.
  TRY(sync_descriptor(directory.fd()));
  return BoundSqlcmdExecutable{std::move(executable.canonical_path), std::move(made.snapshot_path), made.identity,
                               std::move(made.fd)};
}

Result<BoundH2JarSnapshot> create_bound_h2_jar_snapshot(const OpenedSqlApplyPlanDirectory& directory,
                                                        const SqlApplyPlanH2File& jar, std::string_view bytes) {
  // The cheap size tests come first, so bytes of the wrong length are refused without hashing
  // them.
  if (bytes.size() > kMaxH2RuntimeFileBytes || bytes.size() != jar.size_bytes || digest::sha256_hex(bytes) != jar.sha256) {
    return bound_message("project H2 JAR no longer matches the approved bytes");
  }
  // A direct comparison is enough here, as `bytes` has just been matched with the approved hash.
  auto made = TRY(make_snapshot(directory, kJarSnapshot, bytes, [&](const std::string& reread) { return reread == bytes; }));
  TRY(verify_macos_h2_jar_snapshot_path(made.snapshot_path, made.identity));
  TRY(sync_descriptor(directory.fd()));
  return BoundH2JarSnapshot{std::move(made.snapshot_path), made.identity, std::move(made.fd)};
}

// Java is not copied; it is opened where it is installed and must match the recorded size, device,
// inode, links, mode, time and hash. O_NOFOLLOW refuses a path whose last part has become a
// symbolic link.
Result<BoundH2JavaExecutable> open_bound_h2_java(const SqlApplyPlanH2File& java) {
  platform::UniqueFd fd(::open(java.canonical_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto st = TRY(bound_fstat(fd.get()));
  // A time before 1970 is refused because the cast to unsigned would turn it into a huge number.
  if (st.st_mtim.tv_sec < 0) return bound_message("H2 Java executable timestamp is invalid");
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Makes sure the sum below fits in 64 bits: 1 second and 5 nanoseconds give 1000000005, and
  // seconds above 18446744073 are refused.
  if (seconds > (UINT64_MAX - nanos) / 1'000'000'000ULL) return bound_message("H2 Java executable timestamp is too large");
  const std::uint64_t modified = seconds * 1'000'000'000ULL + nanos;
  // Besides matching the plan, the file must not be writable by group or others: 0755 passes and
  // 0775 is refused. The owner may have write permission.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != java.size_bytes ||
      static_cast<std::uint64_t>(st.st_dev) != java.unix_device_id ||
      static_cast<std::uint64_t>(st.st_ino) != java.unix_inode ||
      static_cast<std::uint64_t>(st.st_nlink) != java.unix_link_count || modified != java.modified_nanos ||
      static_cast<std::uint32_t>(st.st_mode) != java.unix_mode || !has_execute_bit(st.st_mode) ||
      (st.st_mode & 022) != 0) {
    return bound_message("H2 Java executable changed after approval");
  }
  auto bytes = read_bounded(fd.get(), java.size_bytes, kMaxH2RuntimeFileBytes);
  auto after = bound_fstat(fd.get());
  // The status is compared once more after the read, so the hash and the returned identity
  // describe the same state.
  if (!bytes || bytes->size() != java.size_bytes || digest::sha256_hex(*bytes) != java.sha256 || !after ||
      UnixFileStabilityIdentity::from(*after) != UnixFileStabilityIdentity::from(st)) {
    return bound_message("H2 Java executable changed while it was bound");
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return IoError::last();
  return BoundH2JavaExecutable{java.canonical_path, UnixFileStabilityIdentity::from(st), std::move(fd)};
}

// Pairs scripts and snapshot files by index and returns them in plan order, which is the order in
// which the runners apply them.
Result<std::vector<PreparedSqlApplyScript>> read_verified_snapshot_scripts(const OpenedSqlApplyPlanDirectory& directory,
                                                                            const PersistedSqlApplyPlan& plan) {
  std::vector<PreparedSqlApplyScript> scripts;
  std::uint64_t total = 0;
  const auto count = std::min(plan.plan.scripts.size(), plan.snapshot_files.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& approved = plan.plan.scripts[i];
    // Tested before the file is opened, so an approved size above the limit costs no read.
    if (approved.size_bytes > kMaxScriptBytes) return bound_message("SQL apply snapshot exceeds the approved size");
    std::string content = TRY(read_private_file_at(directory.fd(), plan.snapshot_files[i], kMaxScriptBytes));
    // The total is checked after each script, so reading stops at the one that takes the bundle
    // past its limit.
    total += content.size();
    if (total > kMaxBundleBytes || content.size() != approved.size_bytes ||
        digest::sha256_hex(content) != approved.sha256) {
      return bound_message("SQL apply snapshot no longer matches the approved digest");
    }
    scripts.push_back({approved.file_name, approved.sha256, approved.size_bytes, std::move(content)});
  }
  return scripts;
}

// Called when the copy is made and again before each script is run. The path must still lead to
// the expected file, and the expected identity must itself be that of a read-only file with one
// name.
Status verify_macos_sqlcmd_snapshot_path(const std::string& path, const UnixFileStabilityIdentity& expected) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return IoError::last();
  if (!S_ISREG(named.st_mode) || !same_path_identity(named, expected) || !pinned_read_only(expected)) {
    return bound_message("SQL apply executable snapshot path changed before spawn");
  }
  // Opening the path and comparing again shows that it did not change between the lstat and the
  // open.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  auto opened = TRY(bound_fstat(fd.get()));
  if (UnixFileStabilityIdentity::from(opened) != UnixFileStabilityIdentity::from(named)) {
    return bound_message("SQL apply executable snapshot changed while it was reopened");
  }
  return ok();
}

// Differs from the sqlcmd check in requiring mode 0400 exactly and in not opening the file.
Status verify_macos_h2_jar_snapshot_path(const std::string& path, const UnixFileStabilityIdentity& expected) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return IoError::last();
  if (!S_ISREG(named.st_mode) || !same_path_identity(named, expected) || (named.st_mode & 07777) != 0400 ||
      !pinned_read_only(expected)) {
    return bound_message("H2 JAR snapshot path changed before spawn");
  }
  return ok();
}

// Returns 0 on a match, the errno of a failed call, or ESTALE for a different file. It uses plain
// system calls and no allocation, so it suits a child between fork and exec.
int verify_child_descriptor_identity(int fd, const UnixFileStabilityIdentity& expected) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  return child_fields_match(st, expected) ? 0 : ESTALE;
}

int verify_child_macos_sqlcmd_path(const char* path, const UnixFileStabilityIdentity& expected) noexcept {
  struct stat named {};
  if (::lstat(path, &named) != 0) return errno;
  if (!S_ISREG(named.st_mode) || (named.st_mode & 0222) != 0) return ESTALE;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat opened {};
  // The result is stored before the close, which could overwrite errno.
  const int status = ::fstat(fd, &opened) != 0 ? errno : (child_fields_match(opened, expected) ? 0 : ESTALE);
  ::close(fd);
  return status;
}

// Compares the named file with the expected identity and then the opened file with the named one,
// so a swap between the two steps is noticed. `immutable_required` adds the demand that no write
// bit is set.
int verify_child_bound_regular_path(const char* path, const UnixFileStabilityIdentity& expected,
                                    bool immutable_required) noexcept {
  struct stat named {};
  if (::lstat(path, &named) != 0) return errno;
  if (!S_ISREG(named.st_mode) || !child_fields_match(named, expected)) return ESTALE;
  if (immutable_required && (named.st_mode & 0222) != 0) return ESTALE;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat opened {};
  int status = 0;
  if (::fstat(fd, &opened) != 0) {
    status = errno;
  } else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || opened.st_size != named.st_size ||
             opened.st_nlink != named.st_nlink || opened.st_mode != named.st_mode || opened.st_uid != named.st_uid) {
    status = ESTALE;
  }
  ::close(fd);
  return status;
}

// Reads the flags first so that only close-on-exec is removed; the descriptor then stays open in
// the program that is started.
int clear_child_descriptor_cloexec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
  return 0;
}

}  // namespace velmora::sql_apply
