/*
 * Finds out, with stat calls, small bounded reads and /proc lookups, whether a profile offers a
 * command endpoint held by one given process. inspect_macos_ide_script_endpoint stats ".port" and
 * ".lock" first: both present lead to inspect_unix, neither leads to inspect_legacy, and one alone
 * is refused. The inner steps return Result errors, which the two inspect functions that build an
 * inspection turn into `unsafe` texts. Endpoint file contents are read through
 * read_macos_ide_activation_file and then handed to a parser that works on bytes alone. No state
 * is kept between calls.
 */
#include "ide_runtime/ide_script_endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "ide_runtime/case_insensitive_path.hpp"
#include "paths/paths.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/proc_file.hpp"
#include "platform/read_file.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/unique_fd.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;

namespace {

// Used twice for a file: against st_size before the read and as the limit given to the read
// itself.
constexpr std::size_t kEndpointFileLimit = 512;
// As long as the listing tool this search stands in for may run, in the CPU time it spends.
constexpr std::chrono::milliseconds kSocketSearchBudget{750};
// /proc/net/unix of a busy host stays far below this.
constexpr std::size_t kUnixTableLimit = 16u << 20;

// For messages only. The lossy text may name another path than the bytes do, so it must not be
// opened or compared.
std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

// lstat; nothing when nothing is there, the error otherwise.
Result<std::optional<struct stat>> link_metadata(const fs::path& path) {
  // lstat reports a symbolic link as a link, so the later type tests refuse it instead of judging
  // its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // Only ENOENT counts as absence. Errors such as EACCES or ENOTDIR are passed on, so a profile
  // that cannot be looked at is not mistaken for one without an endpoint.
  if (errno == ENOENT) return std::optional<struct stat>();
  return IoError::last();
}

// The octal mask 022 covers group and other write: mode 0644 passes, 0664 fails because 020
// remains. A link count of 1 means the file has no second name elsewhere.
bool private_single_link_file_of_user(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The lower bound is tested first, so the cast to unsigned never sees a negative size. Sizes 1 and
// 512 pass, 0 and 513 fail.
bool size_within_endpoint_limit(const struct stat& st) {
  return st.st_size >= 1 && static_cast<std::uint64_t>(st.st_size) <= kEndpointFileLimit;
}

// Inode numbers are unique only within one device, so both are needed.
FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Counts as Java's String.length does, which differs from the byte count: a two-byte "é" is one
// unit, a four-byte character above U+FFFF is two.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  while (!utf8.empty()) {
    char32_t c = 0;
    // The lower bound of 1 makes the loop advance even if nothing was decoded. The min below keeps
    // remove_prefix within the view, since going past its end is undefined.
    const std::size_t n = std::max<std::size_t>(1, text::decode_one(utf8, &c));
    units += c >= 0x10000 ? 2 : 1;
    utf8.remove_prefix(std::min(n, utf8.size()));
  }
  return units;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return paths::components(a.native()) == paths::components(b.native());
}

MacosIdeScriptEndpointInspection unsafe(std::string message) {
  return {MacosIdeScriptEndpointState::unsafe, std::nullopt, std::move(message)};
}

