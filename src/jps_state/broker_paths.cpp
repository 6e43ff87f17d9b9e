/*
 * Turns a project root and an account home into the set of file locations that processes working
 * on that project must agree on. The root is made canonical first and then hashed, so different
 * spellings of one directory lead to the same names; the hash appears as a hex stem for the state
 * files and as URL-safe Base64 for the socket. broker_paths_without_state_directory_creation
 * computes everything but already creates the socket directory, and broker_paths adds the state
 * directory. The remaining functions are path, UUID and hash helpers that keep no state.
 */
#include "jps_state/broker_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "digest/sha256.hpp"
#include "digest/sha256_hasher.hpp"
#include "jps_state/link_free_path.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/account.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

std::string os_text(int error_number) { return os_error_text(error_number); }

// The socket parent is fixed: the broker runs with a cleared environment, so a client that
// followed TMPDIR would look for a socket where no broker binds one.
constexpr std::string_view kSocketParent = "/tmp";

// Emits no padding and uses '-' and '_', so the result holds no slash and can serve as a file
// name. A 32-byte digest makes ten full groups (40 characters) and a two-byte rest (3 characters),
// 43 in all.
std::string base64url(const digest::Sha256Digest& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back six at a time from the top: 00 10 83 gives
    // the indexes 0, 1, 2, 3 and so "ABCD".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 2) {
    // Sixteen bits fill two characters and four bits of a third, whose low two bits are zero: FF
    // FF gives the indexes 63, 63, 60 and so "__8".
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

}  // namespace

namespace {

// A symbolic-link-free plain path is its own canonical form; only others need the resolution
// that reads every component.
fs::path canonical_form(const fs::path& path, std::error_code& ec) {
  if (link_free_path::is_own_canonical_form(path)) return path;
  return fs::canonical(path, ec);
}

}  // namespace

// The canonical text matters beyond the check itself, as it is what gets hashed into the project's
// file names. `ec` stays clear when canonical_form returns the path unchanged, so the stat below
// is then the test that the path exists.
Result<fs::path> canonical_directory(const fs::path& path, std::string_view label) {
  std::error_code ec;
  const fs::path canonical = canonical_form(path, ec);
  if (ec) return fail(fmt::format("cannot resolve {} `{}`: {}", label, paths::display(path), os_text(ec.value())));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {} `{}`: {}", label, paths::display(canonical), os_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} `{}` is not a directory", label, paths::display(canonical)));
  return canonical;
}

Result<fs::path> canonical_file(const fs::path& path, std::string_view label) {
  std::error_code ec;
  const fs::path canonical = canonical_form(path, ec);
  if (ec) return fail(fmt::format("cannot resolve {} `{}`: {}", label, paths::display(path), os_text(ec.value())));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {} `{}`: {}", label, paths::display(canonical), os_text(errno)));
  }
  // A file of zero bytes is refused with the same message as a directory or device.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    return fail(fmt::format("{} `{}` is not a non-empty file", label, paths::display(canonical)));
  }
  return canonical;
}

// Works on the text alone and never reads the file system, so ".." removes the component before it
// even if that is a symbolic link. "/a/./b/../c" becomes "/a/c", while "/a/../.." fails.
Result<fs::path> normalize_absolute_path(const fs::path& path) {
  if (link_free_path::is_plain_absolute(path.native())) return path;  // already its own normal form
  if (!path.is_absolute()) return fail(fmt::format("path `{}` is not absolute", paths::display(path)));
  std::vector<std::string> kept;
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    // A trailing slash shows up as an empty component, which is dropped here together with ".".
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Nothing is left to remove, so the path would climb above "/"; this is reported and not
      // clamped to the root.
      if (kept.empty()) return fail(fmt::format("path `{}` escapes its root", paths::display(path)));
      kept.pop_back();
      continue;
    }
    kept.push_back(name);
  }
  fs::path out = "/";
  for (const std::string& name : kept) out /= name;
  return out;
}

namespace {

// Splits on slashes and drops empty parts, so a leading slash leaves no trace and "/a/b" and "a/b"
// give equal lists. A "." survives only as the first non-empty part: "./a/./b" gives ".", "a",
// "b". Each ".." is kept as it stands.
std::vector<std::string> path_components(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    // With no further slash, find returns npos and min clamps it to the text's end; `at` then
    // moves past the end and the loop stops.
    const std::size_t end = std::min(text.find('/', at), text.size());
    std::string part = text.substr(at, end - at);
    if (!part.empty() && (part != "." || first)) out.push_back(std::move(part));
    if (!part.empty() || end != at) first = false;
    at = end + 1;
  }
  return out;
}

}  // namespace

