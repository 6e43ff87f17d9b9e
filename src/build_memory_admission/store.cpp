/*
 * Finds, checks and rewrites the registry of build-memory reservations on disk. Opening a store
 * creates and vets the directory, resolves it to its canonical path and attaches the lock shared
 * by the stores of this process for that path. The lock file is then checked both by name and by
 * descriptor, so that holders agree on one file. Bytes read from the registry serve as the
 * expected content of the next write, which replaces the file only if it is unchanged. The
 * remaining helpers clear temporaries left by ended writers and supply ids and timestamps.
 */
#include "build_memory_admission/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include "build_memory_admission/validation.hpp"
#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "platform/dir_stream.hpp"
#include "platform/proc_clock.hpp"
#include "platform/proc_stat.hpp"
#include "platform/random.hpp"
#include "rt/synchronized.hpp"
#include "text/decimal.hpp"

namespace velmora::build_memory_admission {

namespace fs = std::filesystem;

namespace {

VelmoraError message(std::string text) { return VelmoraError::message(std::move(text)); }

// PROCESS_LOCAL_LOCKS: canonical directory -> the live process-local lock of that directory.
rt::Synchronized<std::map<std::string, std::weak_ptr<ProcessLocalLock>>>& process_local_locks() {
  // Allocated once and never freed, so the table stays usable even while other static objects are
  // being destroyed at exit.
  static auto* table = new rt::Synchronized<std::map<std::string, std::weak_ptr<ProcessLocalLock>>>();
  return *table;
}

Result<std::shared_ptr<ProcessLocalLock>> shared_process_lock(const fs::path& directory) {
  auto lock = process_local_locks().with([&](auto& table) {
    // Expired entries of every directory are dropped on each lookup, so the table does not grow
    // with directories no longer in use.
    for (auto it = table.begin(); it != table.end();) {
      it = it->second.expired() ? table.erase(it) : std::next(it);
    }
    auto& slot = table[directory.string()];
    // The table holds only weak references: the lock lives as long as some store holds it, and
    // meanwhile each new store for the directory gets that same lock. Lookup and creation happen
    // inside one locked call, so two threads cannot create separate locks.
    std::shared_ptr<ProcessLocalLock> live = slot.lock();
    if (!live) {
      live = std::make_shared<ProcessLocalLock>();
      slot = live;
    }
    return live;
  });
  if (!lock) return message("build-memory admission lock registry is poisoned; refusing admission");
  return std::move(*lock);
}

Result<struct stat> lstat_path(const fs::path& path) {
  struct stat st {};
  // A symbolic link is reported as itself, so the callers' directory and regular-file tests reject
  // links.
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return st;
}

// The writer pid and naming time of one of the registry file's temporaries, or nothing for any
// other name (a quarantine or another file's entry included).
struct TemporaryWriter {
  std::uint32_t pid = 0;
  std::uint64_t named_unix_nanos = 0;
};
std::optional<TemporaryWriter> registry_temporary_writer(std::string_view name) {
  const std::string prefix = "." + std::string(kRegistryFileName) + ".velmora-";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // For example, ".reservations.v1.json.velmora-812-1700000000000000000-3" gives pid 812, that
  // naming time and counter 3. A missing dash, a field that does not parse or a counter of 64 or
  // more makes the name foreign, and the file is kept.
  const std::size_t first = name.find('-');
  const std::size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid = text::parse_decimal<std::uint32_t>(name.substr(0, first));
  const auto nanos = text::parse_decimal<std::uint64_t>(name.substr(first + 1, second - first - 1));
  const auto counter = text::parse_decimal<std::uint64_t>(name.substr(second + 1));
  if (!pid || !nanos || !counter || *counter >= 64) return std::nullopt;
  return TemporaryWriter{*pid, *nanos};
}

// Gone: no such pid, an ended process, or a process that started after the name was made (a
// second of slack for the start time's granularity and the boot-time reading).
bool writer_is_gone(const TemporaryWriter& writer) {
  // kill would take pid 0 as the caller's own process group, and a larger value would not fit
  // pid_t. Neither can prove a writer gone, so the file stays.
  if (writer.pid == 0 || writer.pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  const auto pid = static_cast<pid_t>(writer.pid);
  // Signal 0 only tests for existence. Other errors, such as a lack of permission, do not show
  // that the process is gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto stat = platform::read_proc_stat(pid);
  // If the process details cannot be read there is no proof, and the temporary is kept.
  if (!stat || !*stat) return false;
  if ((*stat)->has_ended()) return true;
  const auto started = platform::start_time_unix_nanos((*stat)->start_ticks);
  constexpr std::int64_t kSlack = 1000000000;
  // With a name made at 10.0 s, a process started at 10.5 s counts as the possible writer (9.5 is
  // not above 10.0), while one started at 12.0 s has reused the pid (11.0 is). The first
  // comparison keeps the difference positive before the unsigned cast.
  return started && *started > kSlack && static_cast<std::uint64_t>(*started - kSlack) > writer.named_unix_nanos;
}

}  // namespace

std::size_t remove_dead_writer_temporaries(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the stream takes over the descriptor, so the explicit close belongs to the failure
  // path alone. The calls in the loop still use fd while the stream is open.
  platform::DirStream dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto writer = registry_temporary_writer(entry->d_name);
    if (!writer || !writer_is_gone(*writer)) continue;
    struct stat st {};
    // Links and other non-regular entries are left in place even when their name matches.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

Result<std::shared_ptr<AdmissionStore>> open_app_local_admission_store() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return message("cannot resolve app-local build-memory state because HOME is unavailable");
  }
  const fs::path home_path(home);
  if (!home_path.is_absolute()) {
    return message("app-local build-memory state environment path HOME must be absolute");
  }
  const fs::path directory = home_path / "Library" / "Application Support" / "Velmora" / "build-memory-admission";
  if (::getpid() == 0) return message("build-memory admission owner PID must be non-zero");
  if (!directory.is_absolute()) return message("build-memory admission state directory must be absolute");

