/*
 * Looks a uid up with the reentrant getpwuid_r and copies the name and home into owned strings.
 */
#include "platform/account.hpp"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace velmora::platform {

Result<std::optional<AccountEntry>> account_entry(uid_t uid) {
  std::vector<char> buffer(16'384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  // The error number is the return value; rc 0 with found still null means no entry.
  if (rc != 0) return IoError::from_errno(rc);
  if (found == nullptr) return std::optional<AccountEntry>{};
  return std::optional<AccountEntry>{AccountEntry{
      .name = entry.pw_name != nullptr ? entry.pw_name : "",
      .home = entry.pw_dir != nullptr ? entry.pw_dir : "",
  }};
}

}  // namespace velmora::platform
