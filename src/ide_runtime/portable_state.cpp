/*
 * Keeps the on-disk state of a portable runtime install in one folder per artifact id, so that
 * separate processes can follow, cancel and exclude one another. An id passes
 * validate_portable_runtime_id before it becomes part of a path, and a refused id stops the
 * operation there. The status goes through one field table in both JSON directions and is
 * published by a rename, cancellation is the mere existence of a file, and exclusion is a flock.
 * The root resolvers and the lock check the root directory; the status and cancel functions take
 * the state directory as given, so it must be resolved first. Progress lines depend on an
 * environment variable and on none of these files.
 */
#include "ide_runtime/portable_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/portable_metadata.hpp"
#include "ide_runtime/records_json.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "platform/standard_error.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using Phase = PortableRuntimeInstallPhase;
using Status_ = PortableRuntimeInstallStatus;

// Indexed by the enum's numeric value in to_text and handed to the JSON field table, so the order
// must match the enum declaration: value 5 is "installed". A new phase needs its spelling at the
// same position.
constexpr std::array<std::string_view, 8> kPhaseSpellings = {"planned",    "downloading", "verifying", "staging",
                                                             "activating", "installed",   "cancelled", "failed"};

// Lends the candidate's own JSON functions to the field table, so the nested record keeps the one
// format they define.
constexpr auto kCandidate = json::codec([](const RuntimeCandidate& c) { return to_json(c); },
                                        [](const json::Value& v) { return read_runtime_candidate(v); });

// clang-format off
constexpr auto kStatusFields = json::record<Status_>("struct PortableRuntimeInstallStatus",
    json::required("schema_version", &Status_::schema_version),
    json::required("artifact_id", &Status_::artifact_id),
    json::required("phase", &Status_::phase, json::spellings<Phase>(kPhaseSpellings)),
    json::required("message", &Status_::message),
    json::required("updated_at_unix_ms", &Status_::updated_at_unix_ms),
    json::optional("install_path", &Status_::install_path),
    json::optional("staging_path", &Status_::staging_path),
    json::optional("runtime_candidate", &Status_::runtime_candidate, kCandidate),
    json::optional("error", &Status_::error),
    json::defaulted("cancelled", &Status_::cancelled));
// clang-format on

std::optional<fs::path> env_home() {
  // An empty HOME counts as unset. Joined as it is, it would give the relative path
  // "Library/Caches/...", which depends on the working directory.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

VelmoraError state_io_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// An existing path must be a directory itself; a missing one is created with its ancestors.
Status ensure_real_directory(const fs::path& dir, const std::string& refusal) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    // exists() follows links and symlink_status() does not, so a link to a directory gets past the
    // first test and is refused here. Just the last component is looked at; its ancestors may be
    // links.
    const auto own = fs::symlink_status(dir, ec);
    if (ec || own.type() != fs::file_type::directory) return VelmoraError::message(refusal);
    return ok();
  }
  fs::create_directories(dir, ec);
  if (ec) return state_io_error(ec);
  return ok();
}

