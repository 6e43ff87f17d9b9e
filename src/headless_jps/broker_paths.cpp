/*
 * Derives the broker's file and socket locations from a project root and proves that the
 * directories holding them are private. The root is resolved first and then hashed, so a project
 * reached through different links gets the same names. Directories are opened one component at a
 * time from the filesystem root, created where missing, then checked for owner, mode and identity.
 * The socket directory is prepared while the paths are computed; the state directory is prepared
 * only by broker_paths, after that has succeeded.
 */
#include "headless_jps/broker_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <vector>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/account.hpp"
#include "platform/temp_root.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

std::string os_text(int error_number) { return IoError::from_errno(error_number).text(); }

// Encodes without padding. A 32-byte digest gives ten groups of three bytes, or 40 characters, and
// its last two bytes give 3 more, 43 in all. The alphabet has no slash, so the result can serve as
// a file name.
std::string base64url(const digest::Sha256Digest& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top: 00 00 01 gives
    // 0, 0, 0, 1, which is "AAAB".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // Two left-over bytes hold 16 bits, so three characters are needed and the last is filled with
  // zero bits: FF FF gives 63, 63, 60, which is "__8".
  if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  } else if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  }
  return out;
}

// Returns a descriptor for the last directory. O_NOFOLLOW guards only the final component of a
// path, so each name is opened on its own, relative to its parent's descriptor; a link anywhere on
// the way then fails. Owner and mode are not checked here.
Result<UniqueFd> open_private_directory_chain(const fs::path& path, bool create) {
  const std::string shown = paths::display(path);
  if (!paths::is_normalized_absolute(path.native())) {
    return fail(fmt::format("broker directory `{}` is not a normalized absolute path", shown));
  }
  std::vector<std::string> names;
  for (const auto& component : paths::components(path.native())) {
    if (component.kind == paths::ComponentKind::normal) names.emplace_back(component.bytes);
  }
  if (names.empty()) return fail("filesystem root cannot be a private broker directory");
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd current(::open("/", kFlags));
  if (!current) return fail(fmt::format("cannot open filesystem root for broker state: {}", os_text(errno)));
  for (const std::string& name : names) {
    UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next) {
      // Saved at once, because later calls may overwrite errno before the message is built.
      const int error = errno;
      if (!create || error != ENOENT) {
        return fail(
            fmt::format("cannot open broker directory chain `{}` without following links: {}", shown, os_text(error)));
      }
      if (::mkdirat(current.get(), name.c_str(), 0700) == 0) {
        // Syncing the parent makes the new entry durable before anything is placed below it.
        if (::fsync(current.get()) != 0) {
          return fail(
              fmt::format("cannot persist private broker directory parent for `{}`: {}", shown, os_text(errno)));
        }
      } else if (errno != EEXIST) {
        // EEXIST means another process created the name after the failed open. That is accepted,
        // and the open below applies the same rules to it.
        return fail(fmt::format("cannot create private broker directory `{}`: {}", shown, os_text(errno)));
      }
      next = UniqueFd(::openat(current.get(), name.c_str(), kFlags));
      if (!next) {
        return fail(fmt::format("cannot open newly created private broker directory `{}` without following links: {}",
                                shown, os_text(errno)));
      }
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

// The path must exist, since resolving it fails otherwise. Links are followed here, unlike in the
// private directory chain.
Result<fs::path> canonical_directory(const fs::path& path, std::string_view label) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("cannot resolve {} `{}`: {}", label, paths::display(path), os_text(ec.value())));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {} `{}`: {}", label, paths::display(canonical), os_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} `{}` is not a directory", label, paths::display(canonical)));
  return canonical;
}

// Looks up the effective user id, so a process running under a changed identity gets the home of
// the user it acts as.
Result<fs::path> effective_user_home() {
  const auto entry = platform::account_entry(::geteuid());
  if (!entry || !*entry) return fail("cannot resolve the effective OS account home directory");
  const std::string& home = (*entry)->home;
  if (home.empty()) return fail("effective OS account has no home directory");
  if (!text::is_valid_utf8(home)) return fail("effective OS account home is not UTF-8");
  return canonical_directory(home, "effective OS account home");
}