// Works from the stats its caller took, so later looks at the files can be compared with that
// first one. A socket and a redirect file differ only in how socket_path is found; the socket,
// lock and owner checks after the branch apply to both. The /proc search comes last, after the
// cheaper checks.
Result<UnixIdeScriptEndpoint> inspect_unix(const ValidatedIdeScriptProfile& profile, std::uint32_t pid,
                                           const fs::path& port, const struct stat& port_st, const fs::path& lock,
                                           const struct stat& lock_st) {
  UnixIdeScriptEndpoint endpoint;
  endpoint.lock_path = lock;
  endpoint.config_path = profile.config_path;
  endpoint.system_path = profile.system_path;
  endpoint.socket_path = port;
  if (S_ISREG(port_st.st_mode)) {
    if (!private_single_link_file_of_user(port_st) || !size_within_endpoint_limit(port_st)) {
      return VelmoraError::message(fmt::format(
          "IntelliJ Unix command endpoint `{}` is neither a safe socket nor a safe redirect file", shown(port)));
    }
    // The length rule below counts UTF-16 units, which has a meaning only for valid UTF-8.
    if (!text::is_valid_utf8(port.native())) {
      return VelmoraError::message("project-local IntelliJ Unix command redirect path is not UTF-8");
    }
    // A redirect is accepted only where the path is too long for a direct socket: at 100 units the
    // file is refused, at 101 it is followed.
    if (utf16_length(port.native()) <= 100) {
      return VelmoraError::message(
          "project-local IntelliJ Unix command redirect is present for a profile path that does not require "
          "JetBrains redirection");
    }
    const std::string redirect = TRY(read_macos_ide_activation_file(port, false));
    // The text must already have the form expected for `pid` before any file system call is made
    // on it.
    const std::string target = TRY(parse_macos_redirected_ide_script_socket_path(redirect, pid));
    std::error_code ec;
    // Resolves every link, so a name in "/tmp" that links elsewhere shows its real directory to
    // the parent test below.
    const fs::path socket = fs::canonical(target, ec);
    if (ec) {
      return VelmoraError::message(fmt::format("could not resolve redirected IntelliJ Unix command socket `{}`: {}",
                                               target, IoError::from_errno(ec.value()).text()));
    }
    // "/tmp" can itself be a link. If it leads to /private/tmp, the socket resolves to a path
    // below /private/tmp too, so both sides have to be canonical to compare equal.
    const fs::path tmp = fs::canonical("/tmp", ec);
    const auto parent = paths::parent(socket.native());
    if (ec || !parent || !same_components(*parent, tmp)) {
      return VelmoraError::message("redirected IntelliJ Unix command socket escaped the canonical temporary directory");
    }
    // Looks at ".port" again and compares it with the caller's stat. A redirect replaced by a
    // rename in the meantime shows another inode, and the target just resolved would then belong
    // to the old file.
    const auto again = TRY(link_metadata(port));
    if (!again || again->st_dev != port_st.st_dev || again->st_ino != port_st.st_ino ||
        again->st_size != port_st.st_size) {
      return VelmoraError::message("project-local IntelliJ Unix command redirect changed while it was resolved");
    }
    endpoint.redirected = true;
    endpoint.redirect_file_identity = identity_of(port_st);
    // From here on the checks look at the resolved socket, no longer at ".port".
    endpoint.socket_path = socket;
  } else if (!S_ISSOCK(port_st.st_mode)) {
    return VelmoraError::message(fmt::format(
        "IntelliJ Unix command endpoint `{}` is neither a safe socket nor a safe redirect file", shown(port)));
  }

  // Taken anew in both cases: a redirect leads to a path not yet examined, and a direct socket may
  // have been replaced since the caller's stat.
  struct stat socket_st {};
  if (::lstat(endpoint.socket_path.c_str(), &socket_st) != 0) {
    return VelmoraError::message(fmt::format("could not inspect resolved IntelliJ Unix command socket `{}`: {}",
                                             shown(endpoint.socket_path), IoError::last().text()));
  }
  if (!S_ISSOCK(socket_st.st_mode) || (socket_st.st_mode & 022) != 0 || socket_st.st_nlink != 1 ||
      socket_st.st_uid != ::geteuid()) {
    return VelmoraError::message(
        fmt::format("IntelliJ Unix command endpoint `{}` failed type, ownership, mode, or link validation",
                    shown(endpoint.socket_path)));
  }
  // The identities take part in the endpoint's equality, so two inspections differ when a socket
  // with another inode has taken the same path.
  endpoint.socket_identity = identity_of(socket_st);
  if (!private_single_link_file_of_user(lock_st) || !size_within_endpoint_limit(lock_st)) {
    return VelmoraError::message(
        fmt::format("IntelliJ process lock `{}` failed type, ownership, mode, link, or size validation", shown(lock)));
  }
  endpoint.lock_identity = identity_of(lock_st);
  const std::string lock_text = TRY(read_macos_ide_activation_file(lock, false));
  const std::uint32_t lock_pid = TRY(parse_macos_ide_script_pid(lock_text));
  // A well-formed lock left by another process is refused here.
  if (lock_pid != pid) {
    return VelmoraError::message(fmt::format(
        "project-local IntelliJ process lock belongs to PID {}, not exact Studio process {}", lock_pid, pid));
  }
  // An empty optional never equals a number, so no holder, several holders and an unfinished
  // search are all refused like a wrong pid.
  if (exact_macos_unix_socket_owner_pid(endpoint.socket_path) != pid) {
    return VelmoraError::message(
        fmt::format("project-local IntelliJ Unix command endpoint is not owned by exact Studio process {}", pid));
  }
  return endpoint;
}