// Trims and lowercases before comparing, so " Yes " switches progress on, while "2", "enabled", an
// unset variable and invalid UTF-8 leave it off.
bool progress_switch_on(const char* raw) {
  if (raw == nullptr || !text::is_valid_utf8(raw)) return false;
  const std::string value = text::ascii_lower(text::trim(raw));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace

std::string_view to_text(PortableRuntimeInstallPhase phase) noexcept {
  return kPhaseSpellings[static_cast<std::size_t>(phase)];
}

nlohmann::ordered_json to_json(const PortableRuntimeInstallStatus& status) { return kStatusFields.write(status); }

std::string to_json_text(const PortableRuntimeInstallStatus& status, bool pretty) {
  return json::dump(kStatusFields.write(status), pretty);
}

Result<PortableRuntimeInstallStatus> read_portable_runtime_status(std::string_view text) {
  return kStatusFields.read_document(text);
}

std::optional<fs::path> default_portable_toolchain_state_dir() {
  const auto home = env_home();
  if (!home) return std::nullopt;
  return *home / "Library" / "Caches" / "Velmora" / "portable-toolchains";
}

std::optional<fs::path> default_portable_toolchain_install_root() {
  const auto home = env_home();
  if (!home) return std::nullopt;
  return portable_toolchain_install_root_for_home(home);
}

// An explicit path replaces the default completely, so HOME is not needed to choose one. An
// explicit but empty path does not fall back to the default: it is present, and the validation
// refuses it.
Result<fs::path> resolve_portable_state_dir(const std::optional<fs::path>& explicit_path) {
  auto chosen = explicit_path ? explicit_path : default_portable_toolchain_state_dir();
  if (!chosen) return VelmoraError::message("failed to resolve portable runtime state dir");
  TRY(validate_portable_runtime_root(*chosen));
  return *chosen;
}

Result<fs::path> resolve_portable_install_root(const std::optional<fs::path>& explicit_path) {
  auto chosen = explicit_path ? explicit_path : default_portable_toolchain_install_root();
  if (!chosen) return VelmoraError::message("failed to resolve portable runtime install root");
  TRY(validate_portable_runtime_root(*chosen));
  return *chosen;
}

// Judges the path's text first and the file system last, so a root that does not exist yet can
// pass and be created later.
Status validate_portable_runtime_root(const fs::path& root) {
  const std::string shown = paths::display(root);
  if (root.empty()) return VelmoraError::message("portable runtime root must not be empty");
  // Stays true when the path has a root directory and no component that names anything. "/./"
  // splits into "/", "." and an empty part, so it is refused; in "/opt" the part "opt" clears the
  // flag. A relative path starts as false.
  bool only_root = root.has_root_directory();
  for (const auto& component : root) {
    if (component != "/" && component != "." && !component.empty()) only_root = false;
  }
  if (only_root) return VelmoraError::message("portable runtime root must not be the filesystem root");
  // Compares with these directories themselves and not with what lies below them, since the
  // default state directory is itself under HOME. Without HOME there is nothing to compare.
  if (const auto home = env_home()) {
    if (same_path(root, *home) || same_path(root, *home / ".jdks")) {
      return VelmoraError::message(
          fmt::format("portable runtime root `{}` must be app-owned, not a broad user/runtime directory", shown));
    }
  }
  // /usr/lib/jvm is this system's toolchain directory beside the macOS ones.
  for (const char* system : {"/Applications", "/Library", "/Library/Java/JavaVirtualMachines", "/usr/lib/jvm"}) {
    if (same_path(root, system)) {
      return VelmoraError::message(
          fmt::format("portable runtime root `{}` must not be a system toolchain directory", shown));
    }
  }
  std::error_code ec;
  if (!fs::exists(root, ec)) return ok();
  // Looks at the entry itself, so a root that is a link to a directory is refused even though its
  // target would do.
  const auto own = fs::symlink_status(root, ec);
  if (ec || own.type() != fs::file_type::directory) {
    return VelmoraError::message(fmt::format("portable runtime root `{}` must be a real directory", shown));
  }
  return ok();
}

Result<fs::path> portable_runtime_status_path(const fs::path& state_dir, std::string_view artifact_id) {
  return state_dir / TRY(validate_portable_runtime_id(artifact_id)) / "status.json";
}

Result<fs::path> portable_runtime_cancel_path(const fs::path& state_dir, std::string_view artifact_id) {
  return state_dir / TRY(validate_portable_runtime_id(artifact_id)) / "cancel";
}

Result<fs::path> portable_runtime_install_path(const fs::path& install_root, std::string_view artifact_id) {
  return install_root / TRY(validate_portable_runtime_id(artifact_id));
}

// Works on the text alone and does not consult the file system, so links on disk are the concern
// of whoever opens the result. "./jdk//bin/java" becomes "jdk/bin/java" and "jdk/" becomes "jdk".
Result<fs::path> safe_relative_path(std::string_view entry) {
  const fs::path path(entry);
  if (path.is_absolute() || path.has_root_directory()) {
    return VelmoraError::message(fmt::format("archive path `{}` must be relative", entry));
  }
  fs::path out;
  for (const auto& component : path) {
    if (component == "." || component.empty()) continue;
    // Any ".." is refused rather than resolved, so "a/../b" fails too although it would stay
    // inside.
    if (component == ".." || component.has_root_name() || component.has_root_directory()) {
      return VelmoraError::message(fmt::format("archive path `{}` escapes the staging directory", entry));
    }
    out /= component;
  }
  // Entries such as "." or "./" end up here: with their dots dropped they would name the
  // destination directory itself.
  if (out.empty()) return VelmoraError::message("archive path must not be empty");
  return out;
}

// Stamps the schema and the current time on each call, so build a new value for each status
// written instead of changing the phase of an old one, which would keep its old time.
PortableRuntimeInstallStatus portable_runtime_status_value(std::string_view artifact_id, PortableRuntimeInstallPhase phase,
                                                           std::string message, std::optional<std::string> install_path,
                                                           std::optional<std::string> staging_path,
                                                           std::optional<RuntimeCandidate> runtime_candidate,
                                                           bool cancelled, std::optional<std::string> error) {
  PortableRuntimeInstallStatus status;
  status.schema_version = std::string(kPortableInstallSchema);
  status.artifact_id = std::string(artifact_id);
  status.phase = phase;
  status.message = std::move(message);
  status.updated_at_unix_ms = unix_time_millis();
  status.install_path = std::move(install_path);
  status.staging_path = std::move(staging_path);
  status.runtime_candidate = std::move(runtime_candidate);
  status.error = std::move(error);
  status.cancelled = cancelled;
  return status;
}

Status write_portable_runtime_status(const fs::path& state_dir, std::string_view artifact_id,
                                     const PortableRuntimeInstallStatus& status) {
  const fs::path path = TRY(portable_runtime_status_path(state_dir, artifact_id));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return state_io_error(ec);
  // The temporary shares the directory because rename cannot cross file systems; readers then see
  // the old or the new status, not half of one. The process id separates processes but not
  // threads, so one process must not write the same artifact's status twice at once.
  const fs::path temporary = path.parent_path() / fmt::format(".status.json.{}.tmp", ::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    const std::string bytes = to_json_text(status, true);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
    // state before the rename can replace a good status with a cut one.
    out.close();
    if (!out) {
      const int error = errno != 0 ? errno : EIO;
      fs::remove(temporary, ec);
      return VelmoraError::io_errno(error);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because removing the temporary may change errno.
    const int error = errno;
    fs::remove(temporary, ec);
    return VelmoraError::io_errno(error);
  }
  return ok();
}

bool portable_runtime_progress_enabled() { return progress_switch_on(std::getenv("VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON")); }

std::optional<std::uint8_t> portable_runtime_progress_percent(std::optional<std::uint64_t> current,
                                                              std::optional<std::uint64_t> total) {
  // A missing or zero total gives no percentage, which also keeps the division below from dividing
  // by zero.
  if (!current || !total || *total == 0) return std::nullopt;
  __extension__ using Wide = unsigned __int128;  // no product overflows
  // A count beyond the total is capped, so 150 of 100 gives 100. The division rounds down: 1999 of
  // 2000 gives 99, and 100 appears once the count reaches the total.
  const Wide done = std::min(*current, *total);
  const auto percent = static_cast<std::uint64_t>(done * 100 / *total);
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
}

std::string portable_runtime_progress_json(PortableRuntimeInstallPhase phase, std::string_view message,
                                           std::string_view runtime_name, std::optional<std::uint64_t> current,
                                           std::optional<std::uint64_t> total) {
  nlohmann::ordered_json line;
  line["schema_version"] = "portable_runtime_progress.v1";
  line["phase"] = std::string(to_text(phase));
  line["message"] = std::string(message);
  line["runtime_name"] = std::string(runtime_name);
  // Unknown values are left out instead of written as null. 50 of 200 bytes gives all three keys
  // with percent 25; without a total, just current_bytes remains.
  if (current) line["current_bytes"] = *current;
  if (total) line["total_bytes"] = *total;
  if (const auto percent = portable_runtime_progress_percent(current, total)) line["percent"] = *percent;
  return json::dump(line, false);
}

void emit_portable_runtime_progress(PortableRuntimeInstallPhase phase, std::string_view message,
                                    std::string_view runtime_name, std::optional<std::uint64_t> current,
                                    std::optional<std::uint64_t> total) {
  if (!portable_runtime_progress_enabled()) return;
  // Prefix, JSON and newline go out in one call as one string. The result of the write is dropped,
  // so a closed standard error does not stop an install.
  const std::string line = std::string(kPortableRuntimeProgressPrefix) +
                           portable_runtime_progress_json(phase, message, runtime_name, current, total) + "\n";
  (void)platform::write_standard_error(line);
}

std::string portable_runtime_progress_name(const PortableRuntimeArtifact& artifact) {
  std::optional<std::string> version;
  // A blank version counts as missing, and a present one is trimmed: " 21.0.2 " from
  // adoptium_temurin gives "Temurin JDK 21.0.2".
  if (artifact.version && !text::trim(*artifact.version).empty()) version = std::string(text::trim(*artifact.version));
  std::string name;
  if (artifact.source == "jetbrains_runtime") {
    name = version ? "JetBrains JBR " + *version : "JetBrains JBR";
  } else if (artifact.source == "adoptium_temurin") {
    name = version ? "Temurin JDK " + *version : "Temurin JDK";
  } else {
    name = artifact.name;
  }
  std::string kept;
  std::size_t characters = 0;
  // The limit counts kept characters, not bytes, so a multi-byte character is not cut in half and
  // dropped ones do not use up the limit.
  for (std::size_t i = 0; i < name.size() && characters < 128;) {
    char32_t c = 0;
    // Steps at least one byte, so the loop ends even when nothing can be decoded.
    const std::size_t length = std::max<std::size_t>(1, text::decode_one(std::string_view(name).substr(i), &c));
    // Control characters (0 to 31 and 127 to 159) vanish without a space in their place: "a", tab,
    // "b" becomes "ab".
    if (!(c <= 31 || (c >= 127 && c <= 159))) {
      kept.append(name, i, length);
      ++characters;
    }
    i += length;
  }
  // Dropping characters and cutting at the limit can leave blanks at the ends, hence this second
  // trim; a name with nothing left gets the general one.
  const std::string trimmed(text::trim(kept));
  return trimmed.empty() ? "Java runtime" : trimmed;
}

// An id that fails validation reads as not cancelled here, while
// fail_if_portable_runtime_cancelled returns the error.
bool portable_runtime_cancel_requested(const fs::path& state_dir, std::string_view artifact_id) {
  const auto path = portable_runtime_cancel_path(state_dir, artifact_id);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

// Turns the marker into a failure that stops a caller using TRY. The marker's content is not read
// and the check does not delete it, so later calls fail as well while it stays.
Status fail_if_portable_runtime_cancelled(const fs::path& state_dir, std::string_view artifact_id) {
  const fs::path path = TRY(portable_runtime_cancel_path(state_dir, artifact_id));
  std::error_code ec;
  if (fs::exists(path, ec)) return VelmoraError::message("portable runtime install was cancelled");
  return ok();
}

Status write_portable_runtime_cancel_marker(const fs::path& state_dir, std::string_view artifact_id) {
  const fs::path path = TRY(portable_runtime_cancel_path(state_dir, artifact_id));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return state_io_error(ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "cancelled\n";
  out.close();
  if (!out) return VelmoraError::io_errno(errno != 0 ? errno : EIO);
  return ok();
}

Result<bool> portable_runtime_install_running(const fs::path& state_dir, std::string_view artifact_id) {
  const std::string id = TRY(validate_portable_runtime_id(artifact_id));
  // Opened without O_CREAT, so asking leaves no file behind; a missing folder also gives ENOENT
  // and means not running. With O_NOFOLLOW a link in the lock's place is an error, not an answer.
  platform::UniqueFd fd(::open((state_dir / id / "install.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return VelmoraError::io_last();
  }
  // Getting the lock shows that nobody held it. The probe holds it for a moment itself, and an
  // install trying just then finds it busy and tries again. The answer can be out of date as soon
  // as it returns.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released with the descriptor
  if (errno == EWOULDBLOCK) return true;
  return VelmoraError::io_last();
}

// The caller must keep the returned descriptor for as long as it needs the exclusion. The lock
// file stays on disk afterwards, so its existence does not mean an install is running. Deleting it
// while in use would let a second install lock a new file of the same name.
Result<platform::UniqueFd> acquire_portable_runtime_install_lock(const fs::path& state_dir,
                                                                 std::string_view artifact_id, rt::Deadline deadline,
                                                                 const rt::Interrupt& interrupt) {
  TRY(validate_portable_runtime_root(state_dir));
  const std::string id = TRY(validate_portable_runtime_id(artifact_id));
  const fs::path lock_path = state_dir / id / "install.lock";
  const fs::path parent = lock_path.parent_path();
  if (parent.empty()) return VelmoraError::message("portable runtime lock path has no parent");
  // Comes before the open because O_NOFOLLOW guards the last component alone and would follow a
  // link in the folder's place.
  TRY(ensure_real_directory(parent, fmt::format("portable runtime lock directory `{}` must be a real directory",
                                                paths::display(parent))));
  // O_CLOEXEC matters for the lock itself: a program started during the install would otherwise
  // inherit the descriptor and could keep the lock held after the install ends.
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return VelmoraError::io_last();
  struct stat own {};
  if (::lstat(lock_path.c_str(), &own) != 0) return VelmoraError::io_last();
  if (!S_ISREG(own.st_mode)) {
    return VelmoraError::message(
        fmt::format("portable runtime lock `{}` must be a regular non-symlink file", paths::display(lock_path)));
  }
  // A held lock is tried again every 100 ms: a hung install must not block later ones forever.
  for (;;) {
    // Tried before the deadline is looked at, so even a deadline already past gets one attempt.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return VelmoraError::io_last();
    if (deadline.passed()) {
      return VelmoraError::message(fmt::format("portable runtime install of `{}` is still locked by another install", id));
    }
    // Sleeps until the earlier of the two times: with 30 ms left it waits 30 ms, tries once more
    // and then reports the timeout. A stop or checkpoint ends the wait with an error; any other
    // wake leads to the next try.
    const auto wake = rt::sleep_until(rt::Deadline::after(std::chrono::milliseconds(100)).earliest(deadline), interrupt);
    if (wake == rt::Wake::stopped || wake == rt::Wake::checkpoint) {
      return VelmoraError::message("portable runtime install lock wait was interrupted");
    }
  }
}

}  // namespace velmora::ide_runtime