  // Every directory made here is owner-only: the tuning store beside the registry refuses a
  // parent that others can read.
  std::vector<fs::path> missing;
  // Walks upward from the target and collects missing directories, deepest first, until one
  // exists. Any error other than absence ends the walk and is left to the later steps.
  for (fs::path at = directory; !at.empty() && ::access(at.c_str(), F_OK) != 0; at = at.parent_path()) {
    if (errno != ENOENT || at == at.parent_path()) break;
    missing.push_back(at);
  }
  // Runs in reverse so that parents come before children: if only Library exists, "Application
  // Support" is made first, then "Velmora", then the registry directory. EEXIST is accepted
  // because another process may have made it meanwhile; the checks below judge what is there.
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
  }
  std::error_code error;
  const struct stat st = TRY(lstat_path(directory));
  if (!S_ISDIR(st.st_mode)) {
    return message(
        fmt::format("build-memory admission state directory `{}` must be a real directory", directory.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return message(fmt::format("build-memory admission state directory `{}` must be owned by the current user",
                               directory.string()));
  }
  // Type and owner are checked before this, so the mode is changed only on the user's own
  // directory. A directory found with mode 0755, for example, is narrowed here rather than
  // refused.
  if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) return IoError::last();

  // Resolving links in the parent directories gives one spelling per directory. Two spellings
  // would otherwise get two process-local locks.
  fs::path canonical = fs::canonical(directory, error);
  if (error) return IoError::from_errno(error.value());
  TRY(validate_private_state_directory(canonical));

  auto store = std::make_shared<AdmissionStore>();
  store->process_lock = TRY(shared_process_lock(canonical));
  store->state_path = canonical / kRegistryFileName;
  store->lock_path = canonical / kLockFileName;
  // Moved last, because the lines above still build paths from it.
  store->directory = std::move(canonical);
  return store;
}

Status validate_private_state_directory(const fs::path& directory) {
  const struct stat st = TRY(lstat_path(directory));
  if (!S_ISDIR(st.st_mode)) {
    return message(
        fmt::format("build-memory admission state directory `{}` must remain a real directory", directory.string()));
  }
  // The mode must match exactly, special bits included. Unlike opening, this check repairs
  // nothing: a directory changed after the store was opened is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return message(
        fmt::format("build-memory admission state directory `{}` must remain current-user-owned with mode 0700",
                    directory.string()));
  }
  return ok();
}

