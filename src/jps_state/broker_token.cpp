/*
 * Manages the two things a client and a broker meet through: a random secret in a private file and
 * a socket that must belong to the current user. write_broker_token replaces the secret,
 * read_broker_token loads it and checks its form, and constant_time_token_eq compares a presented
 * value with it. The socket functions inspect the path without following links and tie it to a
 * device and inode pair, which also guides the removal of a leftover socket.
 */
#include "jps_state/broker_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>

#include "confined_fs/read.hpp"
#include "paths/display.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenLength = 64;

VelmoraError token_error(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

Result<std::string> write_broker_token(const BrokerPaths& paths) {
  // The old file has to go first, because the O_EXCL open below refuses an existing path.
  TRY(remove_private_regular_file_if_present(paths.token_path, "stale headless JPS broker token"));
  std::array<unsigned char, 32> bytes{};
  TRY(platform::fill_random(bytes));
  std::string token;
  // Two digits with a leading zero for each of the 32 bytes give exactly 64 characters; 0A becomes
  // "0a".
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  const platform::UniqueFd file(
      ::open(paths.token_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    return token_error(fmt::format("cannot create `{}`: {}", paths::display(paths.token_path), os_error_text(errno)));
  }
  // The check comes before the first write, so the secret never enters a file that fails it.
  TRY(validate_private_open_file(file.get(), paths.token_path, "headless JPS broker token"));
  std::string_view rest = token;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of zero does not set errno, so EIO stands in for it in the message.
    if (n <= 0) return token_error(fmt::format("cannot write broker token: {}", os_error_text(n < 0 ? errno : EIO)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The token is handed out only after its bytes have been synced, so a caller does not use a
  // value the file might lack.
  if (::fsync(file.get()) != 0) return token_error(fmt::format("cannot write broker token: {}", os_error_text(errno)));
  return token;
}

Result<std::string> read_broker_token(const BrokerPaths& paths) {
  const auto read = confined_fs::read_optional_private_trusted_parent(paths.state_directory, paths.token_path,
                                                                      kTokenLength, "headless JPS broker token");
  if (!read) return token_error(read.error().text());
  // The outer result reports a failed read and the inner optional an absent file; here absence is
  // an error too.
  if (!*read) return token_error("headless JPS broker token is missing");
  const std::string& token = **read;
  // The length must match exactly, so a token file with a line end added, 65 bytes long, is
  // refused.
  if (token.size() != kTokenLength) return token_error("headless JPS broker token is not a private 256-bit token");
  // Upper-case digits pass as well, although write_broker_token produces lower case only.
  const bool hex = std::ranges::all_of(token, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!text::is_valid_utf8(token) || !hex) return token_error("headless JPS broker token is malformed");
  return token;
}

bool constant_time_token_eq(std::string_view presented, std::string_view token) noexcept {
  // Unequal lengths return at once, which reveals the length but none of the content.
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differences are gathered with OR and there is no early exit, so the time does not show where
    // the first mismatch is. 'a' against 'b' leaves 03, and no later byte can clear it.
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return diff == 0;
}

Result<PrivatePathIdentity> broker_socket_identity(const fs::path& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    return token_error(fmt::format("cannot inspect headless JPS broker socket `{}`: {}", paths::display(socket_path),
                                   os_error_text(errno)));
  }
  // The 07777 mask also covers the setuid, setgid and sticky bits, so any of them makes the socket
  // fail, as does a second hard link.
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return token_error(fmt::format("headless JPS broker socket `{}` is not one owner-only mode 600 socket",
                                   paths::display(socket_path)));
  }
  return PrivatePathIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status validate_or_remove_stale_socket(const fs::path& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    // No socket is the normal state for a first start and counts as success.
    if (errno == ENOENT) return ok();
    return token_error(
        fmt::format("cannot inspect socket `{}`: {}", paths::display(socket_path), os_error_text(errno)));
  }
  // Anything but the user's own socket is left untouched and reported, so a wrong path cannot cost
  // someone a file.
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return token_error(fmt::format("refusing to replace non-owned/non-socket path `{}`", paths::display(socket_path)));
  }
  // Passes on the device and inode just examined, which ties the removal to that socket and not
  // merely to its name.
  return remove_path_if_identity(socket_path,
                                 {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                                 "stale headless JPS socket");
}

}  // namespace velmora::headless_jps
