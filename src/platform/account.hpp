#pragma once
// The account database's entry of a user (getpwuid_r with a 16,384-byte buffer), for the
// places that name a user's home or name by the operating system's account rather than by
// the environment.

#include <sys/types.h>

#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

struct AccountEntry {
  std::string name;  // pw_name; empty when the entry has none
  std::string home;  // pw_dir; empty when the entry has none
};

// The entry of `uid`; nothing when the database has none. A failed lookup is an Io error.
Result<std::optional<AccountEntry>> account_entry(uid_t uid);

}  // namespace velmora::platform