Status ensure_private_directory(const fs::path& path) {
  const std::string shown = paths::display(path);
  const UniqueFd first = TRY(open_private_directory_chain(path, true));
  struct stat st {};
  if (::fstat(first.get(), &st) != 0) return fail(fmt::format("cannot inspect open `{}`: {}", shown, os_text(errno)));
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700; 0755 and 02700
  // are both refused. An existing directory with another mode is not repaired.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return fail(fmt::format("broker directory `{}` is not a private owner-only mode 0700 directory", shown));
  }
  // Walks the path a second time without creating anything, to show that the name still leads to
  // the directory just checked. The first descriptor stays open, so its inode number cannot be
  // reused meanwhile.
  const UniqueFd second = TRY(open_private_directory_chain(path, false));
  struct stat again {};
  if (::fstat(second.get(), &again) != 0) {
    return fail(fmt::format("cannot revalidate open `{}`: {}", shown, os_text(errno)));
  }
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return fail(fmt::format("broker directory `{}` changed identity while its ancestor chain was validated", shown));
  }
  return ok();
}

Result<BrokerPaths> broker_paths_without_state_directory_creation(const fs::path& project_root,
                                                                  const std::optional<fs::path>& account_home) {
  const fs::path root = TRY(canonical_directory(project_root, "project root"));
  const std::string digest = digest::sha256_hex(root.native());
  // A given home is used as passed, without being resolved; only the looked-up one is canonical.
  const fs::path home = account_home ? *account_home : TRY(effective_user_home());
  BrokerPaths paths;
  paths.state_directory = home / "Library/Caches/Velmora/HeadlessJPS";
  const uid_t euid = ::geteuid();
  const std::string socket_name = base64url(digest::sha256(root.native()));
  const fs::path parent = platform::temporary_directory();
  struct stat st {};
  // lstat reports a link as a link, so a linked parent fails the directory test below.
  if (::lstat(parent.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect fixed headless JPS socket parent `{}`: {}", paths::display(parent),
                            os_text(errno)));
  }
  // A shared parent must be root's and sticky, as with mode 01777, so that other users cannot
  // rename or remove this user's directory in it.
  const bool sticky_root = st.st_uid == 0 && (st.st_mode & 01000) != 0;
  // No group or other bits may be set: 0700 passes, 0750 leaves 050 and fails.
  const bool private_own = st.st_uid == euid && (st.st_mode & 077) == 0;
  if (!S_ISDIR(st.st_mode) || !(sticky_root || private_own)) {
    return fail(fmt::format(
        "fixed headless JPS socket parent `{}` is not a root-owned sticky directory or an owner-only account directory",
        paths::display(parent)));
  }
  const fs::path socket_directory = parent / fmt::format("vljps-{}", euid);
  TRY(ensure_private_directory(socket_directory));
  paths.socket_path = socket_directory / (socket_name + ".sock");
  // The file name takes 48 bytes: 43 characters plus ".sock". With /tmp and user id 1000, the
  // directory part adds 16, giving 64. The test runs after the socket directory was made, so a
  // refusal leaves that directory behind.
  if (paths.socket_path.native().size() > 103) {
    return fail(
        fmt::format("headless JPS broker socket path requires {} bytes, exceeding the portable Unix limit of {}",
                    paths.socket_path.native().size(), 103));
  }
  // The files use half of the hex digest, 16 bytes' worth, while the socket name encodes all 32
  // bytes. Both come from the same root text, so they change together.
  const std::string stem = digest.substr(0, 32);
  paths.token_path = paths.state_directory / (stem + ".token");
  paths.lock_path = paths.state_directory / (stem + ".lock");
  paths.fence_path = paths.state_directory / (stem + ".fence.json");
  paths.shutdown_marker_path = paths.state_directory / (stem + ".shutdown.json");
  paths.checkpoint_path = paths.state_directory / (stem + ".fsevents.json");
  paths.log_path = paths.state_directory / (stem + ".log");
  paths.controller_cache_directory = paths.state_directory / "controller-cache";
  return paths;
}

Result<BrokerPaths> broker_paths(const fs::path& project_root, const std::optional<fs::path>& account_home) {
  BrokerPaths paths = TRY(broker_paths_without_state_directory_creation(project_root, account_home));
  // If this fails, the socket directory made by the previous step remains. The controller cache
  // directory is only named, not created.
  TRY(ensure_private_directory(paths.state_directory));
  return paths;
}

}  // namespace velmora::headless_jps