// The two port files must agree before the listener table is consulted, because only one port is
// looked up and stored. The token is read last, and its failure refuses the endpoint even when the
// port belongs to `pid`.
Result<LegacyIdeScriptEndpoint> inspect_legacy_files(const ValidatedIdeScriptProfile& profile, std::uint32_t pid,
                                                     const fs::path& config_port, const fs::path& system_port,
                                                     const fs::path& token) {
  const std::uint16_t config =
      TRY(parse_macos_legacy_ide_script_port(TRY(read_macos_ide_activation_file(config_port, false))));
  const std::uint16_t system =
      TRY(parse_macos_legacy_ide_script_port(TRY(read_macos_ide_activation_file(system_port, false))));
  if (config != system) return VelmoraError::message("project-local IntelliJ config/system command ports do not match");
  // Compared with the one accepted state, so every other answer of the lookup is a refusal.
  if (platform::exact_loopback_listener_owner_state(config) != platform::LoopbackListenerOwnerState::owned(pid)) {
    return VelmoraError::message(
        fmt::format("project-local IntelliJ loopback command endpoint is not owned by exact Studio process {}", pid));
  }
  TRY(read_macos_legacy_ide_script_token(token));  // checked, then dropped: a secret is never kept
  return LegacyIdeScriptEndpoint{profile.config_path, profile.system_path, pid, config};
}

// Reached only when neither ".port" nor ".lock" exists, so finding none of these three files means
// that both generations are missing. One or two files are a refusal, and only all three are read.
MacosIdeScriptEndpointInspection inspect_legacy(const ValidatedIdeScriptProfile& profile, std::uint32_t pid) {
  const fs::path files[3] = {profile.config_path / "port", profile.system_path / "port", profile.system_path / "token"};
  int present = 0;
  // Counts with lstat, so even a dangling link is present; the read then refuses it. The first
  // failed stat ends the inspection.
  for (const fs::path& file : files) {
    const auto st = link_metadata(file);
    if (!st) {
      return unsafe(fmt::format("could not inspect project-local IntelliJ command endpoint `{}`: {}", shown(file),
                                st.error().text()));
    }
    if (*st) ++present;
  }
  if (present == 0) return {MacosIdeScriptEndpointState::absent, std::nullopt, {}};
  if (present < 3)
    return unsafe("project-local IntelliJ command endpoint is partial; refusing to spawn or activate an IDE");
  auto endpoint = inspect_legacy_files(profile, pid, files[0], files[1], files[2]);
  if (!endpoint) {
    return unsafe(
        fmt::format("project-local IntelliJ command endpoint is unsafe or malformed: {}", endpoint.error().text()));
  }
  return {MacosIdeScriptEndpointState::present, MacosIdeScriptEndpoint(std::move(*endpoint)), {}};
}

// The socket inodes whose bound path refers to `socket_path`.
std::optional<std::set<std::uint64_t>> unix_socket_inodes(const fs::path& socket_path) {
  // The extra byte tells a table of exactly the limit from a longer one. A cut table could lack
  // the wanted line, so it gives no answer instead of an empty one.
  auto table = platform::read_proc_file("/proc/net/unix", kUnixTableLimit + 1);
  if (!table || !*table || (*table)->size() > kUnixTableLimit) return std::nullopt;
  const std::string key = path_key(socket_path);
  const auto name = paths::file_name(socket_path.native());
  // The canonical form of socket_path is worked out at most once, and only if some line needs it.
  std::optional<std::string> canonical_key;
  bool canonical_tried = false;
  std::set<std::uint64_t> inodes;
  std::string_view rest(**table);
  bool header = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // True for the first line only, which holds the column titles.
    if (std::exchange(header, false)) continue;
    // "Num RefCount Protocol Flags Type St Inode Path": the path, when bound, follows the inode.
    std::uint64_t inode = 0;
    // Six fields are skipped and the seventh is the inode. The space after a field stays in
    // `line`: a line ending in "01 23456 /tmp/a b" gives inode 23456 and leaves " /tmp/a b", so a
    // path may contain spaces.
    for (int field = 0; field < 7; ++field) {
      while (line.starts_with(' ')) line.remove_prefix(1);
      const std::size_t space = line.find(' ');
      const std::string_view value = line.substr(0, space);
      if (field == 6) {
        const auto parsed = text::parse_decimal<std::uint64_t>(value);
        // An unreadable inode ends the whole search, since the line might be the one looked for.
        if (!parsed) return std::nullopt;
        inode = *parsed;
      }
      line = space == std::string_view::npos ? std::string_view() : line.substr(space);
    }
    if (!line.starts_with(' ')) continue;  // an unbound socket
    const std::string_view path = line.substr(1);
    if (path.empty() || path.starts_with('@')) continue;  // abstract names never refer to a file
    // Keys are compared first. Resolving links costs system calls, so it is tried only for lines
    // whose last path component is the same.
    bool refers = path_key(fs::path(path)) == key;
    if (!refers && paths::file_name(path) == name) {
      // The flag is set even if resolving fails; the key then stays empty and no later line can
      // match through it.
      if (!std::exchange(canonical_tried, true)) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(socket_path, ec);
        if (!ec) canonical_key = path_key(canonical);
      }
      std::error_code ec;
      const fs::path other = fs::canonical(fs::path(path), ec);
      refers = !ec && canonical_key && path_key(other) == *canonical_key;
    }
    if (refers) inodes.insert(inode);
  }
  // An empty set means the table was read and nothing matched, unlike nullopt. Several inodes are
  // normal, because accepted connections are listed under the listener's path.
  return inodes;
}

}  // namespace