bool path_ends_with(const fs::path& path, const fs::path& suffix) {
  const auto whole = path_components(path.native());
  const auto tail = path_components(suffix.native());
  // std::equal reads as many elements from `whole` as `tail` has, so a longer suffix must be
  // turned away first. An empty suffix matches every path.
  if (tail.size() > whole.size()) return false;
  // Comparing backwards by component means "/x/foo/bar" ends with "foo/bar", but "/x/afoo/bar"
  // does not.
  return std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

// Tests the shape only: either letter case passes, and the version and variant digits are not
// looked at.
bool looks_like_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

Result<std::string> random_uuid() {
  std::array<unsigned char, 16> bytes{};
  TRY(platform::fill_random(bytes));
  // The high four bits become the version number 4, so AB turns into 4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard variant, so FF turns into BF. The other 122 bits of
  // the UUID stay random.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // looks_like_uuid expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

Result<fs::path> effective_user_home() {
  const auto entry = platform::account_entry(::geteuid());
  // A failed lookup and an account without an entry are reported alike.
  if (!entry || !*entry) return fail("cannot resolve the effective OS account home directory");
  const std::string& home = (*entry)->home;
  if (home.empty()) return fail("effective OS account has no home directory");
  if (!text::is_valid_utf8(home)) return fail("effective OS account home is not UTF-8");
  return canonical_directory(home, "effective OS account home");
}

Result<BrokerPaths> broker_paths_without_state_directory_creation(const fs::path& project_root,
                                                                  const std::optional<fs::path>& account_home) {
  const fs::path root = TRY(canonical_directory(project_root, "project root"));
  const std::string digest = digest::sha256_hex(root.native());
  // A home given by the caller is used exactly as passed; only the one from the account database
  // is made canonical.
  const fs::path home = account_home ? *account_home : TRY(effective_user_home());
  BrokerPaths paths;
  paths.account_home = account_home;
  paths.state_directory = home / "Library/Caches/Velmora/HeadlessJPS";
  const uid_t euid = ::geteuid();
  // Proves the length and alphabet before the digest is cut into a file name stem further down.
  if (digest.size() != 64 ||
      !std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return fail("headless JPS project identity is not a full SHA-256 digest");
  }
  const std::string socket_name = base64url(digest::sha256(root.native()));
  const fs::path parent{std::string(kSocketParent)};
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in this place fails the directory test below.
  if (::lstat(parent.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect fixed headless JPS socket parent `{}`: {}", paths::display(parent),
                            os_text(errno)));
  }
  // In a sticky directory only an entry's owner, the directory's owner or root can rename or
  // remove it, so other users cannot swap the socket directory. Root-owned mode 1777 passes this
  // test; root-owned 0777 does not.
  const bool sticky_root = st.st_uid == 0 && (st.st_mode & 01000) != 0;
  // The alternative is a directory of the effective user with no group or other permission bits at
  // all.
  const bool private_own = st.st_uid == euid && (st.st_mode & 077) == 0;
  if (!S_ISDIR(st.st_mode) || !(sticky_root || private_own)) {
    return fail(fmt::format(
        "fixed headless JPS socket parent `{}` is not a root-owned sticky directory or an owner-only account directory",
        paths::display(parent)));
  }
  // The user id in the name gives each account its own directory under the shared parent.
  const fs::path socket_directory = parent / fmt::format("vljps-{}", euid);
  TRY(ensure_private_directory(socket_directory));
  paths.socket_path = socket_directory / (socket_name + ".sock");
  // Socket addresses have a small fixed path field, so an overlong path is reported here and not
  // left to fail at bind or connect. For user 1000 the length is 16 + 43 + 5 = 64 bytes.
  if (paths.socket_path.native().size() > 103) {
    return fail(
        fmt::format("headless JPS broker socket path requires {} bytes, exceeding the portable Unix limit of {}",
                    paths.socket_path.native().size(), 103));
  }
  // The first 32 hex digits carry 128 bits of the digest. The state files named from this stem are
  // per project, whereas the controller cache directory has no stem and is shared by all projects
  // under this home.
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
  TRY(ensure_private_directory(paths.state_directory));
  return paths;
}

}  // namespace velmora::headless_jps
