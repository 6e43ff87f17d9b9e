/*
 * Looks up one Boolean in a domain's JSON preferences file; a file or value that fails a check
 * gives nothing rather than an error.
 */
#include "platform/user_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/unique_fd.hpp"
#include "platform/user_defaults_store.hpp"

namespace velmora::platform {
namespace {

// A preferences file is small; anything larger is not the app's.
constexpr off_t kMaxPreferencesBytes = 1 << 20;

std::optional<std::string> read_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test below then refuses;
  // O_NOFOLLOW refuses a link as the last path component.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so they hold for the file that is read even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      st.st_size > kMaxPreferencesBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is applied again to the bytes read.
    if (bytes.size() > static_cast<std::size_t>(kMaxPreferencesBytes)) return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<bool> copy_app_boolean_value(std::string_view key, std::string_view domain) {
  const auto bytes = read_private_file(user_defaults_store::preferences_file(domain));
  if (!bytes) return std::nullopt;
  try {
    const nlohmann::json document = nlohmann::json::parse(*bytes);
    if (!document.is_object()) return std::nullopt;
    const auto entry = document.find(std::string(key));
    // A value is accepted only as a one-member object: {"bool": true} passes, a bare true does
    // not.
    if (entry == document.end() || !entry->is_object() || entry->size() != 1) return std::nullopt;
    const auto typed = entry->find(std::string(user_defaults_store::kBoolType));
    if (typed == entry->end() || !typed->is_boolean()) return std::nullopt;
    return typed->get<bool>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmora::platform