// "+4242" with a line end gives 4242; "4294967296" does not fit 32 bits and is refused as not a
// valid PID.
Result<std::uint32_t> parse_macos_ide_script_pid(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return VelmoraError::message("project-local IntelliJ process lock is not UTF-8");
  const auto pid = text::parse_decimal<std::uint32_t>(text::trim(bytes), text::PlusSign::accepted);
  if (!pid) return VelmoraError::message("project-local IntelliJ process lock is not a valid PID");
  if (*pid == 0) return VelmoraError::message("project-local IntelliJ process lock PID must be nonzero");
  return *pid;
}

Result<std::string> read_macos_ide_activation_file(const fs::path& path, bool owner_only) {
  // O_NOFOLLOW makes the open fail on a final link, O_NONBLOCK keeps it from waiting for a writer
  // if the path is a FIFO, and O_CLOEXEC keeps the descriptor out of executed programs.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return IoError::last();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return IoError::last();
  struct stat linked {};
  if (::lstat(path.c_str(), &linked) != 0) return IoError::last();
  // The descriptor's stat decides about the file that will be read, and the path's stat shows that
  // the name still leads to it. With owner_only, mode 0640 fails on 0640 & 077 = 040, while it
  // passes otherwise.
  const bool valid = private_single_link_file_of_user(opened) && size_within_endpoint_limit(opened) &&
                     (!owner_only || (opened.st_mode & 077) == 0) && S_ISREG(linked.st_mode) &&
                     linked.st_dev == opened.st_dev && linked.st_ino == opened.st_ino;
  if (!valid) {
    return VelmoraError::message(fmt::format(
        "IntelliJ command endpoint file `{}` failed ownership, mode, link, or size validation", shown(path)));
  }
  std::string bytes = TRY(platform::read_descriptor_bytes(fd.get(), kEndpointFileLimit));
  const std::size_t total = bytes.size();
  struct stat opened_after {};
  if (::fstat(fd.get(), &opened_after) != 0) return IoError::last();
  struct stat linked_after {};
  if (::lstat(path.c_str(), &linked_after) != 0) return IoError::last();
  // Device, inode and size must be as before, through both the descriptor and the path. A file
  // swapped by rename keeps its old inode on the descriptor but shows a new one through the path.
  const bool unchanged = total >= 1 && total <= kEndpointFileLimit && opened_after.st_dev == opened.st_dev &&
                         opened_after.st_ino == opened.st_ino && opened_after.st_size == opened.st_size &&
                         !S_ISLNK(linked_after.st_mode) && linked_after.st_dev == opened.st_dev &&
                         linked_after.st_ino == opened.st_ino && linked_after.st_size == opened.st_size;
  if (!unchanged) {
    return VelmoraError::message(
        fmt::format("IntelliJ command endpoint file `{}` changed while it was read", shown(path)));
  }
  return bytes;
}

// The 16-bit parse sets the upper bound: "65535" passes and "65536" is not a valid TCP port.
Result<std::uint16_t> parse_macos_legacy_ide_script_port(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return VelmoraError::message("project-local IntelliJ command port is not UTF-8");
  const auto port = text::parse_decimal<std::uint16_t>(text::trim(bytes), text::PlusSign::accepted);
  if (!port) return VelmoraError::message("project-local IntelliJ command port is not a valid TCP port");
  if (*port == 0) return VelmoraError::message("project-local IntelliJ command port must be nonzero");
  return *port;
}