Result<platform::UniqueFd> open_admission_lock_file(const fs::path& directory, const fs::path& lock_path) {
  TRY(validate_private_state_directory(directory));
  struct stat st {};
  // Gives a clear message for a wrong file type. An absent file is fine, since the open creates
  // it, and O_NOFOLLOW still stops a link that appears between the two calls.
  if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return message(
        fmt::format("build-memory admission lock `{}` must be a regular non-symlink file", lock_path.string()));
  }
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return IoError::last();
  // The creation mode does not affect an existing file, so its mode, owner and link count are
  // judged here.
  TRY(validate_admission_lock_file(directory, lock_path, fd.get()));
  return fd;
}

Status validate_admission_lock_file(const fs::path& directory, const fs::path& lock_path, int fd) {
  TRY(validate_private_state_directory(directory));
  const struct stat by_path = TRY(lstat_path(lock_path));
  struct stat by_fd {};
  if (::fstat(fd, &by_fd) != 0) return IoError::last();
  if (!S_ISREG(by_path.st_mode) || !S_ISREG(by_fd.st_mode)) {
    return message(
        fmt::format("build-memory admission lock `{}` must remain a regular non-symlink file", lock_path.string()));
  }
  const auto exact = [](const struct stat& st) {
    return st.st_nlink == 1 && (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid();
  };
  // Device and inode must agree, or the name now leads to another file than the one opened. A lock
  // on the old file would not exclude a process that opens the new one.
  if (by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino || !exact(by_path) || !exact(by_fd)) {
    return message(fmt::format(
        "build-memory admission lock `{}` must remain the same current-user-owned, single-linked mode-0600 file",
        lock_path.string()));
  }
  return ok();
}

Result<std::optional<std::string>> read_registry_bytes(const AdmissionStore& store) {
  return confined_fs::read_optional_private_trusted_parent(store.directory, store.state_path, kRegistryByteBound,
                                                           kRegistryLabel);
}

Result<std::string> write_state_file(const fs::path& directory, const fs::path& state_path,
                                     const std::optional<std::string>& expected, const AdmissionState& state) {
  // State and encoded size are both checked before the file is touched, so a refusal leaves the
  // registry as it was.
  TRY(validate_state(state));
  std::string encoded = encode_admission_state(state);
  if (encoded.size() > kRegistryByteBound)
    return message("build-memory admission registry exceeds its encoded size bound");
  const std::optional<std::string_view> expected_view =
      expected ? std::optional<std::string_view>(*expected) : std::nullopt;
  // The expected bytes make the replacement conditional: a file changed since it was read is not
  // overwritten. The returned encoding can serve as the expected content of the next write.
  TRY(confined_fs::compare_replace(directory, state_path, expected_view, encoded, kRegistryByteBound, true,
                                   kRegistryLabel));
  return encoded;
}

Result<std::string> random_uuid() {
  std::array<unsigned char, 16> bytes{};
  TRY(platform::fill_random(bytes));
  // Fixes the version digit to 4 (0x9F becomes 0x4F); the next line sets the variant bits (0xFF
  // becomes 0xBF), so that digit is 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

std::uint64_t unix_time_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  if (since_epoch.count() < 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return static_cast<std::uint64_t>(millis);
}

}  // namespace velmora::build_memory_admission