Result<std::string> read_macos_legacy_ide_script_token(const fs::path& path) {
  const std::string bytes = TRY(read_macos_ide_activation_file(path, true));
  if (!text::is_valid_utf8(bytes)) return VelmoraError::message("project-local IntelliJ command token is not UTF-8");
  const std::string_view token = text::trim(bytes);
  const bool shaped = !token.empty() && token.size() <= 256 &&
                      std::all_of(token.begin(), token.end(), [](char c) { return c >= 33 && c <= 126; });
  if (!shaped) return VelmoraError::message("project-local IntelliJ command token has an invalid shape");
  return std::string(token);
}

Result<std::string> parse_macos_redirected_ide_script_socket_path(std::string_view bytes, std::uint32_t pid) {
  if (!text::is_valid_utf8(bytes))
    return VelmoraError::message("project-local IntelliJ Unix command redirect is not UTF-8");
  // White space is refused here, not trimmed as in the pid and port files, so even a final line
  // end is malformed. A NUL would cut the path short in C calls.
  if (bytes.empty() || bytes.find('\0') != std::string_view::npos || text::trim(bytes).size() != bytes.size()) {
    return VelmoraError::message("project-local IntelliJ Unix command redirect is empty or malformed");
  }
  const auto refused = [pid] {
    return VelmoraError::message(fmt::format(
        "project-local IntelliJ Unix command redirect does not match exact Studio process {} temporary-socket format",
        pid));
  };
  const auto parent = paths::parent(bytes);
  const auto name = paths::file_name(bytes);
  // Judges the text alone; inspect_unix repeats the parent test once links are resolved.
  if (!paths::is_absolute(bytes) || !parent || !name || paths::components(*parent) != paths::components("/tmp")) {
    return refused();
  }
  // The closing underscore ends the pid: for pid 42 the name ".ij_redirected_port_4242_7" does not
  // match, for pid 4242 it does and leaves "7". Endings such as "0" or "07" are refused below.
  const std::string prefix = fmt::format(".ij_redirected_port_{}_", pid);
  if (!name->starts_with(prefix)) return refused();
  const std::string_view digits = name->substr(prefix.size());
  if (!text::is_ascii_digits(digits) || digits.front() == '0') return refused();
  return std::string(bytes);
}

std::optional<std::uint32_t> exact_macos_unix_socket_owner_pid(const fs::path& socket_path) {
  // Set before the table is read, so parsing it uses up part of the budget. It counts this
  // thread's CPU time, not time spent waiting.
  const std::chrono::nanoseconds deadline = platform::thread_cpu_time() + kSocketSearchBudget;
  const auto inodes = unix_socket_inodes(socket_path);
  if (!inodes || inodes->empty()) return std::nullopt;
  const auto held = platform::find_socket_holders(*inodes, deadline);
  if (!held) return std::nullopt;
  std::set<std::uint32_t> holders;
  // One process holding several of the inodes counts once. A socket shared by two processes, as
  // after a fork, has no single owner and gives nothing.
  for (const auto& [pid, inode] : *held) holders.insert(pid);
  if (holders.size() != 1) return std::nullopt;
  return *holders.begin();
}

MacosIdeScriptEndpointInspection inspect_macos_ide_script_endpoint(const ValidatedIdeScriptProfile& profile,
                                                                   std::uint32_t pid) {
  const fs::path port = profile.system_path / ".port";
  const fs::path lock = profile.config_path / ".lock";
  const auto port_st = link_metadata(port);
  if (!port_st) {
    return unsafe(fmt::format("could not inspect project-local IntelliJ Unix command endpoint `{}`: {}", shown(port),
                              port_st.error().text()));
  }
  const auto lock_st = link_metadata(lock);
  if (!lock_st) {
    return unsafe(fmt::format("could not inspect project-local IntelliJ process lock `{}`: {}", shown(lock),
                              lock_st.error().text()));
  }
  // One file without the other is refused here and does not fall back to the legacy files.
  if (port_st->has_value() != lock_st->has_value()) {
    return unsafe("project-local IntelliJ Unix command endpoint is partial; refusing to spawn or activate an IDE");
  }
  if (!port_st->has_value()) return inspect_legacy(profile, pid);
  auto endpoint = inspect_unix(profile, pid, port, **port_st, lock, **lock_st);
  if (!endpoint) {
    return unsafe(fmt::format("project-local IntelliJ Unix command endpoint is unsafe or malformed: {}",
                              endpoint.error().text()));
  }
  return {MacosIdeScriptEndpointState::present, MacosIdeScriptEndpoint(std::move(*endpoint)), {}};
}

}  // namespace velmora::ide_runtime
